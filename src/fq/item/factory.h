// The item factory of the graph generation: it makes and views every item. Only log items
// follow its schema ("fq" or "otel"); every other item is made in the fq schema.
//
//   auto factory = item::NewFactory("fq", {item::WithClock(clock)});
//   Value source = Value(item::CreateFqMap(identity, ip, config_id, &attributes));  // once
//   auto log = factory->CreateLogItem(source, line, std::move(fields));             // per line
//   auto view = factory->NewLogItem(*some_item);  // Result: fails for other data types
//
// Source maps are passed as a Value holding a map (or nothing): every item of a source holds
// the same map, shared copy-on-write.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/error.h"
#include "fq/item/batch.h"
#include "fq/item/default_item.h"
#include "fq/item/item.h"
#include "fq/item/typed.h"

namespace fq {
class Clock;
}
namespace fq::runtime {
class Logger;
}
namespace fq::model {
struct Message;
struct Log;
}  // namespace fq::model

namespace fq::item {

// "fq" or "otel"; any other text is kept as it is (and makes no log items).
using ItemSchema = std::string;
inline constexpr std::string_view kSchemaFQ = "fq";
inline constexpr std::string_view kSchemaOtel = "otel";

using Time = std::chrono::system_clock::time_point;
using CreateOptions = std::initializer_list<CreateItemOption>;

class Factory;
using FactoryOption = std::function<void(Factory&)>;

class Factory {
 public:
  explicit Factory(ItemSchema schema);
  const ItemSchema& Schema() const { return schema_; }

  // ---- schema items ----------------------------------------------------------------------
  // Over the given parts as they are: no key is added ("_type" included).
  std::unique_ptr<DefaultFQItem> CreateDefaultFQItem(item::DataType type,
                                                     std::shared_ptr<DataSize> size,
                                                     std::optional<ValueMap> data) const;
  std::unique_ptr<DefaultOTELItem> CreateDefaultOTELItem(item::DataType type,
                                                         std::shared_ptr<DataSize> size,
                                                         std::optional<ValueMap> data) const;
  // A view of any item as an fq-schema item (its size computed first). Never fails.
  std::unique_ptr<DefaultFQItem> NewDefaultFQItem(Item& item) const;

  // ---- input items and decorators --------------------------------------------------------
  // The item the object type selects: an OTLP item for "otlp_log"/"otlp_metric"/"otlp_trace"
  // (from the object), a Kubernetes event item for "k8s_event", else a log item of the bytes.
  std::unique_ptr<Item> CreateInputItemWithTime(Value source_map,
                                                std::optional<std::string_view> bytes, Value object,
                                                std::string_view object_type, TextMap fields,
                                                Time time) const;
  std::unique_ptr<Item> CreateInputItem(Value source_map, std::optional<std::string_view> bytes,
                                        Value object, std::string_view object_type,
                                        TextMap fields) const;
  // The message's Timestamp (Unix nanoseconds, 0 for now) becomes the item's time. nullptr
  // when the factory's schema makes no log items.
  std::unique_ptr<Decorator> NewMessageDecorator(const model::Message& message,
                                                 Value source_map) const;
  // The same with `now` as the time of a message without one, for lines read together.
  std::unique_ptr<Decorator> NewMessageDecorator(const model::Message& message, Value source_map,
                                                 Time now) const;
  // The item the decorator wraps, for a caller that needs no decorator around it (the graph's
  // input decorator): the message's bytes shared when it holds them in Message::Line.
  std::unique_ptr<Item> NewMessageItem(const model::Message& message, Value source_map,
                                       Time now) const;
  // The same, taking the message's line instead of a share of it where the item holds it as it
  // is (the message's Line is then left empty).
  std::unique_ptr<Item> NewMessageItemTaking(model::Message& message, const Value& source_map,
                                             Time now) const;
  std::unique_ptr<Decorator> NewLogDecorator(const model::Log& record, Value source_map) const;
  // Synthetic log lines: "Random log no. %d. Value: %d", and one-byte lines adding up to size.
  Items GenerateLogItemWithCount(int64_t count) const;
  Items GenerateLogItemWithSize(fq::Size size) const;

  // ---- log and anomaly capture -----------------------------------------------------------
  // A log item in the factory's schema; nullptr for a schema other than "fq" and "otel".
  // An absent line leaves "_raw" out; an empty one keeps it.
  std::unique_ptr<LogItem> CreateLogItemWithTime(Value source_map,
                                                 std::optional<std::string_view> line,
                                                 TextMap fields, Time time,
                                                 CreateOptions options = {}) const;
  std::unique_ptr<LogItem> CreateLogItem(Value source_map, std::optional<std::string_view> line,
                                         TextMap fields) const;
  // The same for a line already held as bytes, whose storage the item shares rather than copies
  // (a line inside a read block: Value::BytesIn). A value of another kind is read as its text.
  std::unique_ptr<LogItem> CreateLogItemOfBytes(Value source_map, Value line, TextMap fields,
                                                Time time) const;
  Result<std::unique_ptr<LogItem>> NewLogItem(Item& item) const;
  // Whether this factory makes items of the fq schema; compared in line, as it is asked for
  // every line.
  bool IsFqSchema() const {
    return schema_.size() == kSchemaFQ.size() &&
           std::memcmp(schema_.data(), kSchemaFQ.data(), kSchemaFQ.size()) == 0;
  }
  // The item itself when it is a "log" item of this factory's schema (whose view would share all
  // its parts and differ only in owning no acknowledgement), else nullptr; callers that read and
  // write the line of such an item can skip making the view.
  LogItem* AsLogItem(Item& item) const;
  // What NewLogItem(item)->GetData() gives, without making the view: the item's own data map
  // (nullptr when it has none); fails as NewLogItem does.
  Result<ValueMap*> LogItemData(Item& item) const;
  std::unique_ptr<FqacItem> CreateFqacItemWithTime(Value source_map, std::string_view line,
                                                   std::string_view metric_name,
                                                   std::string_view stat_type, int64_t fqac_id,
                                                   TextMap fields, Time time) const;
  std::unique_ptr<FqacItem> CreateFqacItem(Value source_map, std::string_view line,
                                           std::string_view metric_name, std::string_view stat_type,
                                           int64_t fqac_id, TextMap fields) const;
  Result<std::unique_ptr<FqacItem>> NewFqacItem(Item& item) const;

  // ---- metric ----------------------------------------------------------------------------
  // Attributes are written after the typed keys and may replace them.
  std::unique_ptr<MetricItem> CreateMetricItemWithTime(Value source_map, std::string_view name,
                                                       std::string_view stat_type,
                                                       const TextMap& attributes, double value,
                                                       Time time, CreateOptions options = {}) const;
  std::unique_ptr<MetricItem> CreateMetricItem(Value source_map, std::string_view name,
                                               std::string_view stat_type,
                                               const TextMap& attributes, double value) const;
  Result<std::unique_ptr<MetricItem>> NewMetricItem(Item& item) const;

  // ---- alert -----------------------------------------------------------------------------
  // "_fqac_id" only when the id is not 0, "_stat_type" only when not empty; attributes last.
  std::unique_ptr<AlertItem> CreateAlertItemWithTime(Value source_map, ValueMap alert,
                                                     int64_t fqac_id, std::string_view stat_type,
                                                     const TextMap& attributes, Time time) const;
  std::unique_ptr<AlertItem> CreateAlertItem(Value source_map, ValueMap alert, int64_t fqac_id,
                                             std::string_view stat_type,
                                             const TextMap& attributes) const;
  Result<std::unique_ptr<AlertItem>> NewAlertItem(Item& item) const;

  // ---- Kubernetes events -----------------------------------------------------------------
  std::unique_ptr<K8sEventItem> CreateK8sEventItemWithTime(Value source_map, Value event,
                                                           TextMap fields, Time time) const;
  std::unique_ptr<K8sEventItem> CreateK8sEventItem(Value source_map, Value event,
                                                   TextMap fields) const;
  Result<std::unique_ptr<K8sEventItem>> NewK8sEventItem(Item& item) const;

  // ---- health and heartbeat --------------------------------------------------------------
  // "_type" is always "health"; the data type may be "diagnostic". Attributes are not stored.
  std::unique_ptr<HealthItem> CreateHealthItemWithTime(Value source_map, ValueMap health,
                                                       const TextMap& attributes,
                                                       std::string_view data_type, Time time) const;
  std::unique_ptr<HealthItem> CreateHealthItem(Value source_map, ValueMap health,
                                               std::string_view data_type,
                                               const TextMap& attributes) const;
  Result<std::unique_ptr<HealthItem>> NewHealthItem(Item& item) const;
  std::unique_ptr<HeartbeatItem> CreateHeartbeatItemWithTime(Value source_map,
                                                             const TextMap& attributes,
                                                             Time time) const;
  std::unique_ptr<HeartbeatItem> CreateHeartbeatItem(Value source_map,
                                                     const TextMap& attributes) const;
  Result<std::unique_ptr<HeartbeatItem>> NewHeartbeatItem(Item& item) const;

  // ---- archive and pattern samples -------------------------------------------------------
  std::unique_ptr<ArchiveItem> CreateArchiveItem(Value source_map, std::string_view bytes,
                                                 std::string_view metadata, int64_t line_count,
                                                 std::string_view path_prefix) const;
  // An archive completed in a file (a spooling writer's) instead of in memory: "_archive"
  // holds "file" (its path) and "file_size" in place of "bytes"; the receiver owns the file.
  std::unique_ptr<ArchiveItem> CreateArchiveFileItem(Value source_map, std::string_view file,
                                                     int64_t file_size, std::string_view metadata,
                                                     int64_t line_count,
                                                     std::string_view path_prefix) const;
  Result<std::unique_ptr<ArchiveItem>> NewArchiveItem(Item& item) const;
  std::unique_ptr<ClusterPatternSamplesItem> CreateClusterPatternSamplesItemWithTime(
      Value source_map, std::string_view pattern, const TextList& samples, int64_t count,
      const TextMap& tags, double sentiment_score, Time time) const;
  std::unique_ptr<ClusterPatternSamplesItem> CreateClusterPatternSamplesItem(
      Value source_map, std::string_view pattern, const TextList& samples, int64_t count,
      const TextMap& tags, double sentiment_score) const;
  Result<std::unique_ptr<ClusterPatternSamplesItem>> NewClusterPatternSamplesItem(Item& item) const;

  // ---- OTLP ------------------------------------------------------------------------------
  // The record is kept as it arrived under "__object"; "__fields" is always set.
  std::unique_ptr<OTLPItem> CreateOTLPItemWithTime(OTLPKind kind, Value source_map, Value object,
                                                   TextMap fields, Time time) const;
  std::unique_ptr<OTLPItem> CreateOTLPLogItem(Value source_map, Value object, TextMap fields) const;
  std::unique_ptr<OTLPItem> CreateOTLPMetricItem(Value source_map, Value object,
                                                 TextMap fields) const;
  std::unique_ptr<OTLPItem> CreateOTLPTraceItem(Value source_map, Value object,
                                                TextMap fields) const;
  Result<std::unique_ptr<OTLPItem>> NewOTLPItem(OTLPKind kind, Item& item) const;
  Result<std::unique_ptr<OTLPItem>> NewOTLPLogItem(Item& item) const {
    return NewOTLPItem(OTLPKind::kLogs, item);
  }
  Result<std::unique_ptr<OTLPItem>> NewOTLPMetricItem(Item& item) const {
    return NewOTLPItem(OTLPKind::kMetrics, item);
  }
  Result<std::unique_ptr<OTLPItem>> NewOTLPTraceItem(Item& item) const {
    return NewOTLPItem(OTLPKind::kTraces, item);
  }

  // ---- custom and multi ------------------------------------------------------------------
  // Over the caller's map unchanged (no "_type" until SetDataType).
  std::unique_ptr<CustomItem> CreateCustomItem(ValueMap data, CreateOptions options = {}) const;
  Result<std::unique_ptr<CustomItem>> NewCustomItem(Item& item) const;
  // The batch's data type is its first member's; IS_SHARED when any member is shared.
  std::unique_ptr<MultiItem> CreateMultiItem(Items members, CreateOptions options = {}) const;
  // The same for members whose facts the caller gathered as it collected them: their sizes
  // added up (`total`, as Size adds them) and whether one is marked shared. Making the batch
  // then reads no member but the first (its data type).
  std::unique_ptr<MultiItem> CreateMultiItemOf(Items members, std::shared_ptr<DataSize> total,
                                               bool any_shared) const;
  // A batch view of `item` (its members stay the caller's and must outlive the view).
  std::unique_ptr<MultiItem> NewMultiItem(Item& item) const;

  Clock& clock() const { return *clock_; }
  runtime::Logger& logger() const;

 private:
  friend FactoryOption WithSchema(ItemSchema schema);
  friend FactoryOption WithClock(Clock& clock);
  friend FactoryOption WithLogger(runtime::Logger& logger);

  Time Now() const;
  // A log item whose "_raw" (or "body") is `line` when given.
  std::unique_ptr<LogItem> MakeLogItem(Value source_map, std::optional<Value> line, TextMap fields,
                                       Time time, CreateOptions options) const;

  ItemSchema schema_;
  Clock* clock_;
  runtime::Logger* logger_ = nullptr;  // the default logger when null
};

// Replaces the factory's schema.
FactoryOption WithSchema(ItemSchema schema);
// The clock that stamps items made "now" (the system clock by default).
FactoryOption WithClock(Clock& clock);
// The logger of the factory's own messages (the default logger by default).
FactoryOption WithLogger(runtime::Logger& logger);

std::shared_ptr<Factory> NewFactory(ItemSchema schema, const std::vector<FactoryOption>& options);

// Unix milliseconds of a time (the part below a millisecond dropped).
int64_t UnixMilli(Time t);

}  // namespace fq::item
