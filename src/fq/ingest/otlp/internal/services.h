// The collector services of the receiver. Includes gRPC and the generated service headers:
// only the receiver's own sources (and its benchmark) include it.
#pragma once

#include <grpcpp/grpcpp.h>

#include "fq/ingest/otlp/receiver.h"
#include "fq/ingest/otlp/record.h"
#include "otlp/collector/logs_service.grpc.pb.h"
#include "otlp/collector/metrics_service.grpc.pb.h"
#include "otlp/collector/trace_service.grpc.pb.h"

namespace fq::ingest::otlp::internal {

namespace collector = opentelemetry::proto::collector;

inline auto& RecordsOf(collector::logs::v1::ExportLogsServiceRequest& r) {
  return *r.mutable_resource_logs();
}
inline auto& RecordsOf(collector::trace::v1::ExportTraceServiceRequest& r) {
  return *r.mutable_resource_spans();
}
inline auto& RecordsOf(collector::metrics::v1::ExportMetricsServiceRequest& r) {
  return *r.mutable_resource_metrics();
}

// Queues every resource record of a request, in request order; the base class answers any
// other method of the service with UNIMPLEMENTED.
template <class Base, class Request, class Response, class R>
class Service final : public Base {
 public:
  explicit Service(Tailer& tailer) : tailer_(tailer) {}

  grpc::Status Export(grpc::ServerContext*, const Request* request, Response*) override {
    // The request is this call's own and is dropped once Export returns: its records are
    // moved out rather than copied.
    auto& records = RecordsOf(*const_cast<Request*>(request));
    for (auto& record : records) {
      if (!tailer_.Accept(Value::MakeObject<R>(std::move(record)))) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the receiver is stopping");
      }
    }
    return grpc::Status::OK;
  }

 private:
  Tailer& tailer_;
};

using LogService = Service<collector::logs::v1::LogsService::Service,
                           collector::logs::v1::ExportLogsServiceRequest,
                           collector::logs::v1::ExportLogsServiceResponse, LogsRecord>;
using TraceService = Service<collector::trace::v1::TraceService::Service,
                             collector::trace::v1::ExportTraceServiceRequest,
                             collector::trace::v1::ExportTraceServiceResponse, TracesRecord>;
using MetricService = Service<collector::metrics::v1::MetricsService::Service,
                              collector::metrics::v1::ExportMetricsServiceRequest,
                              collector::metrics::v1::ExportMetricsServiceResponse, MetricsRecord>;

}  // namespace fq::ingest::otlp::internal
