/*
 * Turns a streamer's send totals into metric items and emits them as one event. The constructor
 * prepares one template per figure, all built from the same source map. On each push, Report
 * copies a template for every value it has to publish, stamps the copy with time and value, and
 * appends it to a list shared by the four figures. The list is then moved into the event's
 * payload.
 */
#include "fq/output/outgoing_stats_events.h"

#include "fq/base/format.h"

namespace fq::output {
namespace {

// The value 0 is a placeholder; Report sets the real one on each copy.
std::unique_ptr<item::MetricItem> Template(const item::Factory& factory, const Value& source,
                                           std::string_view name, std::string_view stat_type) {
  return factory.CreateMetricItem(source, name, stat_type, {}, 0);
}

}  // namespace

OutgoingStatsEvents::OutgoingStatsEvents(const DestinationView& runtime,
                                         std::string_view integration_name,
                                         std::string_view streamer_name)
    : name_(Sprintf("%s-Streamer-%s", streamer_name, integration_name)),
      event_manager_(runtime.event_manager),
      logger_(runtime.logger),
      item_factory_(runtime.item_factory),
      clock_(runtime.clock) {
  const std::string& host = runtime.HostName();
  ValueMap source;
  source["tag"] = Value(runtime.tag);
  source["host"] = Value(host);
  source["src_type"] = Value("fq_internal");
  // With tag "t" and host "h" this gives "t|stat|h|streamer|-".
  source["__src_name"] = Value(Sprintf("%s|stat|%s|streamer|-", runtime.tag, host));
  source["target"] = Value(streamer_name);
  source["integration_name"] = Value(integration_name);
  const Value source_map = Value::Map(std::move(source));
  bytes_ = Template(*item_factory_, source_map, "outgoing_bytes.sum", "sum");
  uncompressed_bytes_ =
      Template(*item_factory_, source_map, "outgoing_uncompressed_bytes.sum", "sum");
  raw_bytes_ = Template(*item_factory_, source_map, "outgoing_raw_bytes.sum", "sum");
  lines_ = Template(*item_factory_, source_map, "outgoing_lines.count", "count");
}

// Per-data-set values take precedence over the total: {a: 3, b: 5} with total 8 gives two items, 3
// and 5, and the 8 is not reported. With an empty map, total 8 gives one item without "data_type",
// and total 0 gives none.
void OutgoingStatsEvents::Report(const item::MetricItem& tmpl, std::string_view format,
                                 const std::map<model::DataSetType, double>& per_data_set,
                                 double total, item::Items& out) const {
  auto one = [&](const std::string* data_type, double value) {
    std::unique_ptr<item::Item> copy = const_cast<item::MetricItem&>(tmpl).DeepCopy();
    // The cast only borrows the pointer to reach the metric setters; `copy` keeps ownership until
    // it moves into `out`.
    auto* metric = dynamic_cast<item::MetricItem*>(copy.get());
    if (metric == nullptr) return;
    if (data_type != nullptr) metric->SetFqMapField("data_type", Value(*data_type));
    metric->SetTimestamp(item::UnixMilli(clock_->Now()));
    metric->SetValue(value);
    // `format` must take the name first, then the value as a floating-point number.
    logger_->Trace(format, name_, value);
    out.push_back(std::move(copy));
  };
  if (!per_data_set.empty()) {
    // A zero in the map still yields an item, unlike a zero total.
    for (const auto& [data_type, value] : per_data_set) one(&data_type, value);
  } else if (total > 0) {
    one(nullptr, total);
  }
}

void OutgoingStatsEvents::PushOutgoingMetrics(const model::OutgoingStatsPayload& payload, bool,
                                              bool internal) {
  if (!internal) return;
  item::Items out;
  Report(*bytes_, "Streamer %s reporting outgoing_bytes.sum: %.2f", payload.BytesPerDataSet,
         payload.Bytes, out);
  Report(*uncompressed_bytes_, "Streamer %s reporting outgoing_uncompressed_bytes.sum: %.2f",
         payload.UncompressedBytesPerDataSet, payload.UncompressedBytes, out);
  Report(*raw_bytes_, "Streamer %s reporting outgoing_raw_bytes.sum: %.2f",
         payload.RawBytesPerDataSet, payload.RawBytes, out);
  Report(*lines_, "Streamer %s reporting outgoing_lines.count: %.2f", payload.LinesPerDataSet,
         payload.Lines, out);
  // With nothing to report no event is sent; without an event manager the items are discarded
  // here.
  if (out.empty() || !event_manager_) return;
  event_manager_->Emit(model::EventData{.Type = std::string(model::kOutgoingStatsFlushedEvent),
                                        .Scope = std::string(model::kWildcardScope),
                                        .Payload = model::Payload(std::move(out))});
}

}  // namespace fq::output
