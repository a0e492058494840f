// The byte-count estimate of one OTLP resource record: what the record's texts, bytes and
// numbers would take, walked once without encoding it. It is the size of the messages the
// receiver hands on, of OTLP items and of what the OTLP destination sends.
#pragma once

#include <cstdint>

namespace opentelemetry::proto {
namespace logs::v1 {
class ResourceLogs;
}
namespace metrics::v1 {
class ResourceMetrics;
}
namespace trace::v1 {
class ResourceSpans;
}
}  // namespace opentelemetry::proto

namespace fq::model::otlp {

// Each gives 0 for an absent record. Schema URLs and span statuses are not counted.
int64_t LogsSize(const opentelemetry::proto::logs::v1::ResourceLogs* record);
int64_t MetricsSize(const opentelemetry::proto::metrics::v1::ResourceMetrics* record);
int64_t TracesSize(const opentelemetry::proto::trace::v1::ResourceSpans* record);

}  // namespace fq::model::otlp
