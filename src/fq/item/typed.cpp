#include "fq/item/typed.h"

#include <cstring>
#include <typeinfo>

#include "fq/codec/json.h"
#include "fq/item/item_header.h"
#include "fq/item/lookup.h"
#include "fq/runtime/logger.h"

namespace fq::item {

namespace {

std::optional<std::string_view> OptionalText(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->AsText();
}
std::optional<std::string_view> BytesOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->AsBytesView();
}
std::optional<int64_t> IntOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->AsInt();
}
std::optional<double> FloatOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->AsFloat64();
}
const ValueMap* MapOf(const Value* v) { return v == nullptr ? nullptr : v->AsMap(); }

}  // namespace

// ---- log ---------------------------------------------------------------------------------

namespace {

// A fresh line: its item, its values, the data map made of them at first use (with the room of
// its entries), its size record and flag map. The item holds the one share of the block until it
// is freed, its pointers into the block none: a line that goes from its input to its output whole
// costs no count on the way. Whatever takes a part of it away (a view, taken contents, a shared
// part) takes a share too, so a map taken by another item outlives the item it was made for. The
// item comes first, right after the shared pointer's counts, and the room of the map's entries
// last: what freeing a line reads is the front of its block, in one run of cache lines (the
// entries' only where the map was made).
struct LineBlock {
  template <class... Args>
  explicit LineBlock(Args&&... args) : data(std::forward<Args>(args)...) {}
  std::shared_ptr<void> item_hold;
  alignas(header_internal::kItemHeader) unsigned char item[header_internal::kItemHeader +
                                                           sizeof(LogItem)];
  LineDataBlock data;
};

// A log item that took another's contents (TakeContentsApart) and its own size record, in one
// allocation; the item holds the block's one share until it is freed, as a fresh line's does.
struct ApartBlock {
  ApartBlock() {}  // the item's bytes left as they are until it is made in them
  std::shared_ptr<void> item_hold;
  alignas(header_internal::kItemHeader) unsigned char item[header_internal::kItemHeader +
                                                           sizeof(LogItem)];
  DataSize size;
};

}  // namespace

namespace header_internal {

void* NewOnHeap(size_t size) {
  auto* p = static_cast<unsigned char*>(::operator new(kItemHeader + size));
  *reinterpret_cast<std::shared_ptr<void>**>(p) = nullptr;
  return p + kItemHeader;
}

void* PlaceInBlock(void* where, std::shared_ptr<void>* hold) noexcept {
  auto* p = static_cast<unsigned char*>(where);
  *reinterpret_cast<std::shared_ptr<void>**>(p) = hold;
  return p + kItemHeader;
}

void Free(void* item) noexcept {
  unsigned char* p = static_cast<unsigned char*>(item) - kItemHeader;
  std::shared_ptr<void>* hold = *reinterpret_cast<std::shared_ptr<void>**>(p);
  if (hold == nullptr) {
    ::operator delete(p);
    return;
  }
  // the item's share of its block, given up last: the block may go with it
  std::shared_ptr<void> last = std::move(*hold);
}

}  // namespace header_internal

// Kept out of line, so that the compiler pairs the item's delete with this and not with the
// global allocation inside.
[[gnu::noinline]] void* LogItem::operator new(size_t size) {
  return header_internal::NewOnHeap(size);
}

void* LogItem::operator new(size_t, std::shared_ptr<void>* hold, void* where) noexcept {
  return header_internal::PlaceInBlock(where, hold);
}

void LogItem::operator delete(void* p) noexcept { header_internal::Free(p); }

void LogItem::operator delete(void*, std::shared_ptr<void>*, void*) noexcept {}

namespace {

template <class SourceMap, class Line>
std::unique_ptr<LogItem> MakeLineItem(SourceMap&& source_map, Line&& line, int64_t millis) {
  static const item::DataType kLogType{std::string(type::kLog)};
  static const Value kLogTypeValue(type::kLog);
  // The values only: the data map is made of them when something asks for it.
  auto block =
      std::make_shared<LineBlock>(std::forward<SourceMap>(source_map), std::forward<Line>(line),
                                  Value::Int64(millis), kLogTypeValue);
  LineBlock* b = block.get();
  auto* item = new (&b->item_hold, b->item) LogItem(Schema::kFQ, kLogType, &b->data, &b->item_hold);
  b->item_hold = std::move(block);  // the block keeps itself until the item gives it up
  return std::unique_ptr<LogItem>(item);
}

}  // namespace

std::unique_ptr<LogItem> NewLineItem(Value source_map, Value line, int64_t millis) {
  return MakeLineItem(std::move(source_map), std::move(line), millis);
}

std::unique_ptr<LogItem> NewLineItemTaking(const Value& source_map, Value& line, int64_t millis) {
  return MakeLineItem(source_map, std::move(line), millis);
}

void PrefetchItem(const Item* item) {
  // A fresh line's item lies after the shared pointer's counts and the block's share, and its
  // values and data map after it, the room of the map's entries last. Asked for: the block up to
  // the entries of a line's usual map (its four keys), in the order freeing reads it. For any
  // other item this also prefetches bytes before and after it, never read.
  constexpr size_t kLine = 64;
  constexpr size_t kCounts = 2 * sizeof(void*);
  constexpr size_t kItemAt = sizeof(std::shared_ptr<void>);  // a multiple of the header
  constexpr size_t kBefore = kCounts + kItemAt + header_internal::kItemHeader;
  constexpr size_t kDataAt = sizeof(LineBlock) - sizeof(LineDataBlock);
  constexpr size_t kEntry = sizeof(ValueMap::value_type);
  constexpr size_t kEntriesAt = sizeof(LineDataBlock) - kLineRoom * kEntry;
  static_assert(kItemAt % header_internal::kItemHeader == 0 &&
                kDataAt >= kItemAt + header_internal::kItemHeader + sizeof(LogItem));
  constexpr size_t kUsed = kCounts + kDataAt + kEntriesAt + 4 * kEntry;
  constexpr size_t kLines = (kUsed + kLine - 1) / kLine;
  const auto at = reinterpret_cast<uintptr_t>(item);
  if (at < kBefore) return;
  const uintptr_t from = (at - kBefore) & ~uintptr_t{kLine - 1};
  // A fixed count, unrolled: one instruction a line.
#pragma GCC unroll 16
  for (size_t i = 0; i < kLines; ++i) {
    __builtin_prefetch(reinterpret_cast<const void*>(from + i * kLine), 1);
  }
}

std::unique_ptr<Item> LogItem::Remake(ItemParts parts) {
  return std::make_unique<LogItem>(schema_, std::move(parts));
}

std::unique_ptr<Item> LogItem::TakeContentsApart() {
  // A kind derived from the log item remakes itself.
  if (typeid(*this) != typeid(LogItem)) return BaseItem::TakeContentsApart();
  const DataSize& size = SettledSize();  // Size(), complete as for a copy
  auto block = std::make_shared<ApartBlock>();
  ApartBlock* b = block.get();
  b->size.CopyFrom(size);
  auto* item = new (&b->item_hold, b->item) LogItem(*this, &b->size, &b->item_hold);
  b->item_hold = std::move(block);  // the block keeps itself until the item gives it up
  // Complete as the record it copies is: the raw size known.
  if (b->size.IsRawSet()) item->SettleSize(&b->size);
  return std::unique_ptr<Item>(item);
}

DataSize& LogItem::Size() {
  if (DataSize* line = MakeLineSize()) [[likely]] {
    SettleSize(line);
    return *line;
  }
  DataSize& size = EnsureSize();
  if (!size.IsRawSet()) {
    if (auto raw = GetRaw()) size.SetRaw(fq::Size(static_cast<int64_t>(raw->size())));
  }
  // Complete once the raw size is known; until then every call looks for "_raw" again.
  if (size.IsRawSet()) SettleSize(&size);
  return size;
}

void LogItem::UpdateRaw(std::string_view bytes) { ReplaceRaw(bytes, /*share=*/false); }

template <class Write>
[[gnu::always_inline]] inline bool LogItem::RewriteInPlace(size_t size, Write&& write) {
  // A fresh line's value is rewritten where it is, without making the data map; a made map's
  // entry is the item's own, written through the map's read access as FindRawToWrite does.
  Value* old = const_cast<Value*>(FindRaw());
  if (old == nullptr) return false;
  char* to = old->BytesToRewrite(size);
  if (to == nullptr) return false;
  // Counted before the line changes, as UpdateRaw counts it; a settled record (the item's own,
  // read in place) without the call.
  auto& record = const_cast<DataSize&>(SettledSize());
  write(to);
  const int64_t delta = static_cast<int64_t>(size) - static_cast<int64_t>(old->KeepRewritten(size));
  record.AddOwn(fq::Size(delta));
  return true;
}

void LogItem::UpdateRawWithin(std::string_view part) {
  // The usual line, which the item holds alone, takes the part in its buffer where a rewrite of
  // the line writes (without a data map made for it).
  if (RewriteInPlace(part.size(),
                     [part](char* to) { std::memmove(to, part.data(), part.size()); })) {
    return;
  }
  ReplaceRaw(part, /*share=*/true);
}

void LogItem::ReplaceRaw(std::string_view bytes, bool share) {
  // Size(), read in place once complete (the record is the item's own either way).
  DataSize& size = const_cast<DataSize&>(SettledSize());
  Value* old = FindRawToWrite();  // the map made first where it is still to be made
  if (!data_) data_ = std::make_shared<ValueMap>();
  const bool had_key = old != nullptr;
  const int64_t old_len =
      static_cast<int64_t>(BytesOf(old).value_or(std::string_view()).size());
  if (old != nullptr) {
    // A line the item holds alone takes new bytes no longer than it in its own buffer (a part
    // of it moved to its start); any other shares the part or copies the bytes.
    if (!old->OverwriteBytes(bytes)) {
      *old = share ? Value::BytesIn(*old, bytes) : Value::Bytes(bytes);
    }
  } else {
    data_->Set(key::kRaw, Value::Bytes(bytes));
  }
  const int64_t delta = static_cast<int64_t>(bytes.size()) - old_len;
  size.AddRaw(fq::Size(delta));
  // A new key also counts its name, as Set would.
  size.AddFull(fq::Size(delta + (had_key ? 0 : static_cast<int64_t>(key::kRaw.size()))));
}

bool LogItem::RewriteRawBy(size_t size, void (*rewrite)(char* to, void* arg), void* arg) {
  return RewriteInPlace(size, [rewrite, arg](char* to) { rewrite(to, arg); });
}

const TextMap* LogItem::GetInternalFieldsMap() const {
  const Value* v = Find(key::kFields);
  return v == nullptr ? nullptr : v->AsTextMap();
}

std::optional<std::string_view> LogItem::GetInternalFieldsValue(std::string_view field) const {
  const TextMap* m = GetInternalFieldsMap();
  if (m == nullptr) return std::nullopt;
  const std::string* v = m->Find(field);
  if (v == nullptr) return std::nullopt;
  return std::string_view(*v);
}

void LogItem::UpdateInternalFieldsValue(std::string_view field, std::string_view value) {
  MakeData();
  if (!data_) data_ = std::make_shared<ValueMap>();
  Value& v = (*data_)[key::kFields];  // made empty when absent
  if (!v.IsTextMap()) v = Value(TextMap());
  v.MutableTextMap()->Set(field, std::string(value));
}

std::optional<std::string_view> LogItem::GetLogLevelKey() const {
  return OptionalText(Find(key::kLogLevelKey));
}

void LogItem::UpdateLogLevelKey(std::string_view k) {
  MakeData();
  if (!data_) data_ = std::make_shared<ValueMap>();
  data_->Set(key::kLogLevelKey, Value(k));
}

const Value* LogItem::GetParsed() const {
  const Value* v = Find(key::kParsed);
  if (v == nullptr) return nullptr;
  const auto* parsed = v->AsObjectOf<ParsedJson>();
  return parsed == nullptr ? nullptr : &parsed->value();
}

const Value* LogItem::Parse(runtime::Logger* logger) {
  if (const Value* parsed = GetParsed()) return parsed;
  auto raw = GetRaw();
  if (!raw) return nullptr;
  auto value = codec::ParseJson(*raw);
  if (!value) {
    runtime::Logger& log = logger != nullptr ? *logger : runtime::DefaultInstance();
    if (log.TraceOn()) log.Trace("Failed to parse %s, err: %v", *raw, value.error());
    return nullptr;
  }
  MakeData();
  data_->Set(key::kParsed, Value::MakeObject<ParsedJson>(std::move(*value)));
  return GetParsed();
}

void LogItem::UpdateParsed(Value parsed) {
  std::string raw;
  if (auto text = parsed.AsText()) {
    raw = *text;
  } else if (auto json = codec::ToJson(parsed)) {
    raw = std::move(*json);
  }
  MakeData();
  if (!data_) data_ = std::make_shared<ValueMap>();
  data_->Set(key::kParsed, Value::MakeObject<ParsedJson>(std::move(parsed)));
  UpdateRaw(raw);
}

std::unique_ptr<Item> FqacItem::Remake(ItemParts parts) {
  return std::make_unique<FqacItem>(schema_, std::move(parts));
}
std::optional<int64_t> FqacItem::GetFqacID() const { return IntOf(Find(key::kFqacID)); }
std::optional<std::string_view> FqacItem::GetName() const { return OptionalText(Find(key::kName)); }
std::optional<std::string_view> FqacItem::GetStatType() const {
  const Value* v = Find(key::kStatType);
  if (v == nullptr) return std::nullopt;
  return v->AsTagged(TextTag::kStatType);
}

// ---- metric ------------------------------------------------------------------------------

std::unique_ptr<Item> MetricItem::Remake(ItemParts parts) {
  return std::make_unique<MetricItem>(schema_, std::move(parts));
}
std::optional<std::string_view> MetricItem::GetName() const {
  return OptionalText(Find(key::kName));
}
std::optional<double> MetricItem::GetValue() const { return FloatOf(Find(key::kValue)); }
void MetricItem::SetValue(double v) {
  MakeData();
  if (data_) data_->Set(key::kValue, Value(v));
}
std::optional<std::string_view> MetricItem::GetStatType() const {
  const Value* v = Find(key::kStatType);
  if (v == nullptr) return std::nullopt;
  return v->AsTagged(TextTag::kStatType);
}
void MetricItem::SetStatType(std::string_view stat_type) {
  MakeData();
  if (data_) data_->Set(key::kStatType, Value::StatType(stat_type));
}
std::optional<std::string_view> MetricItem::GetMetricCategory() const {
  return OptionalText(Find(key::kMetricCategory));
}
void MetricItem::SetMetricCategory(std::string_view category) {
  MakeData();
  if (data_) data_->Set(key::kMetricCategory, Value(category));
}

// ---- alert -------------------------------------------------------------------------------

std::unique_ptr<Item> AlertItem::Remake(ItemParts parts) {
  return std::make_unique<AlertItem>(schema_, std::move(parts));
}
std::optional<int64_t> AlertItem::GetFqacID() const { return IntOf(Find(key::kFqacID)); }
const ValueMap* AlertItem::GetInternalAlertMap() const { return MapOf(Find(key::kAlert)); }
std::string_view AlertItem::GetAlertTitle() const {
  return OptionalText(FindIn(GetInternalAlertMap(), "title")).value_or(std::string_view());
}
std::string_view AlertItem::GetMetricName() const {
  return OptionalText(FindIn(GetInternalAlertMap(), "name")).value_or(std::string_view());
}

// ---- Kubernetes events -------------------------------------------------------------------

std::unique_ptr<Item> K8sEventItem::Remake(ItemParts parts) {
  return std::make_unique<K8sEventItem>(schema_, std::move(parts));
}
const K8sEventRecord* K8sEventItem::GetEventObject() const {
  const Value* v = Find(key::kObject);
  return v == nullptr ? nullptr : v->AsObjectOf<K8sEventRecord>();
}
DataSize& K8sEventItem::Size() {
  DataSize& size = EnsureSize();
  if (!size.IsRawSet()) {
    if (const K8sEventRecord* event = GetEventObject()) size.SetRaw(fq::Size(event->EventSize()));
  }
  return size;
}

// ---- health, heartbeat -------------------------------------------------------------------

std::unique_ptr<Item> HealthItem::Remake(ItemParts parts) {
  return std::make_unique<HealthItem>(schema_, std::move(parts));
}
const ValueMap* HealthItem::GetInternalHealthMap() const { return MapOf(Find(key::kHealth)); }

std::unique_ptr<Item> HeartbeatItem::Remake(ItemParts parts) {
  return std::make_unique<HeartbeatItem>(schema_, std::move(parts));
}

// ---- archive -----------------------------------------------------------------------------

std::unique_ptr<Item> ArchiveItem::Remake(ItemParts parts) {
  return std::make_unique<ArchiveItem>(schema_, std::move(parts));
}
DataSize& ArchiveItem::Size() {
  DataSize& size = EnsureSize();
  if (!size.IsRawSet()) {
    if (GetBytes() || GetFile()) size.SetRaw(fq::Size(ArchiveBytes()));
  }
  return size;
}
const ValueMap* ArchiveItem::GetInternalArchiveMap() const { return MapOf(Find(key::kArchive)); }
std::optional<std::string_view> ArchiveItem::GetBytes() const {
  return BytesOf(FindIn(GetInternalArchiveMap(), "bytes"));
}
std::optional<std::string_view> ArchiveItem::GetFile() const {
  return OptionalText(FindIn(GetInternalArchiveMap(), "file"));
}
std::optional<int64_t> ArchiveItem::GetFileSize() const {
  return IntOf(FindIn(GetInternalArchiveMap(), "file_size"));
}
int64_t ArchiveItem::ArchiveBytes() const {
  if (auto bytes = GetBytes()) return static_cast<int64_t>(bytes->size());
  return GetFileSize().value_or(0);
}
std::optional<std::string_view> ArchiveItem::GetMetadata() const {
  return BytesOf(FindIn(GetInternalArchiveMap(), "metadata"));
}
std::optional<std::string_view> ArchiveItem::GetPathPrefix() const {
  return OptionalText(FindIn(GetInternalArchiveMap(), "path_prefix"));
}
std::optional<int64_t> ArchiveItem::GetLineCount() const {
  return IntOf(FindIn(GetInternalArchiveMap(), "line_count"));
}

// ---- pattern samples ---------------------------------------------------------------------

std::unique_ptr<Item> ClusterPatternSamplesItem::Remake(ItemParts parts) {
  return std::make_unique<ClusterPatternSamplesItem>(schema_, std::move(parts));
}
DataSize& ClusterPatternSamplesItem::Size() {
  DataSize& size = EnsureSize();
  if (!size.IsRawSet()) {
    if (auto p = GetPattern()) size.SetRaw(fq::Size(static_cast<int64_t>(p->size())));
    if (auto s = GetSample()) size.AddRaw(fq::Size(static_cast<int64_t>(s->size())));
    if (const TextList* more = GetAdditionalSamples()) {
      size.AddRaw(fq::Size(CalculateArraySize(more)));
    }
  }
  return size;
}
std::optional<std::string_view> ClusterPatternSamplesItem::GetPattern() const {
  return OptionalText(Find(key::kPattern));
}
std::optional<std::string_view> ClusterPatternSamplesItem::GetSample() const {
  return OptionalText(Find(key::kSample));
}
const TextList* ClusterPatternSamplesItem::GetAdditionalSamples() const {
  const Value* v = Find(key::kAdditionalSamples);
  return v == nullptr ? nullptr : v->AsTextList();
}
std::optional<int64_t> ClusterPatternSamplesItem::GetPatternCount() const {
  return IntOf(Find(key::kPatternCount));
}
std::optional<double> ClusterPatternSamplesItem::GetSentimentScore() const {
  return FloatOf(Find(key::kSentimentScore));
}

// ---- OTLP --------------------------------------------------------------------------------

std::string_view OTLPDataType(OTLPKind kind) {
  switch (kind) {
    case OTLPKind::kLogs:
      return type::kOTLPLog;
    case OTLPKind::kMetrics:
      return type::kOTLPMetric;
    case OTLPKind::kTraces:
      return type::kOTLPTrace;
  }
  return type::kOTLPLog;
}

std::unique_ptr<Item> OTLPItem::Remake(ItemParts parts) {
  return std::make_unique<OTLPItem>(kind_, std::move(parts));
}

const OTLPRecord* OTLPItem::GetRecord() const {
  const Value* v = Find(key::kObject);
  if (v == nullptr) return nullptr;
  const auto* record = v->AsObjectOf<OTLPRecord>();
  return record != nullptr && record->Kind() == kind_ ? record : nullptr;
}

DataSize& OTLPItem::Size() {
  DataSize& size = EnsureSize();
  if (!size.IsRawSet()) {
    if (const OTLPRecord* record = GetRecord()) size.SetRaw(fq::Size(record->EstimatedSize()));
  }
  return size;
}

}  // namespace fq::item
