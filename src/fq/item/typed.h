// The typed items: thin records over a schema item that add getters and setters of their own
// keys. Getters report a value only when it has exactly the kind they ask for.
//
// Every typed item is made and viewed through the Factory (factory.h). A view (NewLogItem ...)
// lives on the viewed item's data map, size record and flags; DeepCopy gives an independent
// item of the same type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "fq/item/default_item.h"
#include "fq/model/k8s_event_object.h"
#include "fq/model/otlp_record.h"

namespace fq::runtime {
class Logger;
}

namespace fq::item {

// A line of an input, with the fields the input attached to it.
class LogItem : public BaseItem {
 public:
  using BaseItem::BaseItem;

  std::unique_ptr<Item> Remake(ItemParts parts) override;
  // A plain log item's contents go to a new log item that lies in one block with its size record.
  std::unique_ptr<Item> TakeContentsApart() override;
  // Fills the raw size from "_raw" when it is unset.
  DataSize& Size() override;

  // In line: every processor reads the line, and a fresh line's value is found without a walk.
  [[gnu::always_inline]] std::optional<std::string_view> GetRaw() const {
    const Value* raw = FindRaw();
    if (raw == nullptr) return std::nullopt;
    return raw->AsBytesView();
  }
  // Replaces "_raw" and adds the length difference to both sizes.
  void UpdateRaw(std::string_view bytes);
  // UpdateRaw with a part of the line's own bytes, which stay where they are: a line the item
  // holds alone keeps them in its buffer (moved to its start), any other shares the part instead
  // of copying it (a part that lies elsewhere is copied).
  void UpdateRawWithin(std::string_view part);
  // UpdateRaw for a writer that rewrites the line where its bytes lie, moving them only towards
  // its front: where the item holds the buffer of its line alone and it has room for the new
  // line's `size` bytes (more than a value holds inline), `rewrite(char* to)` writes the new
  // line from `to`, which is at or before the first byte of the line as GetRaw gives it, reading
  // those bytes as it goes. False, with `rewrite` not called and nothing changed, otherwise.
  template <class Rewrite>
  bool RewriteRaw(size_t size, Rewrite&& rewrite) {
    using F = std::remove_reference_t<Rewrite>;
    return RewriteRawBy(
        size, [](char* to, void* f) { (*static_cast<F*>(f))(to); },
        const_cast<void*>(static_cast<const void*>(&rewrite)));
  }
  const TextMap* GetInternalFieldsMap() const;
  std::optional<std::string_view> GetInternalFieldsValue(std::string_view field) const;
  void UpdateInternalFieldsValue(std::string_view field, std::string_view value);
  std::optional<std::string_view> GetLogLevelKey() const;
  void UpdateLogLevelKey(std::string_view key);
  // The line parsed as one JSON document, parsed on first use and kept under "_parsed";
  // nullptr when the line is absent or not JSON (traced through `logger` when tracing is on,
  // the default logger when null).
  const Value* Parse(runtime::Logger* logger = nullptr);
  const Value* GetParsed() const;
  // Stores the parsed value and writes it back into "_raw": a JSON string as its contents,
  // any other value as its JSON text. Both sizes follow the line's new length.
  void UpdateParsed(Value parsed);

  // A log item lives after a word that says where: alone on the heap (null), or in a block
  // (a fresh line's, NewLineItem, or one with its own size record) whose share of itself `*hold`
  // it gives up when freed.
  static void* operator new(size_t size);
  static void* operator new(size_t size, std::shared_ptr<void>* hold, void* where) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, std::shared_ptr<void>* hold, void* where) noexcept;

 private:
  void ReplaceRaw(std::string_view bytes, bool share);
  bool RewriteRawBy(size_t size, void (*rewrite)(char* to, void* arg), void* arg);
  // RewriteRaw's work with `write(char* to)` called in line (the item's own writers).
  template <class Write>
  bool RewriteInPlace(size_t size, Write&& write);
};

// A fresh line's item of the fq schema as an input makes it: "_fq", "_raw" (the line),
// "_timestamp" (Unix milliseconds) and "_type". The item, its data map, the map's entries (with
// room for a couple more), its size record and its flag map take one allocation.
std::unique_ptr<LogItem> NewLineItem(Value source_map, Value line, int64_t millis);
// The same, with a share of `source_map` (every line of a source shares one) and `line`'s value
// taken (`line` is left empty), both made in their places in the block.
std::unique_ptr<LogItem> NewLineItemTaking(const Value& source_map, Value& line, int64_t millis);

// Asks the processor to bring the memory of `item` into the cache (for a fresh line its whole
// block), for a caller that walks many items gone cold and calls this a few items ahead, so
// that their misses overlap. Reads nothing: any item, or null, may be given.
void PrefetchItem(const Item* item);

// A log line captured under an anomaly-capture id.
class FqacItem final : public LogItem {
 public:
  using LogItem::LogItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  std::optional<int64_t> GetFqacID() const;
  std::optional<std::string_view> GetName() const;
  std::optional<std::string_view> GetStatType() const;
};

class MetricItem final : public BaseItem {
 public:
  using BaseItem::BaseItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  std::optional<std::string_view> GetName() const;
  std::optional<double> GetValue() const;
  void SetValue(double v);
  std::optional<std::string_view> GetStatType() const;
  void SetStatType(std::string_view stat_type);
  std::optional<std::string_view> GetMetricCategory() const;
  void SetMetricCategory(std::string_view category);

  // A metric item lives after a word that says where: alone on the heap (null), or in the
  // block a series' template made it in (metric_block.h), whose share it gives up when freed.
  static void* operator new(size_t size);
  static void* operator new(size_t size, std::shared_ptr<void>* hold, void* where) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, std::shared_ptr<void>* hold, void* where) noexcept;
};

class AlertItem final : public BaseItem {
 public:
  using BaseItem::BaseItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  std::optional<int64_t> GetFqacID() const;
  const ValueMap* GetInternalAlertMap() const;
  std::string_view GetAlertTitle() const;
  std::string_view GetMetricName() const;
};

// Kubernetes watch events carried under "__object" derive from K8sEventRecord, so the item can
// take its raw size from the event; inputs make them before items exist.
using model::K8sEventRecord;
using model::WatchedEventObject;

class K8sEventItem final : public BaseItem {
 public:
  using BaseItem::BaseItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  // The raw size is the event's size, taken once.
  DataSize& Size() override;
  // The event under "__object"; nullptr when it holds anything else.
  const K8sEventRecord* GetEventObject() const;
  // The watch event when "__object" holds one of type W.
  template <class W>
  const W* GetWatchedEvent() const {
    const auto* o = dynamic_cast<const WatchedEventObject<W>*>(GetEventObject());
    return o == nullptr ? nullptr : &o->event();
  }
};

class HealthItem final : public BaseItem {
 public:
  using BaseItem::BaseItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  const ValueMap* GetInternalHealthMap() const;
};

class HeartbeatItem final : public BaseItem {
 public:
  using BaseItem::BaseItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
};

class ArchiveItem final : public BaseItem {
 public:
  using BaseItem::BaseItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  DataSize& Size() override;
  const ValueMap* GetInternalArchiveMap() const;
  std::optional<std::string_view> GetBytes() const;
  // The archive completed in a file, and its size, when it is not held in "bytes".
  std::optional<std::string_view> GetFile() const;
  std::optional<int64_t> GetFileSize() const;
  // The archive's size in bytes, wherever it is held.
  int64_t ArchiveBytes() const;
  std::optional<std::string_view> GetMetadata() const;
  std::optional<std::string_view> GetPathPrefix() const;
  std::optional<int64_t> GetLineCount() const;
};

class ClusterPatternSamplesItem final : public BaseItem {
 public:
  using BaseItem::BaseItem;
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  DataSize& Size() override;
  std::optional<std::string_view> GetPattern() const;
  std::optional<std::string_view> GetSample() const;
  const TextList* GetAdditionalSamples() const;
  std::optional<int64_t> GetPatternCount() const;
  std::optional<double> GetSentimentScore() const;
};

// The OTLP records the OTLP items carry under "__object" fulfil model::OTLPRecord, so the
// items can tell the three kinds apart and estimate their byte size.
using model::OTLPKind;
using model::OTLPRecord;

// One OTLP resource record (logs, metrics or traces) as it arrived.
class OTLPItem final : public BaseItem {
 public:
  OTLPItem(OTLPKind kind, ItemParts parts) : BaseItem(Schema::kFQ, std::move(parts)), kind_(kind) {}
  OTLPItem(OTLPKind kind, item::DataType type, ValueMap data)
      : BaseItem(Schema::kFQ, std::move(type), std::move(data)), kind_(kind) {}

  OTLPKind Kind() const { return kind_; }
  std::unique_ptr<Item> Remake(ItemParts parts) override;
  // The raw size is the record's estimate, taken once.
  DataSize& Size() override;
  // The record under "__object" when it is of this item's kind.
  const OTLPRecord* GetRecord() const;
  const OTLPRecord* GetOTLPLog() const { return kind_ == OTLPKind::kLogs ? GetRecord() : nullptr; }
  const OTLPRecord* GetOTLPMetric() const {
    return kind_ == OTLPKind::kMetrics ? GetRecord() : nullptr;
  }
  const OTLPRecord* GetOTLPTrace() const {
    return kind_ == OTLPKind::kTraces ? GetRecord() : nullptr;
  }

 private:
  OTLPKind kind_;
};
std::string_view OTLPDataType(OTLPKind kind);

}  // namespace fq::item
