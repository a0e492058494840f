/*
 * Estimates the size of an OTLP resource record by walking it from resource to scopes to entries,
 * adding the lengths of texts and byte strings to fixed amounts per element. The result is not the
 * protobuf encoded size. The three public functions share one shape and the helpers keep no state,
 * so each call costs a full walk; Record caches the result until its message is opened for change.
 */
#include "fq/model/otlp/size.h"

#include "otlp/logs.pb.h"
#include "otlp/metrics.pb.h"
#include "otlp/trace.pb.h"

namespace fq::model::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace resource = opentelemetry::proto::resource::v1;

using KeyValues = google::protobuf::RepeatedPtrField<common::KeyValue>;

int64_t Len(const std::string& s) { return static_cast<int64_t>(s.size()); }

// Declared ahead because KV and AnyValueSize call each other for nested lists.
int64_t KV(const KeyValues& list);

int64_t AnyValueSize(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return Len(v.string_value());
    case common::AnyValue::kBoolValue:
      return 1;
    case common::AnyValue::kIntValue:
    case common::AnyValue::kDoubleValue:
      return 8;
    case common::AnyValue::kBytesValue:
      return Len(v.bytes_value());
    case common::AnyValue::kArrayValue: {
      int64_t n = 0;
      // Only the elements count: three integers give 24 and an empty array gives 0. Recursion goes
      // as deep as the value is nested.
      for (const auto& e : v.array_value().values()) n += AnyValueSize(e);
      return n;
    }
    case common::AnyValue::kKvlistValue:
      return KV(v.kvlist_value().values());
    case common::AnyValue::VALUE_NOT_SET:
      break;
  }
  return 0;
}

// For example, env="prod" gives 3 + 4 = 7, and adding n=5 as an integer gives 1 + 8 more, 16 in
// all.
int64_t KV(const KeyValues& list) {
  int64_t n = 0;
  for (const auto& kv : list) n += Len(kv.key()) + AnyValueSize(kv.value());
  return n;
}

// The caller passes presence separately because a protobuf getter returns an empty default for an
// unset message. Absent gives 0, while present without attributes gives 4.
int64_t ResourceSize(bool present, const resource::Resource& r) {
  return present ? KV(r.attributes()) + 4 : 0;
}

int64_t ScopeSize(bool present, const common::InstrumentationScope& s) {
  return present ? Len(s.name()) + Len(s.version()) : 0;
}

// With severity "INFO", body "ok", no attributes, a 16-byte trace id and an 8-byte span id, this
// gives 4 + 2 + 16 + 8 + 24 = 54.
int64_t LogRecordSize(const logs::LogRecord& r) {
  return Len(r.severity_text()) + AnyValueSize(r.body()) + KV(r.attributes()) + Len(r.trace_id()) +
         Len(r.span_id()) + 24;
}

// The fixed parts come to 24 + 4 + 4 = 32 for a span without events or links. One event named
// "retry" without attributes adds 5 + 12 = 17.
int64_t SpanSize(const trace::Span& s) {
  int64_t n = Len(s.trace_id()) + Len(s.span_id()) + Len(s.trace_state()) +
              Len(s.parent_span_id()) + Len(s.name()) + KV(s.attributes()) + 24;
  for (const auto& e : s.events()) n += Len(e.name()) + KV(e.attributes()) + 12;
  n += 4;
  for (const auto& l : s.links()) {
    n += Len(l.trace_id()) + Len(l.span_id()) + Len(l.trace_state()) + KV(l.attributes()) + 4;
  }
  return n + 4;
}

int64_t ExemplarsSize(const google::protobuf::RepeatedPtrField<metrics::Exemplar>& list) {
  int64_t n = 0;
  for (const auto& e : list) {
    n += KV(e.filtered_attributes()) + 8 +
         (e.value_case() != metrics::Exemplar::VALUE_NOT_SET ? 8 : 0) + Len(e.trace_id()) +
         Len(e.span_id());
  }
  return n;
}

int64_t NumberPointsSize(const google::protobuf::RepeatedPtrField<metrics::NumberDataPoint>& list) {
  int64_t n = 0;
  for (const auto& p : list) {
    // Without attributes or exemplars a point counts 28 with a value and 20 without.
    n += KV(p.attributes()) + 16 +
         (p.value_case() != metrics::NumberDataPoint::VALUE_NOT_SET ? 8 : 0) +
         ExemplarsSize(p.exemplars()) + 4;
  }
  return n;
}

// With a sum, three bucket counts, two bounds and nothing else: 32 + 24 + 16 + 4 = 76. Without the
// sum it is 68.
int64_t HistogramPointSize(const metrics::HistogramDataPoint& p) {
  return KV(p.attributes()) + (p.has_sum() ? 32 : 24) + 8 * int64_t{p.bucket_counts_size()} +
         8 * int64_t{p.explicit_bounds_size()} + ExemplarsSize(p.exemplars()) + 4;
}

int64_t ExponentialPointSize(const metrics::ExponentialHistogramDataPoint& p) {
  int64_t n = KV(p.attributes());
  // A positive part that is present but empty counts 48 against 44 when absent. Two positive
  // buckets and nothing else give 48 + 16 + 4 = 68.
  n += p.has_positive() ? 48 + 8 * int64_t{p.positive().bucket_counts_size()} : 44;
  if (p.has_negative()) n += 8 * int64_t{p.negative().bucket_counts_size()} + 4;
  return n + ExemplarsSize(p.exemplars()) + 4;
}

int64_t SummaryPointSize(const metrics::SummaryDataPoint& p) {
  return KV(p.attributes()) + 32 + 16 * int64_t{p.quantile_values_size()} + 4;
}

int64_t MetricSize(const metrics::Metric& m) {
  int64_t n = Len(m.name()) + Len(m.description()) + Len(m.unit());
  // The 5 for a sum and the 4 for both histogram kinds are added once per metric, not per point,
  // so they count even with no points. A metric without data still counts its name, description
  // and unit.
  switch (m.data_case()) {
    case metrics::Metric::kGauge:
      return n + NumberPointsSize(m.gauge().data_points());
    case metrics::Metric::kSum:
      return n + NumberPointsSize(m.sum().data_points()) + 5;
    case metrics::Metric::kHistogram:
      for (const auto& p : m.histogram().data_points()) n += HistogramPointSize(p);
      return n + 4;
    case metrics::Metric::kExponentialHistogram:
      for (const auto& p : m.exponential_histogram().data_points()) n += ExponentialPointSize(p);
      return n + 4;
    case metrics::Metric::kSummary:
      for (const auto& p : m.summary().data_points()) n += SummaryPointSize(p);
      return n;
    case metrics::Metric::DATA_NOT_SET:
      break;
  }
  return n;
}

}  // namespace

// A null record counts as 0, as in the two functions below.
int64_t LogsSize(const logs::ResourceLogs* record) {
  if (record == nullptr) return 0;
  int64_t n = ResourceSize(record->has_resource(), record->resource());
  for (const auto& scope : record->scope_logs()) {
    n += ScopeSize(scope.has_scope(), scope.scope());
    for (const auto& r : scope.log_records()) n += LogRecordSize(r);
  }
  return n;
}

int64_t MetricsSize(const metrics::ResourceMetrics* record) {
  if (record == nullptr) return 0;
  int64_t n = ResourceSize(record->has_resource(), record->resource());
  for (const auto& scope : record->scope_metrics()) {
    n += ScopeSize(scope.has_scope(), scope.scope());
    for (const auto& m : scope.metrics()) n += MetricSize(m);
  }
  return n;
}

int64_t TracesSize(const trace::ResourceSpans* record) {
  if (record == nullptr) return 0;
  int64_t n = ResourceSize(record->has_resource(), record->resource());
  for (const auto& scope : record->scope_spans()) {
    n += ScopeSize(scope.has_scope(), scope.scope());
    for (const auto& s : scope.spans()) n += SpanSize(s);
  }
  return n;
}

}  // namespace fq::model::otlp
