// The item contracts: what flows on the graph's links.
//
//   auto log = factory.CreateLogItem(source_map, Value::Bytes(line), std::move(fields));
//   log->SetFlag(item::kFlagIsShared, Value(true));
//   std::unique_ptr<item::Item> copy = log->DeepCopy();   // a link that keeps its own copy
//
// Ownership: an item is owned by one task at a time and moves from node to node as a
// std::unique_ptr<Item>; nothing on the way counts references. A node lends the items it
// hands on for the length of the call; one it gives up (GiveUp) a buffer may keep as it is. A view
// (NewLogItem and the other typed views) shares the viewed item's data map, size record and flag
// map, so a view and the item it views belong to the same task. Values inside the data map share
// their storage copy-on-write (the source map under "_fq", texts, lists, maps): a copy reads them
// without copying and a writer gets its own storage first, so no item ever sees another's writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/maps.h"
#include "fq/base/value.h"
#include "fq/model/completion.h"

namespace fq::item {

// An item's kind.
struct DataType {
  std::string Name;
  friend bool operator==(const DataType&, const DataType&) = default;
};

// Data type names of the item model.
namespace type {
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kFqac = "fqac";
inline constexpr std::string_view kMetric = "metric";
inline constexpr std::string_view kSignal = "signal";
inline constexpr std::string_view kHealth = "health";
inline constexpr std::string_view kDiagnostic = "diagnostic";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kK8sEvent = "k8s_event";
inline constexpr std::string_view kArchive = "archive";
inline constexpr std::string_view kClusterPatternAndSample = "cluster_pattern_and_sample";
inline constexpr std::string_view kClusterPattern = "cluster_pattern";
inline constexpr std::string_view kClusterSample = "cluster_sample";
inline constexpr std::string_view kOTLPLog = "otlp_log";
inline constexpr std::string_view kOTLPMetric = "otlp_metric";
inline constexpr std::string_view kOTLPTrace = "otlp_trace";
inline constexpr std::string_view kCustom = "custom";
}  // namespace type

// Keys of the data map. A key without a leading "_" is a user attribute, one with "__" an
// internal value left out of the JSON form, one with a single "_" one of the item's own fields.
namespace key {
inline constexpr std::string_view kType = "_type";
inline constexpr std::string_view kTimestamp = "_timestamp";
inline constexpr std::string_view kFq = "_fq";
inline constexpr std::string_view kRaw = "_raw";
inline constexpr std::string_view kParsed = "_parsed";
inline constexpr std::string_view kFields = "__fields";
inline constexpr std::string_view kObject = "__object";
inline constexpr std::string_view kAttributesMetadata = "__attributes_metadata";
inline constexpr std::string_view kLogLevelKey = "__log_level_key";
inline constexpr std::string_view kMetricCategory = "__metric_category";
inline constexpr std::string_view kName = "_name";
inline constexpr std::string_view kValue = "_value";
inline constexpr std::string_view kStatType = "_stat_type";
inline constexpr std::string_view kFqacID = "_fqac_id";
inline constexpr std::string_view kAlert = "_alert";
inline constexpr std::string_view kHealth = "_health";
inline constexpr std::string_view kArchive = "_archive";
inline constexpr std::string_view kPattern = "_pattern";
inline constexpr std::string_view kPatternCount = "_pattern_count";
inline constexpr std::string_view kSample = "_sample";
inline constexpr std::string_view kAdditionalSamples = "_additional_samples";
inline constexpr std::string_view kSentimentScore = "_sentiment_score";
// The otel schema's keys.
inline constexpr std::string_view kResources = "resources";
inline constexpr std::string_view kSchema = "__schema";
inline constexpr std::string_view kBody = "body";
inline constexpr std::string_view kAttributes = "attributes";
}  // namespace key

inline bool IsUserAttributeKey(std::string_view k) { return k.empty() || k[0] != '_'; }
inline bool IsInternalKey(std::string_view k) {
  return k.size() >= 2 && k[0] == '_' && k[1] == '_';
}

// Set by an input node on an item that more than one link receives.
inline constexpr std::string_view kFlagIsShared = concurrent::kSharedFlag;
// The attribute kind of the fields that came with a line.
inline constexpr std::string_view kTagTypeLogField = "log_field";

// An item's byte sizes: the raw payload as it arrived, and an estimate of what its data map
// holds. "Unset" is a state of its own, apart from 0. Every node reads the sizes of every item
// it meters, so reads take no lock: each value and its flag are atomics of their own.
class DataSize {
 public:
  DataSize() = default;
  DataSize(const DataSize&) = delete;
  DataSize& operator=(const DataSize&) = delete;

  fq::Size Raw() const { return fq::Size(RawBytes()); }
  fq::Size Full() const { return fq::Size(FullBytes()); }
  int64_t RawBytes() const { return raw_.load(std::memory_order_acquire); }
  int64_t FullBytes() const { return full_.load(std::memory_order_acquire); }
  bool IsRawSet() const { return raw_set_.load(std::memory_order_acquire); }
  bool IsFullSet() const { return full_set_.load(std::memory_order_acquire); }
  void SetRaw(fq::Size s);
  void SetFull(fq::Size s);
  // Adds to the value; an unset value counts as 0 and is set afterwards.
  void AddRaw(fq::Size delta);
  void AddFull(fq::Size delta);
  // AddRaw(delta) and AddFull(delta) by the record's one writer: the item that holds it, while
  // it changes its own line (which no one else may change meanwhile either). Readers may read
  // at any time; no other writer may add at once. No locked instruction.
  void AddOwn(fq::Size delta) {
    const int64_t d = delta.Bytes();
    raw_.store(raw_.load(std::memory_order_relaxed) + d, std::memory_order_release);
    raw_set_.store(true, std::memory_order_release);
    full_.store(full_.load(std::memory_order_relaxed) + d, std::memory_order_release);
    full_set_.store(true, std::memory_order_release);
  }
  // Adds each value that `other` has set; `other` must not change meanwhile.
  void Add(const DataSize& other);
  // A new record with the values that are set; unset values stay unset.
  std::shared_ptr<DataSize> Copy() const;
  // Copies the values of `other` into this record, which no one else holds yet.
  void CopyFrom(const DataSize& other);
  // "raw: %s, full: %s" in unit text, 0B for an unset value.
  std::string String() const;

 private:
  std::atomic<int64_t> raw_{0};
  std::atomic<int64_t> full_{0};
  std::atomic<bool> raw_set_{false};
  std::atomic<bool> full_set_{false};
};

// Size of one value by its kind (bool, int8, objects and untracked named kinds count 0).
inline int64_t CalculateSizeOfAny(const Value& v) { return v.SizeEstimate(); }
// Key lengths plus value sizes; 0 for an absent map.
int64_t CalculateMapSize(const ValueMap* m);
int64_t CalculateMapSize(const TextMap* m);
int64_t CalculateArraySize(const ValueList* l);
int64_t CalculateArraySize(const TextList* l);

class Item;
class BaseItem;
// A batch of owned items, as links and pushers pass them on.
using Items = std::vector<std::unique_ptr<Item>>;
// A batch of borrowed items, in order: what a node, link or destination is handed in one call.
using ItemSpan = std::span<Item* const>;

// Asks for the size record to be computed when the item is made instead of on first use.
struct CreateItemConfig {
  bool calculate_size = false;
};
using CreateItemOption = void (*)(CreateItemConfig&);
inline void WithCalculateSize(CreateItemConfig& c) { c.calculate_size = true; }

// What every item offers.
class Item {
 public:
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  virtual ~Item() = default;

  virtual const item::DataType& DataType() const = 0;
  // An independent copy; each item type says what it shares (copy-on-write values).
  virtual std::unique_ptr<Item> DeepCopy() = 0;
  // The flag's value when it holds a boolean, else false.
  bool GetBoolFlagVal(std::string_view name) const;
  // The flag's value when it holds text, else "".
  std::string GetStringFlagVal(std::string_view name) const;
  // The data map itself; nullptr when the item has none (a batch).
  virtual ValueMap* GetData() = 0;
  const ValueMap* GetData() const { return const_cast<Item*>(this)->GetData(); }
  // Whether GetData gives a map, without making it where an item makes it on first use.
  virtual bool HasData() const { return GetData() != nullptr; }
  // The flag map itself (made on first use).
  concurrent::Map& GetFlags() { return *SharedFlags(); }
  // The items this item stands for: itself, or a batch's members. Not owning.
  virtual std::vector<Item*> Items() { return {this}; }
  // Whether the item is a batch that stands for members (MultiItem).
  virtual bool IsBatch() const { return false; }
  // The schema item this one is or wraps (a decorator's); nullptr for other kinds. What a
  // dynamic_cast would find, for the code that asks for every line.
  virtual BaseItem* Base() { return nullptr; }
  virtual void SetDataType(item::DataType type) = 0;
  void SetFlag(std::string_view name, Value value) { FlagsToWrite().Set(name, std::move(value)); }
  // SetFlag(kFlagIsShared, Value(shared)), as a fan-out writes it for every line.
  void MarkShared(bool shared) { FlagsToWrite().SetShared(shared); }
  // GetBoolFlagVal(kFlagIsShared): a load where the mark was written, nothing where no flag was.
  bool MarkedShared() const {
    const concurrent::Map* flags = FlagsIfAny();
    return flags != nullptr && flags->GetBool(kFlagIsShared);
  }
  // The flag map to write (made on first use), where no pointer to it leaves the item: a kind
  // that keeps its map in place gives it without the shares GetFlags hands out.
  virtual concurrent::Map& FlagsToWrite() { return GetFlags(); }
  // The size record, computed on first use.
  virtual DataSize& Size() { return *SharedSize(); }
  // Size().Full() in bytes. Every node reads it for every item it meters, so once the record is
  // complete (nothing left for Size to fill in) it is read in place, without a call.
  [[gnu::always_inline]] int64_t FullBytes() {
    if (settled_size_ != nullptr) return settled_size_->FullBytes();
    return Size().Full().Bytes();
  }
  // Size(), read in place once the record is complete, as FullBytes reads it: for the nodes
  // that read a line's raw size and set marks too.
  const DataSize& SettledSize() {
    if (settled_size_ != nullptr) return *settled_size_;
    return Size();
  }

  // The shared parts, for views that live on the same data.
  virtual const std::shared_ptr<concurrent::Map>& SharedFlags() = 0;
  // The flag map when it was ever made; nullptr otherwise (reading needs none).
  virtual const concurrent::Map* FlagsIfAny() const = 0;
  virtual std::shared_ptr<DataSize> SharedSize() = 0;
  virtual std::shared_ptr<ValueMap> SharedData() = 0;

  // The input's acknowledgement of the line the item was made from (model/completion.h): held
  // as long as the item, and by whatever copy takes the item's place on its way.
  const model::CompletionRef& Ack() const { return ack_; }
  void SetAck(model::CompletionRef ack) { ack_ = std::move(ack); }

  // Giving an item up: a caller that frees the item once the call it lends it to returns, and
  // reads nothing of it after that call but its size record and acknowledgement, may mark it
  // given up. A receiver that keeps the item past the call then takes its contents instead of
  // a copy (Keep), and a sender may share its data map instead of copying it. The mark stays
  // with the item until Keep takes its contents.
  void GiveUp() { given_up_ = true; }
  bool GivenUp() const { return given_up_; }
  // What a receiver keeps past the call: the item's own contents when it was given up and no
  // fan-out shares it (IS_SHARED), a DeepCopy otherwise. Taken contents leave the item with its
  // data type, size record and acknowledgement only. The kept item is not marked given up.
  std::unique_ptr<Item> Keep();
  // The contents as a new item of the same kind, leaving this one with its size record (what
  // Keep takes); a DeepCopy for a kind that cannot give its contents away.
  virtual std::unique_ptr<Item> TakeContents() { return DeepCopy(); }
  // What a processor hands on in the item's place: Keep, except that taken contents count
  // their size on a record of their own, so that nothing done to the new item changes what the
  // lent item reports (its caller meters the record after the call, as it would a copy's
  // original). Either way the new item is independent of whatever still reads the lent one.
  std::unique_ptr<Item> KeepApart();
  // TakeContents with a record of the size of its own.
  virtual std::unique_ptr<Item> TakeContentsApart() { return DeepCopy(); }
  // What a receiver handed the owning pointer keeps: the item itself, moved out of `owned`
  // (left null), when it was given up and no fan-out shares it; Keep() otherwise, with `owned`
  // left as it was. The kept item is not marked given up.
  static std::unique_ptr<Item> KeepOwned(std::unique_ptr<Item>& owned) {
    if (owned->given_up_ && !owned->GetBoolFlagVal(kFlagIsShared)) {
      owned->given_up_ = false;
      return std::move(owned);
    }
    return owned->Keep();
  }

 protected:
  // Marks `size` as the complete record Size() returns from now on (nullptr: Size() decides
  // again at every call). Whatever replaces the record must settle it again or clear it.
  void SettleSize(DataSize* size) { settled_size_ = size; }

 private:
  model::CompletionRef ack_;
  DataSize* settled_size_ = nullptr;
  bool given_up_ = false;
};

}  // namespace fq::item
