// The collector services of the receiver. Includes gRPC and the generated message headers: only
// the receiver's own sources (and its benchmark) include it.
//
// Each service takes the request's bytes and parses them into an arena of the request's own, so
// the records of one request are one allocation block rather than a dozen allocations each;
// the records share the arena, which goes when the last of them is gone.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <memory>

#include "fq/ingest/otlp/receiver.h"
#include "fq/model/otlp/record.h"
#include "otlp/collector/logs_service.pb.h"
#include "otlp/collector/metrics_service.pb.h"
#include "otlp/collector/trace_service.pb.h"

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

// One service with its one unary method `Export` at `method` ("/<package>.<Service>/Export");
// any other method of the service is answered UNIMPLEMENTED by the server.
template <class Request, class Response, class R>
class Service final : public grpc::Service {
 public:
  Service(Tailer& tailer, const char* method) : tailer_(tailer) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        method, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<Service, grpc::ByteBuffer, Response, grpc::ByteBuffer,
                                             Response>(
            [](Service* service, grpc::ServerContext*, const grpc::ByteBuffer* body, Response*) {
              return service->Export(*body);
            },
            this)));
  }

  // Queues every resource record of the request, in request order, waiting for room.
  grpc::Status Export(const grpc::ByteBuffer& body) {
    struct Held {
      explicit Held(const google::protobuf::ArenaOptions& options) : arena(options) {}
      google::protobuf::Arena arena;
      Request* request = nullptr;
    };
    google::protobuf::ArenaOptions options;
    options.start_block_size = std::clamp<size_t>(body.Length() * 2, 4096, size_t{1} << 20);
    options.max_block_size = size_t{4} << 20;
    auto held = std::make_shared<Held>(options);
    held->request = google::protobuf::Arena::CreateMessage<Request>(&held->arena);
    // The reader only reads; it takes the buffer without const.
    grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&body));
    if (!held->request->ParseFromZeroCopyStream(&reader)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the export request does not parse");
    }
    for (auto& record : RecordsOf(*held->request)) {
      std::shared_ptr<typename R::MessageType> shared(held, &record);
      if (!tailer_.Accept(Value::MakeObject<R>(std::move(shared)))) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the receiver is stopping");
      }
    }
    return grpc::Status::OK;
  }

 private:
  Tailer& tailer_;
};

using LogService = Service<collector::logs::v1::ExportLogsServiceRequest,
                           collector::logs::v1::ExportLogsServiceResponse, model::otlp::LogsRecord>;
using TraceService =
    Service<collector::trace::v1::ExportTraceServiceRequest,
            collector::trace::v1::ExportTraceServiceResponse, model::otlp::TracesRecord>;
using MetricService =
    Service<collector::metrics::v1::ExportMetricsServiceRequest,
            collector::metrics::v1::ExportMetricsServiceResponse, model::otlp::MetricsRecord>;

inline constexpr const char* kLogsExport =
    "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
inline constexpr const char* kTraceExport =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
inline constexpr const char* kMetricsExport =
    "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

}  // namespace fq::ingest::otlp::internal
