// Items of a schema: the DefaultItem contract and its two implementations, DefaultFQItem (the
// source map flat under "_fq") and DefaultOTELItem (a nested resource map under "resources",
// fields under "attributes", the line under "body").
//
// Texts returned as string_view point into the item's data and stay valid until the item
// changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/item/item.h"
#include "fq/item/objects.h"
#include "fq/item/source_map.h"

namespace fq::codec {
class JsonWriter;
}

namespace fq::item {

enum class Schema : uint8_t { kFQ, kOtel };

class DefaultItem : public Item {
 public:
  virtual TextMap GetAllButKnownSourceTags() const = 0;
  // "__attributes_metadata" when it holds the attribute kinds; nullptr otherwise.
  virtual const TagMetadataMap* GetAttributesMetadata() const = 0;
  virtual std::optional<model::TagMetadata> GetAttributesMetadataValue(
      std::string_view attribute) const = 0;
  virtual std::string_view GetConfigID() const = 0;
  virtual CustomSourceTags GetCustomSourceAttributes() const = 0;
  // The source map (fq) or resource map (otel); nullptr when absent or not a map of any value.
  virtual const ValueMap* GetFqMap() const = 0;
  virtual std::string_view GetGroupName() const = 0;
  virtual std::string_view GetHost() const = 0;
  virtual std::string_view GetIP() const = 0;
  virtual std::string_view GetLogicalSource() const = 0;
  virtual std::string_view GetOrgID() const = 0;
  virtual ValueMap GetOtherInternalValues() const = 0;
  virtual const TextMap* GetParentSourceInformation() const = 0;
  virtual std::string_view GetShortSourceName() const = 0;
  virtual ValueMap GetSourceAttributes() const = 0;
  virtual std::string_view GetSourceName() const = 0;
  virtual std::string_view GetSourceType() const = 0;
  virtual std::string_view GetTag() const = 0;
  virtual int64_t GetTimestamp() const = 0;
  virtual ValueMap GetUserAttributes() const = 0;
  virtual Result<std::string> MarshalJSON() = 0;
  virtual void Remove(std::string_view key) = 0;
  virtual void RemoveFqMapField(std::string_view key) = 0;
  virtual void Set(std::string_view key, Value value) = 0;
  virtual void SetFqMap(ValueMap fq_map) = 0;
  virtual void SetFqMapField(std::string_view key, Value value) = 0;
  virtual void SetTimestamp(int64_t millis) = 0;
  virtual Result<void> UnmarshalJSON(std::string_view json) = 0;
  virtual void UpdateAttributesMetadataValue(std::string_view attribute,
                                             model::TagMetadata metadata) = 0;
};

// A fresh line's four values ("_fq", "_raw", "_timestamp", "_type"), held apart until the
// item's data map is first asked for: the line is read, sized, written and freed without one.
struct LineParts {
  Value fq;
  Value raw;
  Value timestamp;
  Value type;
};

// A metric item's own values over its series' entries (metric_parts.h).
struct MetricParts;

// The parts an item lives on; views share them.
struct ItemParts {
  item::DataType type;
  std::shared_ptr<DataSize> size;          // null until first use
  std::shared_ptr<ValueMap> data;          // null: no data map
  std::shared_ptr<concurrent::Map> flags;  // null until first use
  // Where the flag map is made at first use instead of on the heap: a map in the same block
  // as `data`, which keeps it alive. Only with null `flags`.
  concurrent::Map* flags_slot = nullptr;
  // A line's values that `data` (still empty, in the same block) is made of at first use.
  LineParts* line = nullptr;
  // A metric item's values that `data` (still empty, in the same block) is made of at first use.
  MetricParts* metric = nullptr;
};

// One block holds a new item's data map, its size record and its flag map (which makes no
// allocation of its own until a flag is written).
struct ItemBlock {
  ItemBlock() = default;
  // The data map's entries take their storage in `room` while they fit.
  explicit ItemBlock(value_internal::EntryRoom* room) : data(room) {}
  ValueMap data;
  DataSize size;
  concurrent::Map flags;
};

// Entries a line's data map has room for in its block: its four and the three that processors
// commonly add (the log-level detector's level, level key and fields, or a level and a parsed
// value).
inline constexpr size_t kLineRoom = 7;

// The block of a line's data: its values until the map is made, the map (with room for its
// entries), the size record and the flag map. The room comes last: a line freed without a map
// never reads it.
struct LineDataBlock {
  LineDataBlock() : room{entries, sizeof(entries), false}, parts(&room) {}
  // A fresh line's: its values made in their places (the source map and the line copied or
  // moved straight from the caller's).
  template <class Fq, class Raw>
  LineDataBlock(Fq&& fq, Raw&& raw, Value timestamp, Value type)
      : room{entries, sizeof(entries), false},
        parts(&room),
        line{std::forward<Fq>(fq), std::forward<Raw>(raw), std::move(timestamp), std::move(type)} {}
  LineDataBlock(const LineDataBlock&) = delete;
  LineDataBlock& operator=(const LineDataBlock&) = delete;
  value_internal::EntryRoom room;
  ItemBlock parts;
  LineParts line;
  alignas(ValueMap::value_type) unsigned char entries[kLineRoom * sizeof(ValueMap::value_type)];
};

// The one implementation of DefaultItem; the schema decides where the source lives. Typed
// items derive from it and add their own keys.
class BaseItem : public DefaultItem {
 public:
  BaseItem(Schema schema, ItemParts parts);
  // A new item over a new data map (one allocation holds the map and the size record).
  BaseItem(Schema schema, item::DataType type, ValueMap data);
  // A new item over a block that already holds its data map (`block` may be an alias into a
  // larger block).
  BaseItem(Schema schema, item::DataType type, std::shared_ptr<ItemBlock> block);
  // A fresh line's item in its block, whose share `*hold` the item's owner gives up after the
  // item is gone: the data map is made from `block->line` at first use. The item's own pointers
  // into the block count no shares of it until one is handed out.
  BaseItem(Schema schema, const item::DataType& type, LineDataBlock* block,
           const std::shared_ptr<void>* hold);
  // A series' metric item over its block: the (empty) data map is made from `metric`, which
  // lives in the same block, at first use.
  BaseItem(Schema schema, item::DataType type, std::shared_ptr<ItemBlock> block,
           MetricParts* metric);
  // An item of `from`'s schema and data type over the contents `from` gives up, as
  // TakeContentsApart takes them, that counts its size on `size`: a record in the item's own
  // block, whose share `*hold` the item's owner gives up after the item is gone, and which counts
  // no share of it until it is handed out. `from` keeps its size record (a fresh line's takes
  // its share of the line's block when handed out, as before).
  BaseItem(BaseItem& from, DataSize* size, const std::shared_ptr<void>* hold);

  Schema GetSchema() const { return schema_; }

  // Item
  const item::DataType& DataType() const final { return type_; }
  std::unique_ptr<Item> DeepCopy() final;
  std::unique_ptr<Item> TakeContents() final;
  std::unique_ptr<Item> TakeContentsApart() override;
  // A new item of this one's kind over `parts` (what DeepCopy and TakeContents make).
  virtual std::unique_ptr<Item> Remake(ItemParts parts);
  ValueMap* GetData() final {
    MakeData();
    return data_.get();
  }
  using Item::GetData;
  bool HasData() const final { return data_ != nullptr; }
  BaseItem* Base() final { return this; }
  void SetDataType(item::DataType type) override;
  const std::shared_ptr<concurrent::Map>& SharedFlags() final;
  // The block's own flag map counts once written: SetFlag writes it in place (FlagsToWrite).
  const concurrent::Map* FlagsIfAny() const final {
    if (flags_ != nullptr) return flags_.get();
    return flags_slot_ != nullptr && flags_slot_->Written() ? flags_slot_ : nullptr;
  }
  concurrent::Map& FlagsToWrite() final {
    if (flags_ != nullptr) return *flags_;
    if (flags_slot_ != nullptr) return *flags_slot_;
    return *SharedFlags();
  }
  std::shared_ptr<DataSize> SharedSize() final;
  std::shared_ptr<ValueMap> SharedData() final {
    MakeData();
    CountShares();
    return data_;
  }
  // The record made from the data map, complete once made.
  DataSize& Size() override {
    DataSize& size = EnsureSize();
    SettleSize(&size);
    return size;
  }

  // DefaultItem
  TextMap GetAllButKnownSourceTags() const final;
  const TagMetadataMap* GetAttributesMetadata() const final;
  std::optional<model::TagMetadata> GetAttributesMetadataValue(
      std::string_view attribute) const final;
  std::string_view GetConfigID() const final;
  CustomSourceTags GetCustomSourceAttributes() const final;
  const ValueMap* GetFqMap() const final;
  std::string_view GetGroupName() const final;
  std::string_view GetHost() const final;
  std::string_view GetIP() const final;
  std::string_view GetLogicalSource() const final;
  std::string_view GetOrgID() const final;
  ValueMap GetOtherInternalValues() const final;
  const TextMap* GetParentSourceInformation() const final;
  std::string_view GetShortSourceName() const final;
  ValueMap GetSourceAttributes() const final;
  std::string_view GetSourceName() const final;
  std::string_view GetSourceType() const final;
  std::string_view GetTag() const final;
  int64_t GetTimestamp() const final;
  ValueMap GetUserAttributes() const final;
  Result<std::string> MarshalJSON() override;
  void Remove(std::string_view key) final;
  void RemoveFqMapField(std::string_view key) final;
  void Set(std::string_view key, Value value) final;
  void SetFqMap(ValueMap fq_map) final;
  // SetFqMap for a source map held in a value, whose storage the item then shares
  // (copy-on-write); a value that holds no map changes nothing.
  void SetSharedFqMap(Value fq_map);
  void SetFqMapField(std::string_view key, Value value) final;
  void SetTimestamp(int64_t millis) final;
  Result<void> UnmarshalJSON(std::string_view json) final;
  void UpdateAttributesMetadataValue(std::string_view attribute, model::TagMetadata metadata) final;

  // The encoded form that travels between agents: data type, data map, raw size, full size,
  // flags. Decoding keeps what it read before an error.
  Result<std::string> GobEncode();
  Result<void> GobDecode(std::string_view bytes);

  // Otel schema: replaces the size record by a freshly counted one.
  void SetSize();
  // Otel schema: "resources" -> "source", and "attributes".
  const ValueMap* GetSourceMap() const;
  const ValueMap* GetAttributes() const;

  // The value under a key of the data map; nullptr when absent or there is no data map.
  const Value* Find(std::string_view key) const;
  // Find("_fq"), read in place while the item holds a fresh line's values.
  const Value* FindFq() const { return line_ != nullptr ? &line_->fq : Find(key::kFq); }
  // Find(key::kRaw): the line's own value while the data map is not made, else the map's
  // entry where "_raw" was last found, before any walk of the map.
  [[gnu::always_inline]] const Value* FindRaw() const {
    if (line_ != nullptr) return &line_->raw;
    if (data_ != nullptr && raw_at_ < data_->size()) {
      const auto& e = data_->begin()[raw_at_];
      if (SameShortText(e.first, key::kRaw)) return &e.second;
    }
    return Find(key::kRaw);
  }
  // The item's JSON form (MarshalJSON's bytes) written to `w`.
  void WriteJson(codec::JsonWriter& w) const;
  // Whether the data map is still to be made from a fresh line's values (nothing asked for it).
  bool HoldsLineParts() const { return line_ != nullptr; }
  // Makes a fresh line's data map by `fill(LineParts& values, ValueMap& map)`, for a caller
  // that adds entries of its own: `fill` moves the four values into the empty map under their
  // keys, with its entries among them, all in key order, before anything else reads the item,
  // and returns where "_raw" stands in the map (taken as where it was last found).
  // False, and `fill` not called, when the map is made already.
  template <class F>
  bool MakeLineDataWith(F&& fill) {
    if (line_ == nullptr) return false;
    LineParts& l = *line_;
    line_ = nullptr;
    raw_at_ = static_cast<uint32_t>(fill(l, *data_));
    return true;
  }

 protected:
  // The parts of a deep copy, by the copy rule: own fields shared, the rest copied.
  ItemParts CopyParts();
  // The item's own parts, taken out: the item keeps its data type and a share of its size
  // record.
  ItemParts TakeParts();
  // The parts of a view of this item with data type `type`.
  ItemParts ViewParts(item::DataType type);
  // Makes the size record from the data map when absent.
  DataSize& EnsureSize() { return size_ ? *size_ : MakeSize(); }
  // The key the source lives under: "_fq" or "resources".
  std::string_view FqKey() const { return schema_ == Schema::kFQ ? key::kFq : key::kResources; }
  std::string_view FqText(std::string_view k) const;
  std::string_view ResourceText(std::initializer_list<std::string_view> path) const;
  DataSize& MakeSize();
  // A fresh line's size record, made in its block's slot at a log item's first Size with both
  // sizes at once (the line's bytes' length the raw size), as MakeSize and the log item's raw
  // size would make it; nullptr, and nothing made, unless the item still holds a fresh line's
  // values, the line as bytes, and no record.
  DataSize* MakeLineSize();
  // Makes the data map of a fresh line from its values, before anything reads or changes it.
  void MakeData() {
    if (line_ != nullptr) [[unlikely]] MakeLineData();
    if (metric_ != nullptr) [[unlikely]] MakeMetricData();
  }
  // The data map for reading, made first where it is still a line's values.
  const ValueMap* ReadData() const {
    const_cast<BaseItem*>(this)->MakeData();
    return data_.get();
  }
  void MakeLineData();
  void MakeMetricData();
  // Before a pointer of the item's own leaves it (a view, taken contents, a shared part): the
  // pointers into a fresh line's block take shares of it, as any other item's hold them.
  void CountShares() {
    if (block_hold_ != nullptr) [[unlikely]] CountBlockShares();
  }
  void CountBlockShares();
  // Sets raw_at_ to where "_raw" lies in the data map, when it is there.
  void NoteRawAt();
  // The data map's "_raw" for writing (FindRaw once the map is made).
  Value* FindRawToWrite();

  item::DataType type_;
  std::shared_ptr<DataSize> size_;
  std::shared_ptr<ValueMap> data_;
  std::shared_ptr<concurrent::Map> flags_;
  // The unused record slot of the block that holds data_, until the size is first computed.
  DataSize* size_slot_ = nullptr;
  // The flag map of the block that holds data_, until a flag map is first asked for; SetFlag
  // writes it in place meanwhile.
  concurrent::Map* flags_slot_ = nullptr;
  // A fresh line's values, while the (empty) data map is not made from them yet.
  LineParts* line_ = nullptr;
  // A metric item's values, while the (empty) data map is not made from them yet.
  MetricParts* metric_ = nullptr;
  // A fresh line's share of its block, which outlives the item: while set, data_ (and size_ and
  // flags_ where they lie in the block) point into the block without a share of their own.
  const std::shared_ptr<void>* block_hold_ = nullptr;
  Schema schema_;
  // Where "_raw" was last found in the data map: a line's readers and writers look there
  // first, so that a read of the line walks no keys. Checked at every use, never trusted.
  uint32_t raw_at_ = 0;
};

class DefaultFQItem final : public BaseItem {
 public:
  explicit DefaultFQItem(ItemParts parts) : BaseItem(Schema::kFQ, std::move(parts)) {}
};

class DefaultOTELItem final : public BaseItem {
 public:
  explicit DefaultOTELItem(ItemParts parts) : BaseItem(Schema::kOtel, std::move(parts)) {}
};

// The item JSON writer: top-level keys ranked "_timestamp", "_type", "_raw", user attributes,
// "_fq", other own fields ("__type" among them); "__" keys left out (and inside "_fq").
Result<std::string> MarshalStringToAnyMap(const ValueMap* map, bool top_level);
void WriteItemJson(codec::JsonWriter& w, const ValueMap* map, bool top_level);
// An item's top-level JSON form, read from its parts where its data map is not made yet.
inline void WriteItemJsonOf(codec::JsonWriter& w, const Item& item) {
  if (const BaseItem* base = const_cast<Item&>(item).Base()) return base->WriteJson(w);
  WriteItemJson(w, item.GetData(), true);
}
// The same by the general walk over every entry, which WriteItemJson skips for a line's usual
// four keys; both write the same bytes (the tests compare them).
void WriteItemJsonWalk(codec::JsonWriter& w, const ValueMap* map, bool top_level);

// The copy rule of one value: maps, lists and bytes get storage of their own.
Value CopyAny(const Value& v);
// Whether a deep copy keeps `v` under key `k` as it is.
bool CopiesAsIs(std::string_view k, const Value& v);

// "expected %q as item type, obtained %q" and its two-name forms.
Error ViewError(std::string_view expected, std::string_view obtained);
Error ViewError2(std::string_view a, std::string_view b, std::string_view obtained);
Error ViewErrorList(std::string_view a, std::string_view b, std::string_view obtained);

}  // namespace fq::item
