#include "fq/item/default_item.h"

#include <charconv>

#include "fq/base/format.h"
#include "fq/base/maps.h"
#include "fq/base/utils.h"
#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/item/lookup.h"
#include "fq/item/metric_parts.h"

namespace fq::item {

// ---- DataSize ----------------------------------------------------------------------------

void DataSize::SetRaw(fq::Size s) {
  raw_.store(s.Bytes(), std::memory_order_release);
  raw_set_.store(true, std::memory_order_release);
}
void DataSize::SetFull(fq::Size s) {
  full_.store(s.Bytes(), std::memory_order_release);
  full_set_.store(true, std::memory_order_release);
}
void DataSize::AddRaw(fq::Size delta) {
  raw_.fetch_add(delta.Bytes(), std::memory_order_acq_rel);
  raw_set_.store(true, std::memory_order_release);
}
void DataSize::AddFull(fq::Size delta) {
  full_.fetch_add(delta.Bytes(), std::memory_order_acq_rel);
  full_set_.store(true, std::memory_order_release);
}
void DataSize::Add(const DataSize& other) {
  if (other.IsRawSet()) AddRaw(other.Raw());
  if (other.IsFullSet()) AddFull(other.Full());
}
void DataSize::CopyFrom(const DataSize& other) {
  // The target is a record nobody else holds yet.
  raw_.store(other.raw_.load(std::memory_order_acquire), std::memory_order_relaxed);
  full_.store(other.full_.load(std::memory_order_acquire), std::memory_order_relaxed);
  raw_set_.store(other.IsRawSet(), std::memory_order_release);
  full_set_.store(other.IsFullSet(), std::memory_order_release);
}
std::shared_ptr<DataSize> DataSize::Copy() const {
  auto copy = std::make_shared<DataSize>();
  copy->CopyFrom(*this);
  return copy;
}
std::string DataSize::String() const {
  return Sprintf("raw: %s, full: %s", fq::Size(IsRawSet() ? Raw().Bytes() : 0).String(),
                 fq::Size(IsFullSet() ? Full().Bytes() : 0).String());
}

namespace {

// The size estimate of a source map a thread measured, found by the map's address. Every item of
// a source shares one source map, and storage that is shared is never changed in place, so while
// the share is held the same storage has the same estimate.
struct SourceMapSize {
  Value map;
  const ValueMap* at = nullptr;
  int64_t size = 0;
};

// SizeEstimate, read in place for the kinds most values have (texts, bytes, a line's time).
[[gnu::always_inline]] inline int64_t ValueEstimate(const Value& v) {
  if (v.Kind() == ValueKind::kInt64) return 8;
  if (auto bytes = v.AsBytesView()) return static_cast<int64_t>(bytes->size());
  if (auto text = v.AsText()) return static_cast<int64_t>(text->size());
  return v.SizeEstimate();
}

// SizeEstimate of a map, its texts measured in line.
inline int64_t MapEstimate(const ValueMap& m) {
  int64_t n = 0;
  for (const auto& [k, v] : m) n += static_cast<int64_t>(k.size()) + ValueEstimate(v);
  return n;
}

// The source map a thread last measured under "_fq" (a fresh line's own map, mostly).
inline SourceMapSize& LastFqEstimate() {
  thread_local SourceMapSize cached;
  return cached;
}

// FqEstimate of a map the thread has not measured last: measured and kept.
[[gnu::noinline]] int64_t MeasureFq(const Value& v, const ValueMap& m) {
  SourceMapSize& cached = LastFqEstimate();
  cached.size = MapEstimate(m);
  cached.map = v;
  cached.at = &m;
  return cached.size;
}

// EstimateOf a value under "_fq". In line: a line's size count asks it for every line.
[[gnu::always_inline]] inline int64_t FqEstimate(const Value& v) {
  if (v.IsNull()) return 0;  // a line without a source map
  const ValueMap* m = v.AsMap();
  if (m == nullptr) return v.SizeEstimate();
  // The map's address, kept beside the share that keeps it: one look at the value a line.
  const SourceMapSize& cached = LastFqEstimate();
  if (cached.at != m) [[unlikely]] return MeasureFq(v, *m);
  return cached.size;
}

int64_t EstimateOf(std::string_view k, const Value& v) {
  // compared in line: asked for every key of every item measured
  static_assert(key::kFq == "_fq");
  if (IsKey(k, "_fq")) return FqEstimate(v);
  return ValueEstimate(v);
}

// CalculateMapSize of a source map held in a value. The last two such maps a thread measured are
// kept, as EstimateOf keeps one: a processor that replaces an item's source map measures the
// map it replaces and the one it sets, the same two storages item after item. The one EstimateOf
// keeps is looked at too: a fresh line's own map, measured when the line was, is the one such a
// processor replaces, and its estimate is this size (a map's estimate counts its keys and values
// as this does).
int64_t SourceMapContentSize(const Value& v);

}  // namespace

int64_t CalculateMapSize(const ValueMap* m) {
  if (m == nullptr) return 0;
  int64_t n = 0;
  for (const auto& [k, v] : *m) n += static_cast<int64_t>(k.size()) + EstimateOf(k, v);
  return n;
}
namespace {

// CalculateMapSize of the map a line's values make: their keys' lengths are known. `raw` is
// ValueEstimate(l.raw), which the caller may know already.
[[gnu::always_inline]] inline int64_t LineSize(const LineParts& l, int64_t raw) {
  constexpr int64_t kKeys = static_cast<int64_t>(key::kFq.size() + key::kRaw.size() +
                                                 key::kTimestamp.size() + key::kType.size());
  return kKeys + FqEstimate(l.fq) + raw + ValueEstimate(l.timestamp) + ValueEstimate(l.type);
}
inline int64_t LineSize(const LineParts& l) { return LineSize(l, ValueEstimate(l.raw)); }

}  // namespace
namespace {

int64_t SourceMapContentSize(const Value& v) {
  struct Cache {
    SourceMapSize entries[2];
    int next = 0;  // the entry a miss replaces
  };
  thread_local Cache cache;
  const ValueMap* m = v.AsMap();
  for (int i = 0; i < 2; ++i) {
    if (cache.entries[i].at == m) {
      cache.next = i ^ 1;  // the other entry is now the one used least recently
      return cache.entries[i].size;
    }
  }
  // Kept by a share of its own, so the line's map is neither measured again nor kept twice.
  if (const SourceMapSize& line = LastFqEstimate(); line.at == m) return line.size;
  SourceMapSize& e = cache.entries[cache.next];
  cache.next ^= 1;
  e.size = CalculateMapSize(m);
  e.map = v;
  e.at = m;
  return e.size;
}

}  // namespace

int64_t CalculateMapSize(const TextMap* m) {
  if (m == nullptr) return 0;
  int64_t n = 0;
  for (const auto& [k, v] : *m) n += static_cast<int64_t>(k.size() + v.size());
  return n;
}
int64_t CalculateArraySize(const ValueList* l) {
  if (l == nullptr) return 0;
  int64_t n = 0;
  for (const Value& v : *l) n += v.SizeEstimate();
  return n;
}
int64_t CalculateArraySize(const TextList* l) {
  if (l == nullptr) return 0;
  int64_t n = 0;
  for (const auto& s : *l) n += static_cast<int64_t>(s.size());
  return n;
}

// ---- Item --------------------------------------------------------------------------------

bool Item::GetBoolFlagVal(std::string_view name) const {
  const concurrent::Map* flags = FlagsIfAny();
  return flags != nullptr && flags->GetBool(name);
}

std::unique_ptr<Item> Item::Keep() {
  if (given_up_ && !GetBoolFlagVal(kFlagIsShared)) {
    given_up_ = false;
    return TakeContents();
  }
  return DeepCopy();
}

std::unique_ptr<Item> Item::KeepApart() {
  // An item whose flags were never written is not shared: no call to read the flag.
  if (given_up_ && (FlagsIfAny() == nullptr || !GetBoolFlagVal(kFlagIsShared))) {
    given_up_ = false;
    return TakeContentsApart();
  }
  return DeepCopy();
}

std::string Item::GetStringFlagVal(std::string_view name) const {
  const concurrent::Map* flags = FlagsIfAny();
  if (flags == nullptr) return {};
  auto v = flags->Get(name);
  if (!v) return {};
  auto text = v->AsText();
  return text ? std::string(*text) : std::string();
}

// ---- copy rule ---------------------------------------------------------------------------

Value CopyAny(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
    case ValueKind::kText:
    case ValueKind::kTagged:
    case ValueKind::kFloat64:
    case ValueKind::kInt64:
    case ValueKind::kInt:
      return v;
    case ValueKind::kMap: {
      const ValueMap* m = v.AsMap();
      ValueMap::Entries entries;
      entries.reserve(m->size());
      for (const auto& [k, e] : *m) entries.emplace_back(k, CopyAny(e));
      return Value(ValueMap(std::move(entries)));
    }
    case ValueKind::kBytes:
      // A byte buffer is never changed in place (a writer stores a new value), so sharing it
      // is as independent as copying it.
      return v;
    case ValueKind::kTextMap:
    case ValueKind::kTextList:
      return v.DeepCopy();
    default:
      return utils::DeepCopy(v);
  }
}

namespace {

// Own fields other than "_raw" and "_parsed" keep the very same value in a copy.
bool SharedInCopy(std::string_view k) {
  if (k.empty() || k[0] != '_' || (k.size() > 1 && k[1] == '_')) return false;
  return k != key::kRaw && k != key::kParsed;
}

// Kinds that CopyAny gives back unchanged.
bool CopiesAsItself(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
    case ValueKind::kText:
    case ValueKind::kTagged:
    case ValueKind::kFloat64:
    case ValueKind::kInt64:
    case ValueKind::kInt:
    case ValueKind::kBytes:
      return true;
    default:
      return false;
  }
}

// An empty flag map copies as none: a copy makes its own on first use, and reads need none.
std::shared_ptr<concurrent::Map> CopyFlags(const concurrent::Map* flags) {
  if (flags == nullptr) return nullptr;
  ValueMap entries = flags->GetUnderlyingMap();
  if (entries.empty()) return nullptr;
  return std::make_shared<concurrent::Map>(entries);
}

std::string_view TextOf(const Value* v) {
  if (v == nullptr) return {};
  return v->AsText().value_or(std::string_view());
}

}  // namespace

bool CopiesAsIs(std::string_view k, const Value& v) { return SharedInCopy(k) || CopiesAsItself(v); }

// ---- BaseItem ----------------------------------------------------------------------------

BaseItem::BaseItem(Schema schema, ItemParts parts)
    : type_(std::move(parts.type)),
      size_(std::move(parts.size)),
      data_(std::move(parts.data)),
      flags_(std::move(parts.flags)),
      flags_slot_(flags_ ? nullptr : parts.flags_slot),
      line_(data_ ? parts.line : nullptr),
      metric_(data_ ? parts.metric : nullptr),
      schema_(schema) {}

BaseItem::BaseItem(Schema schema, item::DataType type, ValueMap data)
    : type_(std::move(type)), schema_(schema) {
  auto block = std::make_shared<ItemBlock>();
  block->data = std::move(data);
  size_slot_ = &block->size;
  flags_slot_ = &block->flags;
  ValueMap* map = &block->data;
  data_ = std::shared_ptr<ValueMap>(std::move(block), map);
}

BaseItem::BaseItem(Schema schema, item::DataType type, std::shared_ptr<ItemBlock> block)
    : type_(std::move(type)), schema_(schema) {
  size_slot_ = &block->size;
  flags_slot_ = &block->flags;
  ValueMap* map = &block->data;
  data_ = std::shared_ptr<ValueMap>(std::move(block), map);
}

BaseItem::BaseItem(Schema schema, const item::DataType& type, LineDataBlock* block,
                   const std::shared_ptr<void>* hold)
    : type_(type), block_hold_(hold), schema_(schema) {
  size_slot_ = &block->parts.size;
  flags_slot_ = &block->parts.flags;
  line_ = &block->line;
  // Aliases of no owner: the size record and flag map made from it later hold none either.
  data_ = std::shared_ptr<ValueMap>(std::shared_ptr<void>(), &block->parts.data);
}

namespace {

// `part` moved out of an item whose fresh line's block is `*hold` (null: none), with a share of
// the block where it points into it without one.
template <class T>
std::shared_ptr<T> TakeLeaving(std::shared_ptr<T>& part, const std::shared_ptr<void>* hold) {
  if (hold != nullptr && part != nullptr && part.use_count() == 0) {
    return std::shared_ptr<T>(*hold, std::exchange(part, nullptr).get());
  }
  return std::move(part);
}

}  // namespace

BaseItem::BaseItem(BaseItem& from, DataSize* size, const std::shared_ptr<void>* hold)
    : type_(from.type_),
      // An alias of no owner, as a fresh line's record is in its block.
      size_(std::shared_ptr<void>(), size),
      data_(TakeLeaving(from.data_, from.block_hold_)),
      flags_(TakeLeaving(from.flags_, from.block_hold_)),
      flags_slot_(flags_ ? nullptr : from.flags_slot_),
      line_(data_ ? from.line_ : nullptr),
      metric_(data_ ? from.metric_ : nullptr),
      block_hold_(hold),
      schema_(from.schema_),
      raw_at_(from.raw_at_) {  // where the line's entry lies in the map taken
  from.flags_slot_ = nullptr;
  from.line_ = nullptr;
  from.metric_ = nullptr;
}

void BaseItem::CountBlockShares() {
  const std::shared_ptr<void>& hold = *block_hold_;
  block_hold_ = nullptr;
  // A pointer of no owner points into the block; any other (a part replaced since) has its own.
  auto count = [&hold](auto& part) {
    using Part = typename std::remove_reference_t<decltype(part)>::element_type;
    if (part != nullptr && part.use_count() == 0) part = std::shared_ptr<Part>(hold, part.get());
  };
  count(data_);
  count(size_);
  count(flags_);
}

BaseItem::BaseItem(Schema schema, item::DataType type, std::shared_ptr<ItemBlock> block,
                   MetricParts* metric)
    : type_(std::move(type)), metric_(metric), schema_(schema) {
  // Made for every sample of a series: written out rather than delegated, which would move
  // the type and the block once more.
  ItemBlock* b = block.get();
  size_slot_ = &b->size;
  flags_slot_ = &b->flags;
  data_ = std::shared_ptr<ValueMap>(std::move(block), &b->data);
}

void BaseItem::MakeMetricData() {
  const MetricParts& m = *metric_;
  metric_ = nullptr;
  MakeMetricMap(m, *data_);
}

void BaseItem::MakeLineData() {
  LineParts& l = *line_;
  line_ = nullptr;
  ValueMap& m = *data_;
  m.reserve(kLineRoom);  // the block's room
  // Appended in their order, so no key is compared.
  m.AppendSorted(key::kFq, std::move(l.fq));
  m.AppendSorted(key::kRaw, std::move(l.raw));
  raw_at_ = 1;
  m.AppendSorted(key::kTimestamp, std::move(l.timestamp));
  m.AppendSorted(key::kType, std::move(l.type));
  static_assert(key::kFq < key::kRaw && key::kRaw < key::kTimestamp &&
                key::kTimestamp < key::kType);
}

void BaseItem::NoteRawAt() {
  if (data_ == nullptr) return;
  uint32_t at = 0;
  for (const auto& e : *data_) {
    if (SameShortText(e.first, key::kRaw)) {
      raw_at_ = at;
      return;
    }
    ++at;
  }
}

Value* BaseItem::FindRawToWrite() {
  if (line_ != nullptr || metric_ != nullptr) [[unlikely]]
    MakeData();
  if (data_ == nullptr) return nullptr;
  auto holds_raw = [this] {
    return raw_at_ < data_->size() && SameShortText(data_->begin()[raw_at_].first, key::kRaw);
  };
  if (!holds_raw()) NoteRawAt();
  if (!holds_raw()) return nullptr;
  // The item's own map: its entry is written through the map's read access.
  return const_cast<Value*>(&data_->begin()[raw_at_].second);
}

DataSize& BaseItem::MakeSize() {
  // The block that holds a new item's data map has a record slot of its own; any other item
  // (one given a caller's map) makes a record. The slot's record holds a share of the block
  // where the data map does.
  if (size_slot_ != nullptr) {
    size_ = std::shared_ptr<DataSize>(data_, size_slot_);
    size_slot_ = nullptr;
  } else {
    size_ = std::make_shared<DataSize>();
  }
  size_->SetFull(fq::Size(line_ != nullptr     ? LineSize(*line_)
                          : metric_ != nullptr ? metric_->shape->size
                                               : CalculateMapSize(data_.get())));
  return *size_;
}

DataSize* BaseItem::MakeLineSize() {
  if (line_ == nullptr || size_ != nullptr || size_slot_ == nullptr) return nullptr;
  const std::optional<std::string_view> raw = line_->raw.AsBytesView();
  if (!raw) return nullptr;
  const auto raw_size = static_cast<int64_t>(raw->size());  // ValueEstimate of bytes
  size_ = std::shared_ptr<DataSize>(data_, size_slot_);
  size_slot_ = nullptr;
  size_->SetFull(fq::Size(LineSize(*line_, raw_size)));
  size_->SetRaw(fq::Size(raw_size));
  return size_.get();
}

std::shared_ptr<DataSize> BaseItem::SharedSize() {
  EnsureSize();
  CountShares();
  return size_;
}

const std::shared_ptr<concurrent::Map>& BaseItem::SharedFlags() {
  if (!flags_) {
    if (flags_slot_ != nullptr) {
      // the block's own map, kept alive with the data map it sits beside
      flags_ = std::shared_ptr<concurrent::Map>(data_, flags_slot_);
      flags_slot_ = nullptr;
    } else {
      flags_ = std::make_shared<concurrent::Map>();
    }
  }
  CountShares();  // the caller may keep a copy
  return flags_;
}

namespace {

// A copy's size record and flags, in the block `owner` holds that it is made in (`b`). An empty
// flag map copies as none; the copy makes its own in the block at first use.
void CopyRecordInto(const DataSize& size, const concurrent::Map* flags, ItemBlock& b,
                    const std::shared_ptr<void>& owner, ItemParts& parts) {
  b.size.CopyFrom(size);
  if (const ValueMap entries = flags != nullptr ? flags->GetUnderlyingMap() : ValueMap();
      !entries.empty()) {
    for (const auto& [k, v] : entries) b.flags.Set(k, v);
    parts.flags = std::shared_ptr<concurrent::Map>(owner, &b.flags);
  } else {
    parts.flags_slot = &b.flags;
  }
  parts.size = std::shared_ptr<DataSize>(owner, &b.size);
}

}  // namespace

ItemParts BaseItem::CopyParts() {
  Size();  // the item's own Size: typed items fill their raw size first
  ItemParts parts;
  parts.type = type_;
  // A metric item whose map a copy would not keep as it is copies its made map.
  if (metric_ != nullptr && !metric_->shape->copies_as_is) MakeData();
  if (metric_ != nullptr) {
    // It copies as its parts, which the rule keeps as they are.
    MetricParts* m = nullptr;
    std::shared_ptr<ItemBlock> block = NewMetricPartsBlock(*metric_, &m);
    CopyRecordInto(*size_, FlagsIfAny(), *block, block, parts);
    parts.metric = m;
    parts.data = std::shared_ptr<ValueMap>(block, &block->data);
  } else if (line_ != nullptr) {
    // A line whose map is not made yet copies as its values, by the same rule.
    auto block = std::make_shared<LineDataBlock>();
    CopyRecordInto(*size_, FlagsIfAny(), block->parts, block, parts);
    LineParts& l = block->line;
    l.fq = line_->fq;
    l.raw = CopiesAsItself(line_->raw) ? line_->raw : CopyAny(line_->raw);
    l.timestamp = line_->timestamp;
    l.type = line_->type;
    parts.line = &l;
    parts.data = std::shared_ptr<ValueMap>(block, &block->parts.data);
  } else if (data_) {
    auto block = std::make_shared<ItemBlock>();
    CopyRecordInto(*size_, FlagsIfAny(), *block, block, parts);
    // The entries are already in key order: copy the map and replace the values the rule
    // copies, rather than sorting a new map.
    block->data = *data_;
    block->data.ForEachMutable([](std::string_view k, Value& v) {
      if (!SharedInCopy(k) && !CopiesAsItself(v)) v = CopyAny(v);
    });
    parts.data = std::shared_ptr<ValueMap>(block, &block->data);
  } else {
    parts.flags = CopyFlags(FlagsIfAny());
    parts.size = size_->Copy();
  }
  return parts;
}

ItemParts BaseItem::ViewParts(item::DataType type) {
  MakeData();  // a view and its item share one map
  Size();
  CountShares();
  return ItemParts{std::move(type), size_, data_, SharedFlags()};
}

ItemParts BaseItem::TakeParts() {
  Size();  // the item's own Size, as for a copy: the record both share is complete
  CountShares();  // the taken parts outlive the item
  ItemParts parts;
  parts.type = type_;
  parts.size = size_;
  parts.data = std::move(data_);
  parts.flags = std::move(flags_);
  parts.flags_slot = parts.flags ? nullptr : flags_slot_;
  flags_slot_ = nullptr;
  parts.line = line_;
  line_ = nullptr;
  parts.metric = metric_;
  metric_ = nullptr;
  return parts;
}

std::unique_ptr<Item> BaseItem::Remake(ItemParts parts) {
  if (schema_ == Schema::kOtel) return std::make_unique<DefaultOTELItem>(std::move(parts));
  return std::make_unique<DefaultFQItem>(std::move(parts));
}

std::unique_ptr<Item> BaseItem::DeepCopy() { return Remake(CopyParts()); }

std::unique_ptr<Item> BaseItem::TakeContents() { return Remake(TakeParts()); }

std::unique_ptr<Item> BaseItem::TakeContentsApart() {
  ItemParts parts = TakeParts();
  if (parts.size) parts.size = parts.size->Copy();
  return Remake(std::move(parts));
}

void BaseItem::SetDataType(item::DataType type) {
  type_ = std::move(type);
  MakeData();
  if (data_) data_->Set(key::kType, Value(type_.Name));
}

const Value* BaseItem::Find(std::string_view k) const {
  if (metric_ != nullptr) return FindInMetric(*metric_, k);
  if (line_ == nullptr) return FindIn(data_.get(), k);
  // A line's values answer for their four keys; the map they make holds no other.
  switch (k.size()) {
    case 3:
      return IsKey(k, "_fq") ? &line_->fq : nullptr;
    case 4:
      return IsKey(k, "_raw") ? &line_->raw : nullptr;
    case 5:
      return IsKey(k, "_type") ? &line_->type : nullptr;
    case 10:
      return IsKey(k, "_timestamp") ? &line_->timestamp : nullptr;
    default:
      return nullptr;
  }
}

const ValueMap* BaseItem::GetFqMap() const {
  const Value* v = Find(FqKey());
  return v == nullptr ? nullptr : v->AsMap();
}

std::string_view BaseItem::FqText(std::string_view k) const {
  return TextOf(FindIn(GetFqMap(), k));
}

std::string_view BaseItem::ResourceText(std::initializer_list<std::string_view> path) const {
  const ValueMap* r = GetFqMap();
  if (r == nullptr) return {};
  return TextOf(mapext::GetValueFromNestedMap(*r, path));
}

std::string_view BaseItem::GetIP() const { return FqText("ip"); }
std::string_view BaseItem::GetOrgID() const { return FqText("org_id"); }
std::string_view BaseItem::GetTag() const { return FqText("tag"); }
std::string_view BaseItem::GetHost() const { return FqText("host"); }
std::string_view BaseItem::GetConfigID() const { return FqText("config_id"); }

std::string_view BaseItem::GetSourceName() const {
  return schema_ == Schema::kFQ ? FqText("__src_name") : ResourceText({"source", "name"});
}
std::string_view BaseItem::GetGroupName() const {
  return FqText(schema_ == Schema::kFQ ? "__group_name" : "__src_group_name");
}
std::string_view BaseItem::GetShortSourceName() const { return FqText("__short_src_name"); }
std::string_view BaseItem::GetSourceType() const {
  return schema_ == Schema::kFQ ? FqText("src_type") : ResourceText({"source", "type"});
}
std::string_view BaseItem::GetLogicalSource() const {
  return schema_ == Schema::kFQ ? FqText("__logical_source") : ResourceText({"source", "logical"});
}

const TextMap* BaseItem::GetParentSourceInformation() const {
  const Value* v = FindIn(GetFqMap(), "__parent");
  return v == nullptr ? nullptr : v->AsTextMap();
}

namespace {

std::string ResourceString(const ValueMap* r, std::initializer_list<std::string_view> path) {
  if (r == nullptr) return {};
  return std::string(TextOf(mapext::GetValueFromNestedMap(*r, path)));
}

}  // namespace

CustomSourceTags BaseItem::GetCustomSourceAttributes() const {
  const std::string_view t = GetSourceType();
  if (schema_ == Schema::kFQ) return GetCustomSourceAttributesFromFqMap(GetFqMap(), t);
  const ValueMap* r = GetFqMap();
  CustomSourceTags tags;
  if (t == source_type::kECS) {
    tags.ECSCluster = ResourceString(r, {"ecs", "cluster"});
    tags.ECSContainerName = ResourceString(r, {"ecs", "container", "name"});
    tags.ECSTaskFamily = ResourceString(r, {"ecs", "task", "family"});
    tags.ECSTaskVersion = ResourceString(r, {"ecs", "task", "version"});
  } else if (t == source_type::kFile) {
    tags.FileGlobPath = ResourceString(r, {"file", "glob", "path"});
  } else if (t == source_type::kDocker) {
    tags.DockerContainerName = ResourceString(r, {"docker", "container", "name"});
    tags.DockerImageName = ResourceString(r, {"docker", "image", "name"});
  } else if (source_type::IsK8s(t)) {
    tags.K8sNamespace = ResourceString(r, {"k8s", "namespace"});
    tags.K8sControllerKind = ResourceString(r, {"k8s", "controller", "kind"});
    tags.K8sControllerLogicalName = ResourceString(r, {"k8s", "controller", "logical", "name"});
    tags.K8sPodName = ResourceString(r, {"k8s", "pod", "name"});
    tags.K8sContainerName = ResourceString(r, {"k8s", "container", "name"});
    tags.K8sContainerImage = ResourceString(r, {"k8s", "container", "image"});
  } else if (t == source_type::kFqInternal) {
    tags.IntegrationName = ResourceString(r, {"integration", "name"});
    tags.Target = ResourceString(r, {"target"});
    tags.DataType = ResourceString(r, {"data", "type"});
  }
  return tags;
}

TextMap BaseItem::GetAllButKnownSourceTags() const {
  const std::string_view t = GetSourceType();
  if (schema_ == Schema::kFQ) return GetAllButKnownSourceTagsFromFqMap(GetFqMap(), t);
  const ValueMap* r = GetFqMap();
  TextMap out;
  if (t == source_type::kFile) {
    out.Set("file.path", ResourceString(r, {"file", "path"}));
  } else if (t == source_type::kDocker) {
    out.Set("docker.container.id", ResourceString(r, {"docker", "container", "id"}));
  } else if (source_type::IsK8s(t)) {
    out.Set("k8s.pod.id", ResourceString(r, {"k8s", "pod", "id"}));
    out.Set("k8s.docker.id", ResourceString(r, {"k8s", "docker", "id"}));
    out.Set("k8s.file.path", ResourceString(r, {"k8s", "file", "path"}));
  }
  return out;
}

ValueMap BaseItem::GetSourceAttributes() const {
  const std::string_view t = GetSourceType();
  if (schema_ == Schema::kFQ) return GetSourceAttributesFromFqMap(GetFqMap(), t);
  const ValueMap* r = GetFqMap();
  ValueMap out;
  std::string_view subtree, prefix;
  if (t == source_type::kECS) {
    subtree = "ecs", prefix = "ECS";
  } else if (source_type::IsK8s(t)) {
    subtree = "k8s", prefix = "K8s";
  } else if (t == source_type::kFile) {
    subtree = "file", prefix = "File";
  } else if (t == source_type::kDocker) {
    subtree = "docker", prefix = "Docker";
  } else if (t == source_type::kFqInternal) {
    out.Set("target", Value(ResourceString(r, {"target"})));
    out.Set("integration.name", Value(ResourceString(r, {"integration", "name"})));
    out.Set("data.type", Value(ResourceString(r, {"data", "type"})));
    return out;
  } else {
    return out;
  }
  ValueMap wrapped;
  const Value* sub = FindIn(r, subtree);
  wrapped.Set(prefix, sub != nullptr && sub->IsMap() ? *sub : Value(ValueMap()));
  for (const auto& [k, v] : mapext::FlattenAnyToString(wrapped, ".")) out.Set(k, Value(v));
  return out;
}

int64_t BaseItem::GetTimestamp() const {
  const Value* v = Find(key::kTimestamp);
  return v == nullptr ? 0 : v->AsInt64().value_or(0);
}

void BaseItem::SetTimestamp(int64_t millis) {
  MakeData();
  if (!data_) data_ = std::make_shared<ValueMap>();
  data_->Set(key::kTimestamp, Value::Int64(millis));
}

ValueMap BaseItem::GetUserAttributes() const {
  // A fresh line's values are its four internal keys: no need to make its map to find none.
  if (line_ != nullptr) return {};
  ValueMap::Entries entries;
  const ValueMap* source = ReadData();
  if (schema_ == Schema::kOtel) source = GetAttributes();
  if (source == nullptr) return {};
  for (const auto& [k, v] : *source) {
    if (IsUserAttributeKey(k)) entries.emplace_back(k, v);
  }
  return ValueMap(std::move(entries));
}

ValueMap BaseItem::GetOtherInternalValues() const {
  ValueMap::Entries entries;
  if (const ValueMap* data = ReadData()) {
    for (const auto& [k, v] : *data) {
      if (IsInternalKey(k)) entries.emplace_back(k, v);
    }
  }
  return ValueMap(std::move(entries));
}

const TagMetadataMap* BaseItem::GetAttributesMetadata() const {
  const Value* v = Find(key::kAttributesMetadata);
  if (v == nullptr) return nullptr;
  const auto* o = v->AsObjectOf<TagMetadataObject>();
  return o == nullptr ? nullptr : &o->map();
}

std::optional<model::TagMetadata> BaseItem::GetAttributesMetadataValue(
    std::string_view attribute) const {
  const TagMetadataMap* m = GetAttributesMetadata();
  if (m == nullptr) return std::nullopt;
  const model::TagMetadata* md = m->Find(attribute);
  if (md == nullptr) return std::nullopt;
  return *md;
}

void BaseItem::UpdateAttributesMetadataValue(std::string_view attribute,
                                             model::TagMetadata metadata) {
  MakeData();
  if (!data_) data_ = std::make_shared<ValueMap>();
  Value* v = data_->Find(key::kAttributesMetadata);
  if (v == nullptr || v->AsObjectOf<TagMetadataObject>() == nullptr) {
    data_->Set(key::kAttributesMetadata, Value::MakeObject<TagMetadataObject>());
    v = data_->Find(key::kAttributesMetadata);
  }
  v->MutableObjectOf<TagMetadataObject>()->map().Set(attribute, std::move(metadata));
}

void BaseItem::Set(std::string_view k, Value value) {
  MakeData();
  if (!data_) data_ = std::make_shared<ValueMap>();
  DataSize& size = EnsureSize();
  const int64_t added = value.SizeEstimate();
  if (Value* old = data_->Find(k)) {
    size.AddFull(fq::Size(added - old->SizeEstimate()));
    *old = std::move(value);
  } else {
    size.AddFull(fq::Size(static_cast<int64_t>(k.size()) + added));
    data_->Set(k, std::move(value));
  }
}

void BaseItem::Remove(std::string_view k) {
  MakeData();
  if (!data_) return;
  DataSize& size = EnsureSize();
  if (auto old = data_->Take(k)) {
    size.AddFull(fq::Size(-(static_cast<int64_t>(k.size()) + old->SizeEstimate())));
  }
}

void BaseItem::SetFqMap(ValueMap fq_map) { SetSharedFqMap(Value(std::move(fq_map))); }

void BaseItem::SetSharedFqMap(Value fq_map) {
  if (!fq_map.IsMap()) return;
  MakeData();
  if (!data_) data_ = std::make_shared<ValueMap>();
  DataSize& size = EnsureSize();
  const std::string_view k = FqKey();
  int64_t delta = SourceMapContentSize(fq_map);
  Value* old = data_->Find(k);
  if (old == nullptr) {
    delta += static_cast<int64_t>(k.size());
    data_->Set(k, std::move(fq_map));
  } else {
    // A previous entry that is not a map counted nothing in this rule.
    if (old->IsMap()) delta -= SourceMapContentSize(*old);
    *old = std::move(fq_map);
  }
  size.AddFull(fq::Size(delta));
}

void BaseItem::SetFqMapField(std::string_view k, Value value) {
  MakeData();
  if (!data_) return;
  Value* fq = data_->Find(FqKey());
  if (fq == nullptr || !fq->IsMap()) return;  // no source map to change
  DataSize& size = EnsureSize();
  ValueMap* m = fq->MutableMap();  // a map shared with other items is copied first
  const int64_t added = value.SizeEstimate();
  if (Value* old = m->Find(k)) {
    size.AddFull(fq::Size(added - old->SizeEstimate()));
    *old = std::move(value);
  } else {
    size.AddFull(fq::Size(static_cast<int64_t>(k.size()) + added));
    m->Set(k, std::move(value));
  }
}

void BaseItem::RemoveFqMapField(std::string_view k) {
  MakeData();
  if (!data_) return;
  Value* fq = data_->Find(FqKey());
  if (fq == nullptr || !fq->IsMap() || !fq->AsMap()->Contains(k)) return;
  DataSize& size = EnsureSize();
  if (auto old = fq->MutableMap()->Take(k)) {
    size.AddFull(fq::Size(-(static_cast<int64_t>(k.size()) + old->SizeEstimate())));
  }
}

void BaseItem::SetSize() {
  MakeData();
  SettleSize(nullptr);
  size_ = std::make_shared<DataSize>();
  size_->SetFull(fq::Size(CalculateMapSize(data_.get())));
}

const ValueMap* BaseItem::GetSourceMap() const {
  const ValueMap* r = GetFqMap();
  const Value* s = FindIn(r, "source");
  return s == nullptr ? nullptr : s->AsMap();
}

const ValueMap* BaseItem::GetAttributes() const {
  const Value* v = Find(key::kAttributes);
  return v == nullptr ? nullptr : v->AsMap();
}

// ---- JSON --------------------------------------------------------------------------------

namespace {

// The written form of the keys every item has, which need no escaping.
constexpr std::string_view kTimestampToken = "\"_timestamp\":";
constexpr std::string_view kTypeToken = "\"_type\":";
constexpr std::string_view kRawToken = "\"_raw\":";
constexpr std::string_view kFqToken = "\"_fq\":";
constexpr std::string_view kLogTypeAndRawToken = "\"_type\":\"log\",\"_raw\":";
static_assert(type::kLog == "log");

// The JSON of the last source map a thread wrote. Every item of a source shares one source map,
// so most items find theirs here. The cache holds a share of the map: storage that is shared
// is never changed in place (a writer copies it first), so while cached, the same storage
// means the same text.
struct SourceMapJson {
  Value map;
  const ValueMap* at = nullptr;  // map's storage, what a line's source map is compared with
  // The map's JSON after its key and before the brace that closes a line's object: what a line
  // writes after its "_raw" value, in one piece.
  std::string tail;
  std::string_view json() const {
    return std::string_view(tail).substr(kFqToken.size(), tail.size() - kFqToken.size() - 1);
  }
};

// Makes `cached` the text of `m` (held by `v`); nullptr when it has no JSON form, which is not
// kept.
[[gnu::noinline]] const SourceMapJson* CacheSourceMap(SourceMapJson& cached, const Value& v,
                                                      const ValueMap& m) {
  std::string tail(kFqToken);
  {
    codec::JsonWriter inner(tail);
    WriteItemJson(inner, &m, false);
    inner.Finish();
    if (!inner.ok()) return nullptr;
  }
  tail.push_back('}');
  cached.map = v;
  cached.at = &m;
  cached.tail = std::move(tail);
  return &cached;
}

// The cached text of `m` (held by `v`); nullptr when it has no JSON form.
inline const SourceMapJson* CachedSourceMap(const Value& v, const ValueMap& m) {
  thread_local SourceMapJson cached;
  if (cached.at == &m) [[likely]] return &cached;
  return CacheSourceMap(cached, v, m);
}

void WriteSourceMap(codec::JsonWriter& w, const Value& v, const ValueMap& m) {
  const SourceMapJson* cached = CachedSourceMap(v, m);
  // what cannot be written is not kept: the item's own writer records the error
  if (cached == nullptr) return WriteItemJson(w, &m, false);
  w.Raw(cached->json());
}

// The text of the last "_timestamp" a thread wrote, inside the start of a line's object up to
// its "_raw" value: `{"_timestamp":<millis>,"_type":"log","_raw":`. The lines of one read share
// their time.
struct LineHead {
  static constexpr size_t kDigitsAt = 1 + kTimestampToken.size();
  int64_t millis = 0;
  uint8_t digits = 0;  // 0: none written yet
  uint8_t size = 0;
  char text[kDigitsAt + 20 + 1 + kLogTypeAndRawToken.size()];

  [[gnu::noinline]] void Set(int64_t v) {
    text[0] = '{';
    std::memcpy(text + 1, kTimestampToken.data(), kTimestampToken.size());
    char* d = text + kDigitsAt;
    digits = static_cast<uint8_t>(std::to_chars(d, d + 20, v).ptr - d);
    d += digits;
    *d++ = ',';
    std::memcpy(d, kLogTypeAndRawToken.data(), kLogTypeAndRawToken.size());
    size = static_cast<uint8_t>(d + kLogTypeAndRawToken.size() - text);
    millis = v;
  }
};

inline const LineHead& LineHeadOf(int64_t millis) {
  thread_local LineHead head;
  if (head.millis != millis || head.digits == 0) [[unlikely]] head.Set(millis);
  return head;
}

// The value of a top-level "_timestamp", after its key.
void WriteTimestampValue(codec::JsonWriter& w, const Value& v) {
  const std::optional<int64_t> millis = v.AsInt64();
  if (!millis) return w.Write(v);
  const LineHead& head = LineHeadOf(*millis);
  w.Raw(std::string_view(head.text + LineHead::kDigitsAt, head.digits));
}

// The values of a top-level "_raw" and "_fq", after their keys.
void WriteRawValue(codec::JsonWriter& w, const Value& v) {
  if (auto raw = v.AsBytesView()) return w.String(*raw);  // the line as text
  w.Write(v);
}
void WriteFqValue(codec::JsonWriter& w, const Value& v) {
  if (const ValueMap* m = v.AsMap()) return WriteSourceMap(w, v, *m);
  w.Write(v);
}

void WriteEntry(codec::JsonWriter& w, std::string_view k, const Value& v, bool top_level) {
  w.Key(k);
  if (top_level) {
    if (k == key::kRaw) return WriteRawValue(w, v);
    if (k == key::kFq) return WriteFqValue(w, v);
    if (k == key::kParsed) {
      if (const auto* parsed = v.AsObjectOf<ParsedJson>()) return w.Write(parsed->value());
    }
  }
  w.Write(v);
}

// The entries of a line's item as an input makes it: exactly "_fq", "_raw", "_timestamp" and
// "_type", in their key order; nullptr for any other map.
const ValueMap::value_type* LineItemEntries(const ValueMap& map) {
  if (map.size() != 4) return nullptr;
  const ValueMap::value_type* e = &*map.begin();
  if (!IsKey(e[0].first, "_fq") || !IsKey(e[1].first, "_raw") ||
      !IsKey(e[2].first, "_timestamp") || !IsKey(e[3].first, "_type")) {
    return nullptr;
  }
  return e;
}
static_assert(key::kFq == "_fq" && key::kRaw == "_raw" && key::kTimestamp == "_timestamp" &&
              key::kType == "_type");

// Nearly every line: an integer time, type "log", the line's bytes and a source map with a
// JSON form. Its object is three pieces: the start up to "_raw" and the rest after the line,
// both kept by the thread, and the line itself. False, with nothing written, for any other.
inline bool WriteUsualLineJson(codec::JsonWriter& w, const Value& fq, const Value& raw,
                               const Value& timestamp, const Value& type) {
  const std::optional<int64_t> millis = timestamp.AsInt64();
  if (!millis || !raw.IsBytes() || !type.IsText() || !IsKey(*type.AsText(), "log")) return false;
  const ValueMap* fq_map = fq.AsMap();
  if (fq_map == nullptr) return false;
  const SourceMapJson* tail = CachedSourceMap(fq, *fq_map);
  if (tail == nullptr) return false;
  const LineHead& head = LineHeadOf(*millis);
  // the object's start (then no comma), the line, the rest after a comma as a value closes
  w.StringBetween(std::string_view(head.text, head.size), *raw.AsBytesView(), tail->tail);
  return true;
}

// A line's item as an input makes it, in one pass over its four values, in the order the walk
// writes them.
void WriteLineJson(codec::JsonWriter& w, const Value& fq, const Value& raw, const Value& timestamp,
                   const Value& type) {
  if (WriteUsualLineJson(w, fq, raw, timestamp, type)) return;
  w.BeginObject();
  w.KeyToken(kTimestampToken);
  WriteTimestampValue(w, timestamp);
  if (type.IsText() && IsKey(*type.AsText(), "log")) {
    // nearly always "log": its written form and the key after it in one token
    w.KeyToken(kLogTypeAndRawToken);
  } else {
    w.KeyToken(kTypeToken);
    w.Write(type);
    w.KeyToken(kRawToken);
  }
  WriteRawValue(w, raw);
  w.KeyToken(kFqToken);
  WriteFqValue(w, fq);
  w.EndObject();
}

}  // namespace

void WriteItemJson(codec::JsonWriter& w, const ValueMap* map, bool top_level) {
  const ValueMap::value_type* line = top_level && map != nullptr ? LineItemEntries(*map) : nullptr;
  if (line == nullptr) return WriteItemJsonWalk(w, map, top_level);
  WriteLineJson(w, line[0].second, line[1].second, line[2].second, line[3].second);
}

void BaseItem::WriteJson(codec::JsonWriter& w) const {
  if (line_ != nullptr) {
    const LineParts& l = *line_;
    if (WriteUsualLineJson(w, l.fq, l.raw, l.timestamp, l.type)) return;
    return WriteLineJson(w, l.fq, l.raw, l.timestamp, l.type);
  }
  if (metric_ != nullptr) {
    const ValueMap map = MetricMapCopy(*metric_);
    return WriteItemJson(w, &map, true);
  }
  WriteItemJson(w, data_.get(), true);
}

void WriteItemJsonWalk(codec::JsonWriter& w, const ValueMap* map, bool top_level) {
  w.BeginObject();
  if (map != nullptr) {
    if (!top_level) {
      for (const auto& [k, v] : *map) {
        if (!IsInternalKey(k)) WriteEntry(w, k, v, false);
      }
    } else {
      // One pass sorts the entries into the written order: "_timestamp", "_type", "_raw", the
      // user attributes, "_fq", then the other own fields ("__type" among them), each group in
      // key order.
      const Value* first[3] = {nullptr, nullptr, nullptr};
      const ValueMap::value_type* fq = nullptr;
      const ValueMap::value_type* small[2][32];
      std::vector<const ValueMap::value_type*> large[2];
      size_t counts[2] = {0, 0};  // user attributes, other own fields
      auto keep = [&](int group, const ValueMap::value_type& e) {
        if (map->size() <= 32) {
          small[group][counts[group]++] = &e;
        } else {
          large[group].push_back(&e);
        }
      };
      // The lengths tell the own keys apart before any bytes are compared.
      auto is = [](std::string_view k, std::string_view own) {
        return k.size() == own.size() && std::memcmp(k.data(), own.data(), own.size()) == 0;
      };
      for (const auto& e : *map) {
        const std::string_view k = e.first;
        if (IsUserAttributeKey(k)) {
          keep(0, e);
        } else if (is(k, key::kTimestamp)) {
          first[0] = &e.second;
        } else if (is(k, key::kType)) {
          first[1] = &e.second;
        } else if (is(k, key::kRaw)) {
          first[2] = &e.second;
        } else if (is(k, key::kFq)) {
          fq = &e;
        } else if (!IsInternalKey(k) || k == "__type") {
          keep(1, e);
        }
      }
      if (first[0] != nullptr) {
        w.KeyToken(kTimestampToken);
        WriteTimestampValue(w, *first[0]);
      }
      if (first[1] != nullptr) {
        w.KeyToken(kTypeToken);
        w.Write(*first[1]);
      }
      if (first[2] != nullptr) {
        w.KeyToken(kRawToken);
        WriteRawValue(w, *first[2]);
      }
      auto write_group = [&](int group) {
        if (map->size() <= 32) {
          for (size_t i = 0; i < counts[group]; ++i) {
            WriteEntry(w, small[group][i]->first, small[group][i]->second, true);
          }
        } else {
          for (const auto* e : large[group]) WriteEntry(w, e->first, e->second, true);
        }
      };
      write_group(0);
      if (fq != nullptr) {
        w.KeyToken(kFqToken);
        WriteFqValue(w, fq->second);
      }
      write_group(1);
    }
  }
  w.EndObject();
}

namespace {

// Written into a buffer the thread keeps, then copied once at its final size: one allocation
// per item instead of one per doubling.
template <class Write>
Result<std::string> MarshalWith(const Write& write) {
  thread_local std::string scratch;
  scratch.clear();
  {
    codec::JsonWriter w(scratch);
    write(w);
    w.Finish();
    if (!w.ok()) return std::unexpected(*w.error());
  }
  std::string out(scratch);
  // A rare huge item does not leave its buffer with the thread.
  if (scratch.capacity() > (size_t{1} << 20)) std::string().swap(scratch);
  return out;
}

}  // namespace

Result<std::string> MarshalStringToAnyMap(const ValueMap* map, bool top_level) {
  return MarshalWith([&](codec::JsonWriter& w) { WriteItemJson(w, map, top_level); });
}

Result<std::string> BaseItem::MarshalJSON() {
  return MarshalWith([this](codec::JsonWriter& w) { WriteJson(w); });
}

Result<void> BaseItem::UnmarshalJSON(std::string_view json) {
  auto parsed = codec::ParseJson(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->IsMap()) return Errorf("json: cannot unmarshal %s into a map", parsed->TypeName());
  ValueMap map = std::move(*parsed->MutableMap());
  // An object without a text "_type" gives an empty data type.
  type_.Name = std::string(TextOf(map.Find(key::kType)));
  data_ = std::make_shared<ValueMap>(std::move(map));
  line_ = nullptr;
  metric_ = nullptr;
  size_slot_ = nullptr;
  flags_slot_ = nullptr;
  flags_ = std::make_shared<concurrent::Map>();
  return Ok();
}

// ---- encoded form ------------------------------------------------------------------------

Result<std::string> BaseItem::GobEncode() {
  RegisterItemObjects();
  // A typed item fills its raw size from its record on first use: take it before sending.
  Size();
  MakeData();
  std::string out;
  const Value data = data_ ? Value(*data_) : Value();
  const concurrent::Map* flag_map = FlagsIfAny();
  const ValueMap flags = flag_map != nullptr ? flag_map->GetUnderlyingMap() : ValueMap();
  for (const Value& v : {Value(type_.Name), data, Value::Int64(size_->Raw().Bytes()),
                         Value::Int64(size_->Full().Bytes()), Value(flags)}) {
    if (auto r = codec::AppendMsgPack(out, v); !r) return std::unexpected(r.error());
  }
  return out;
}

Result<void> BaseItem::GobDecode(std::string_view bytes) {
  RegisterItemObjects();
  auto read = [&bytes]() { return codec::ReadMsgPack(bytes); };
  auto type = read();
  if (!type) return std::unexpected(type.error());
  auto type_text = type->AsText();
  if (!type_text) return Errorf("item: data type is %s, expected text", type->TypeName());
  type_.Name = std::string(*type_text);

  auto data = read();
  if (!data) return std::unexpected(data.error());
  MakeData();  // what was read before an error is kept, as the map it makes
  size_slot_ = nullptr;
  // The data map is replaced below: a flag map made from now on may not sit in its block, and
  // one written there already stays with the block it sits in.
  if (!flags_) {
    if (FlagsIfAny() != nullptr) SharedFlags();
    flags_slot_ = nullptr;
  }
  if (data->IsNull()) {
    data_.reset();
  } else if (ValueMap* m = data->MutableMap()) {
    data_ = std::make_shared<ValueMap>(std::move(*m));
  } else {
    return Errorf("item: data map is %s, expected a map", data->TypeName());
  }

  auto raw = read();
  if (!raw) return std::unexpected(raw.error());
  auto full = read();
  if (!full) return std::unexpected(full.error());
  if (!raw->AsInt64() || !full->AsInt64()) return Errorf("item: sizes are not int64");
  SettleSize(nullptr);
  size_ = std::make_shared<DataSize>();
  size_->SetRaw(fq::Size(*raw->AsInt64()));
  size_->SetFull(fq::Size(*full->AsInt64()));

  auto flags = read();
  if (!flags) return std::unexpected(flags.error());
  const ValueMap* fm = flags->AsMap();
  if (fm == nullptr) return Errorf("item: flags are %s, expected a map", flags->TypeName());
  flags_ = std::make_shared<concurrent::Map>(*fm);
  return Ok();
}

// ---- view errors -------------------------------------------------------------------------

Error ViewError(std::string_view expected, std::string_view obtained) {
  return Errorf("expected %q as item type, obtained %q", expected, obtained);
}
Error ViewError2(std::string_view a, std::string_view b, std::string_view obtained) {
  return Errorf("expected %q or %q as item type, obtained %q", a, b, obtained);
}
Error ViewErrorList(std::string_view a, std::string_view b, std::string_view obtained) {
  return Errorf("expected [%q,%q] as item type, obtained %q", a, b, obtained);
}

}  // namespace fq::item
