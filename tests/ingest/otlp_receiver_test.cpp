// The OTLP receiver: the size estimate's table, a log source answering its own service and
// UNIMPLEMENTED for another, records handed on in request order, two sources on two ports,
// refused data types and ports, an export waiting on a full queue when the receiver stops,
// and the records' encoded form.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "fq/base/channel.h"
#include "fq/ingest/factory.h"
#include "fq/ingest/otlp/internal/services.h"
#include "fq/ingest/otlp/receiver.h"
#include "fq/model/otlp/record.h"
#include "ingest/tailing_fakes.h"
#include "otlp/collector/logs_service.grpc.pb.h"
#include "otlp/collector/metrics_service.grpc.pb.h"
#include "otlp/collector/trace_service.grpc.pb.h"
#include "support/capture_logger.h"
#include "support/otlp_samples.h"
#include "support/peers.h"

namespace fq::ingest::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace collector = opentelemetry::proto::collector;
using std::chrono::seconds;
using ::testing::HasSubstr;

using ::fq::test::ResourceWith;
using ::fq::test::SampleLogRecord;

// ---- the receiver --------------------------------------------------------------------------

class View final : public ReceiverView {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "test"; }
  runtime::Logger& Logger() const override { return log; }
  Clock& GetClock() const override { return SystemClock(); }
  // Mutable so that the const Logger() can return it for writing.
  mutable test::CaptureLogger log;
};

// Keeps every message; with `hold` set, the first Ingest waits until Release.
class Ingester final : public model::Ingester {
 public:
  // The message goes into got before the wait on hold_. A test can thus receive it and know that
  // the tailer is inside Ingest at that moment, still blocked.
  void Ingest(const model::Message& m) override {
    // Records a message that arrives after Stop was called, which would break the order the
    // shutdown test checks.
    if (stops > 0) ingest_after_stop = true;
    (void)got.TrySend(m);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
  }
  std::string Name() const override { return "test"; }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  // Takes effect on calls that reach the wait afterwards, so it has to be called before the tailer
  // gets a record.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // A timeout is a non-fatal failure and yields an empty message, so the caller goes on and its
  // own checks fail as well.
  model::Message Next() {
    auto m = got.ReceiveFor(seconds(30));
    EXPECT_TRUE(m) << "no message within 30 s";
    return m ? std::move(*m) : model::Message{};
  }

  // Far larger than the handful of messages a test sends, because Ingest ignores the result of
  // TrySend and would lose a message on a full channel.
  Channel<model::Message> got{100000};
  // Atomic, as the tailer's side writes these while the test's thread reads them.
  std::atomic<int> stops = 0;
  std::atomic<bool> ingest_after_stop = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
};

// Port 0 lets the system choose a free port, which the tests then read from Port(). That allows
// several receivers to run at once without a clash.
model::SourceDef Source(std::string_view data_type, uint64_t port = 0) {
  model::SourceDef s;
  s.Type = "otlp";
  s.Tag = "test";
  s.Host = "host";
  s.Listen = "127.0.0.1";
  s.Port = port;
  s.DataType = std::string(data_type);
  return s;
}

// Creating the channel does not connect yet; the first call on it does.
std::shared_ptr<grpc::Channel> Dial(int port) {
  return grpc::CreateChannel(Sprintf("127.0.0.1:%d", port), grpc::InsecureChannelCredentials());
}

// Keeps a call that gets no answer from hanging the test. It must be set before the call, and
// every call needs a context of its own, as gRPC does not allow reuse.
void SetDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(30));
}

class Receiver : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. The tailer is
  // returned even after a failed start.
  std::shared_ptr<Tailer> Started(std::string_view data_type, Options options = {}) {
    auto t = NewTailer(view_, ingester_, Source(data_type), options);
    auto started = t->Start(Context());
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_GT(t->Port(), 0);
    return t;
  }

  // Both outlive the tailers, which are locals of the test body. Tailers started in one test share
  // the same ingester.
  std::shared_ptr<View> view_ = std::make_shared<View>();
  std::shared_ptr<Ingester> ingester_ = std::make_shared<Ingester>();
};

TEST_F(Receiver, HandsOnEachResourceRecordInOrderAndRefusesOtherServices) {
  auto tailer = Started(kLogType);
  auto channel = Dial(tailer->Port());
  collector::logs::v1::ExportLogsServiceRequest request;
  // Each body gets a resource entry of its own, and the receiver makes one message per entry, so
  // three are expected.
  for (const char* body : {"one", "two", "three"}) {
    auto r = SampleLogRecord();
    r.mutable_body()->set_string_value(body);
    *request.add_resource_logs() = ResourceWith(r);
  }
  collector::logs::v1::ExportLogsServiceResponse response;
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto status =
      collector::logs::v1::LogsService::NewStub(channel)->Export(&ctx, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(response.has_partial_success());

  const std::string group = Source(kLogType).GroupName();
  // The sizes differ only by the body text: 52 plus its length gives 55 for "one" and "two", and
  // 57 for "three".
  const int64_t sizes[] = {55, 55, 57};
  int i = 0;
  for (const char* body : {"one", "two", "three"}) {
    SCOPED_TRACE(body);
    auto m = ingester_->Next();
    EXPECT_EQ(m.ID, group);
    EXPECT_EQ(m.ObjectType, "otlp_log");
    // The record travels as a typed object, so the byte payload stays empty and CustomSize carries
    // the size.
    EXPECT_TRUE(m.Data.empty());
    EXPECT_EQ(m.Timestamp, 0);
    EXPECT_EQ(m.CustomSize, sizes[i++]);
    const auto* record = m.Object.AsObjectOf<model::otlp::LogsRecord>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->message().scope_logs(0).log_records(0).body().string_value(), body);
  }

  // The trace service is not served on a log source's port.
  collector::trace::v1::ExportTraceServiceRequest spans;
  spans.add_resource_spans();
  collector::trace::v1::ExportTraceServiceResponse spans_response;
  grpc::ClientContext trace_ctx;
  SetDeadline(trace_ctx);
  // Sent over the same channel that just served logs, so the refusal concerns the service and not
  // the connection.
  status = collector::trace::v1::TraceService::NewStub(channel)->Export(&trace_ctx, spans,
                                                                        &spans_response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto health = tailer->Health();
  EXPECT_EQ(health.Status, "ok");
  EXPECT_EQ(health.Metrics.Find("running")->AsBool(), true);
  EXPECT_EQ(health.Metrics.Find("component")->AsText(), "tailer");
  // Having no error is reported as this text, not as a missing field.
  EXPECT_EQ(health.Metrics.Find("last_error")->AsText(), "<nil>");
  EXPECT_EQ(health.Metrics.Find("error.count")->AsFloat64(), 0.0);

  ASSERT_TRUE(tailer->Stop(Context()));
  // Stopping the tailer also stops its ingester, exactly once.
  EXPECT_EQ(ingester_->stops, 1);
  EXPECT_EQ(tailer->Health().Metrics.Find("running")->AsBool(), false);
  EXPECT_EQ(tailer->Health().Status, "nok");
  EXPECT_EQ(view_->log.Count("OTLP tailer started for " + tailer->Name()), 1u);
  EXPECT_EQ(view_->log.Count(tailer->Name() + " OTLP tailer stopped"), 1u);
}

// Both tailers feed one ingester. The metrics are sent only after the trace message was taken out,
// so Next() cannot mix them up.
TEST_F(Receiver, TwoSourcesServeTracesAndMetricsOnTheirOwnPorts) {
  auto traces = Started(kTraceType);
  auto metrics_tailer = Started(kMetricType);
  ASSERT_NE(traces->Port(), metrics_tailer->Port());

  collector::trace::v1::ExportTraceServiceRequest spans;
  spans.add_resource_spans()->add_scope_spans()->add_spans()->set_name("op");
  collector::trace::v1::ExportTraceServiceResponse spans_response;
  grpc::ClientContext trace_ctx;
  SetDeadline(trace_ctx);
  // The stub is a temporary, which is enough because Export blocks and the stub lives until the
  // end of the full expression.
  auto status = collector::trace::v1::TraceService::NewStub(Dial(traces->Port()))
                    ->Export(&trace_ctx, spans, &spans_response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  auto m = ingester_->Next();
  EXPECT_EQ(m.ObjectType, "otlp_trace");
  EXPECT_EQ(m.CustomSize, 34);
  ASSERT_NE(m.Object.AsObjectOf<model::otlp::TracesRecord>(), nullptr);

  collector::metrics::v1::ExportMetricsServiceRequest points;
  points.add_resource_metrics()->add_scope_metrics()->add_metrics()->set_name("cpu");
  collector::metrics::v1::ExportMetricsServiceResponse points_response;
  grpc::ClientContext metric_ctx;
  SetDeadline(metric_ctx);
  status = collector::metrics::v1::MetricsService::NewStub(Dial(metrics_tailer->Port()))
               ->Export(&metric_ctx, points, &points_response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  m = ingester_->Next();
  EXPECT_EQ(m.ObjectType, "otlp_metric");
  EXPECT_EQ(m.CustomSize, 3);
  ASSERT_NE(m.Object.AsObjectOf<model::otlp::MetricsRecord>(), nullptr);
}

TEST_F(Receiver, RefusedStartsLeaveNothingOpenAndMayBeRetried) {
  // The factory function accepts the unknown data type; the refusal comes from Start.
  auto profile = NewTailer(view_, ingester_, Source("otlp_profile"));
  auto started = profile->Start(Context());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "otlp tailer doesn't support data type otlp_profile");
  EXPECT_EQ(profile->Health().Metrics.Find("running")->AsBool(), false);
  EXPECT_TRUE(profile->Stop(Context()));
  EXPECT_EQ(ingester_->stops, 0);  // Stop after a failed Start has nothing to stop

  // A port another socket listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  // Reads back the port that bind chose. It is in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint64_t port = ntohs(a.sin_port);

  auto busy = NewTailer(view_, ingester_, Source(kLogType, port));
  started = busy->Start(Context());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr(Sprintf("failed to listen for port %d, err: ", port)));
  EXPECT_THAT(started.error().message(), HasSubstr("in use"));
  // A refused start must not leave a port behind, as callers take a positive value for a listening
  // receiver.
  EXPECT_EQ(busy->Port(), 0);
  ::close(fd);
  // Once the port is free the same receiver starts.
  started = busy->Start(Context());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(busy->Port(), static_cast<int>(port));
  EXPECT_TRUE(busy->Stop(Context()));
  // A second Stop succeeds without effect: the count below is 1 after three Stop calls in this
  // test, the first of them on a receiver that never started.
  EXPECT_TRUE(busy->Stop(Context()));
  EXPECT_EQ(ingester_->stops, 1);
}

TEST_F(Receiver, ExportWaitingOnAFullQueueAnswersUnavailableAtStopAndQueuedRecordsArrive) {
  // Set before the start, so that the very first record is caught.
  ingester_->Hold();
  // With room for one, three records fill everything: the first is held in Ingest, the second
  // takes the queue, and the third keeps the export waiting.
  auto tailer = Started(kLogType, {.queue_capacity = 1});
  collector::logs::v1::ExportLogsServiceRequest request;
  for (int i = 0; i < 3; ++i) *request.add_resource_logs() = ResourceWith(SampleLogRecord());
  auto stub = collector::logs::v1::LogsService::NewStub(Dial(tailer->Port()));
  // The export blocks, so it runs on its own thread. It uses stub and request by reference; both
  // live until call.get() has returned.
  auto call = std::async(std::launch::async, [&] {
    collector::logs::v1::ExportLogsServiceResponse response;
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    return stub->Export(&ctx, request, &response);
  });
  // The first record is with the held ingester: the export is under way.
  auto first = ingester_->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(first);

  // Runs on another thread because Stop has to wait for the held record, and this thread is the
  // one that releases it.
  auto stopped = std::async(std::launch::async, [&] { return tailer->Stop(Context()); });
  // Collected before Release: the export must be ended by the stop itself, not by room appearing
  // in the queue.
  auto status = call.get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  // Has to come before stopped.get(), otherwise both sides would wait for each other.
  ingester_->Release();
  ASSERT_TRUE(stopped.get());
  // Whatever was queued before the stop reached the ingester before it was stopped.
  EXPECT_FALSE(ingester_->ingest_after_stop);
  EXPECT_EQ(ingester_->stops, 1);
}

TEST_F(Receiver, RequestsOverTheReceiveLimitAreRefused) {
  // The 2048-byte body alone exceeds the limit of 1024, whatever the other fields add.
  auto tailer = Started(kLogType, {.max_receive_bytes = 1024});
  collector::logs::v1::ExportLogsServiceRequest request;
  auto r = SampleLogRecord();
  r.mutable_body()->set_string_value(std::string(2048, 'x'));
  *request.add_resource_logs() = ResourceWith(r);
  collector::logs::v1::ExportLogsServiceResponse response;
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto status = collector::logs::v1::LogsService::NewStub(Dial(tailer->Port()))
                    ->Export(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // TryReceive does not wait. It need not, since the export has already been answered and a record
  // handed on would have been queued by then or never.
  EXPECT_FALSE(ingester_->got.TryReceive().has_value());
}

TEST_F(Receiver, ARequestThatDoesNotParseIsRefusedAndHandsOnNothing) {
  auto tailer = Started(kLogType);
  // The service is built directly on the running tailer and called with raw bytes, because a
  // generated client can only send messages that serialize properly.
  internal::LogService service(*tailer, internal::kLogsExport);
  // The literal holds no zero byte, so building the string from a C string keeps all five bytes.
  grpc::Slice slice(std::string("\x0a\xff\xff\xff\x0f"));  // a record longer than the body
  grpc::ByteBuffer body(&slice, 1);
  EXPECT_EQ(service.Export(body).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // An empty request is a valid one without records.
  grpc::ByteBuffer empty;
  // An empty body parses to a request with no records, so it succeeds and still hands nothing on.
  EXPECT_TRUE(service.Export(empty).ok());
  EXPECT_FALSE(ingester_->got.TryReceive().has_value());
}

TEST_F(Receiver, TheInputFactoryBuildsItForOTLPSources) {
  ingest::testing::Run run;
  TailerDeps deps;
  deps.ingester = ingester_;
  auto built = ingest::NewTailer(run.View(), deps, Source(kLogType), {}, *run.tailers);
  ASSERT_FALSE(built.error);
  // The factory returns the general tailer type; the cast proves which input was built and gives
  // access to Port().
  auto* tailer = dynamic_cast<Tailer*>(built.tailer.get());
  ASSERT_NE(tailer, nullptr);
  EXPECT_EQ(tailer->Name(), Source(kLogType).Name() + "-tailer");
  // Building does not start the tailer, so the start and the stop are left to the test.
  ASSERT_TRUE(tailer->Start(Context()));
  EXPECT_GT(tailer->Port(), 0);
  EXPECT_TRUE(tailer->Stop(Context()));
}

// ---- the OpenTelemetry SDK's gRPC exporters as the senders ---------------------------------

std::map<std::string, const common::AnyValue*> Attributes(
    const google::protobuf::RepeatedPtrField<common::KeyValue>& list) {
  // Holds pointers into the list, so the map is valid only while the message it came from lives
  // unchanged. For a repeated key the last value wins.
  std::map<std::string, const common::AnyValue*> out;
  for (const auto& kv : list) out[kv.key()] = &kv.value();
  return out;
}

void ExpectPeerResourceAndScope(const opentelemetry::proto::resource::v1::Resource& resource,
                                const common::InstrumentationScope& scope) {
  auto attrs = Attributes(resource.attributes());
  // Checked before the lookup, because operator[] would insert a null pointer for a missing key
  // and the next line would follow it. A failure returns from this helper only, and the calling
  // test goes on.
  ASSERT_TRUE(attrs.contains("service.name"));
  EXPECT_EQ(attrs["service.name"]->string_value(), "peer-svc");
  ASSERT_TRUE(attrs.contains("deployment.environment"));
  EXPECT_EQ(attrs["deployment.environment"]->string_value(), "test");
  EXPECT_TRUE(attrs.contains("telemetry.sdk.language")) << "the SDK's own resource is kept";
  EXPECT_EQ(scope.name(), "peer-lib");
  EXPECT_EQ(scope.version(), "2.0.0");
}

// Logs, metrics and traces from the OpenTelemetry SDK's gRPC exporters reach their sources with
// the resource, scope, attributes, bodies and values the application gave them.
TEST_F(Receiver, RecordsFromTheOpenTelemetryExporters) {
  FQ_REQUIRE_PEER(test::FindNodePeer("@opentelemetry/exporter-trace-otlp-grpc"),
                  "node with the OpenTelemetry gRPC exporters (tests/peers)");
  // All three are started first, since their ports are arguments of the script.
  auto logs_tailer = Started(kLogType);
  auto metrics_tailer = Started(kMetricType);
  auto traces_tailer = Started(kTraceType);
  auto sent =
      test::RunShell(Sprintf("node %s/tests/peers/otlp_grpc_export.js %d %d %d", FQ_SOURCE_DIR,
                             logs_tailer->Port(), metrics_tailer->Port(), traces_tailer->Port()));
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  ASSERT_THAT(sent.output, HasSubstr("DONE"));
  const size_t at = sent.output.find("TRACE ");
  ASSERT_NE(at, std::string::npos);
  // Skips the 6 characters of "TRACE " and takes 32 hex digits, the text form of a 16-byte trace
  // ID. It is compared with the root span at the end.
  const std::string trace_hex = sent.output.substr(at + 6, 32);

  std::vector<logs::LogRecord> log_records;
  // Keyed by name, so a metric exported more than once counts once and its latest state is kept.
  std::map<std::string, metrics::Metric> metric_by_name;
  std::vector<trace::Span> spans;
  // The three sources share one ingester and their messages can come in any mix, so the loop runs
  // until every kind has its minimum. Each wait may take 30 s, and a timeout ends the test with
  // the counts so far.
  while (log_records.size() < 2 || metric_by_name.size() < 3 || spans.size() < 2) {
    auto m = ingester_->got.ReceiveFor(seconds(30));
    ASSERT_TRUE(m) << "logs " << log_records.size() << ", metrics " << metric_by_name.size()
                   << ", spans " << spans.size();
    // Exactly one of these casts fits, as the record's type depends on the source that received
    // it.
    if (const auto* r = m->Object.AsObjectOf<model::otlp::LogsRecord>()) {
      for (const auto& sl : r->message().scope_logs()) {
        ExpectPeerResourceAndScope(r->message().resource(), sl.scope());
        // Copied out, because the message and its record go away at the end of the round.
        log_records.insert(log_records.end(), sl.log_records().begin(), sl.log_records().end());
      }
    } else if (const auto* r = m->Object.AsObjectOf<model::otlp::MetricsRecord>()) {
      for (const auto& sm : r->message().scope_metrics()) {
        ExpectPeerResourceAndScope(r->message().resource(), sm.scope());
        for (const auto& metric : sm.metrics()) metric_by_name[metric.name()] = metric;
      }
    } else if (const auto* r = m->Object.AsObjectOf<model::otlp::TracesRecord>()) {
      for (const auto& ss : r->message().scope_spans()) {
        ExpectPeerResourceAndScope(r->message().resource(), ss.scope());
        spans.insert(spans.end(), ss.spans().begin(), ss.spans().end());
      }
    }
  }

  // The loop only guarantees at least two, so this catches a surplus record.
  ASSERT_EQ(log_records.size(), 2u);
  EXPECT_EQ(log_records[0].body().string_value(), "peer log one");
  EXPECT_EQ(log_records[0].severity_text(), "WARN");
  EXPECT_EQ(log_records[0].severity_number(), logs::SEVERITY_NUMBER_WARN);
  auto attrs = Attributes(log_records[0].attributes());
  ASSERT_TRUE(attrs.contains("user.id") && attrs.contains("ok"));
  EXPECT_EQ(attrs["user.id"]->int_value(), 42);
  EXPECT_TRUE(attrs["ok"]->bool_value());
  EXPECT_GT(log_records[0].time_unix_nano(), 0u);
  // A structured body is a list of the same key-value type as attributes, so the same helper reads
  // it.
  auto body = Attributes(log_records[1].body().kvlist_value().values());
  ASSERT_TRUE(body.contains("text") && body.contains("n"));
  EXPECT_EQ(body["text"]->string_value(), "peer log two");
  EXPECT_EQ(body["n"]->double_value(), 1.5);
  EXPECT_EQ(log_records[1].severity_number(), logs::SEVERITY_NUMBER_ERROR);

  ASSERT_TRUE(metric_by_name.contains("peer.requests"));
  const auto& requests = metric_by_name["peer.requests"];
  EXPECT_EQ(requests.unit(), "1");
  EXPECT_TRUE(requests.sum().is_monotonic());
  // Collected by route because the order of the data points is not fixed. Comparing whole maps
  // also rejects an unexpected route.
  std::map<std::string, int64_t> by_route;
  for (const auto& p : requests.sum().data_points()) {
    by_route[Attributes(p.attributes())["route"]->string_value()] = p.as_int();
  }
  EXPECT_EQ(by_route, (std::map<std::string, int64_t>{{"/a", 3}, {"/b", 4}}));
  ASSERT_TRUE(metric_by_name.contains("peer.latency"));
  const auto& latency = metric_by_name["peer.latency"].histogram().data_points();
  // Both measurements must land in a single data point, with a count of 2 and a sum of 20.
  ASSERT_EQ(latency.size(), 1);
  EXPECT_EQ(latency[0].count(), 2u);
  EXPECT_EQ(latency[0].sum(), 20.0);
  EXPECT_EQ(metric_by_name["peer.latency"].unit(), "ms");
  ASSERT_TRUE(metric_by_name.contains("peer.temperature"));
  ASSERT_EQ(metric_by_name["peer.temperature"].gauge().data_points_size(), 1);
  EXPECT_EQ(metric_by_name["peer.temperature"].gauge().data_points(0).as_double(), 21.5);

  ASSERT_EQ(spans.size(), 2u);
  const trace::Span* root = nullptr;
  const trace::Span* child = nullptr;
  // The conditional yields one of the two pointers as the target of the assignment. Any name other
  // than "peer-op" goes to child, so the child's name is checked separately, and two spans of one
  // kind leave the other pointer null.
  for (const auto& span : spans) (span.name() == "peer-op" ? root : child) = &span;
  ASSERT_TRUE(root != nullptr && child != nullptr);
  EXPECT_EQ(child->name(), "peer-child");
  std::string hex;
  // The ID is raw bytes; reading them as unsigned keeps each within 0 to 255, so 16 bytes become
  // 32 digits.
  for (unsigned char c : root->trace_id()) hex += Sprintf("%02x", c);
  EXPECT_EQ(hex, trace_hex);
  EXPECT_EQ(child->trace_id(), root->trace_id());
  // Together with the equal trace IDs this shows that the parent link survived the transfer.
  EXPECT_EQ(child->parent_span_id(), root->span_id());
  EXPECT_EQ(root->kind(), trace::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(root->status().code(), trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(root->status().message(), "boom");
  EXPECT_EQ(Attributes(root->attributes())["http.route"]->string_value(), "/a");
  ASSERT_EQ(root->events_size(), 1);
  EXPECT_EQ(root->events(0).name(), "peer-event");
  EXPECT_GE(root->end_time_unix_nano(), root->start_time_unix_nano());
}

}  // namespace
}  // namespace fq::ingest::otlp
