// The OTLP destination against an in-test receiver of the three collector services: exports in
// the order spans, logs, metrics with the records as given, the records that are skipped,
// partial-success answers, an unreachable or oversized receiver, TLS with a self-signed
// certificate, and plaintext only under `insecure`.
#include "fq/destinations/otlp/otlp.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "destinations/metric_support.h"
#include "fakes/otlp/grpcjs_receiver.h"
#include "fq/codec/json.h"
#include "fq/destinations/otlp/register.h"
#include "fq/model/otlp/record.h"
#include "fq/output/destination_registry.h"
#include "otlp/collector/logs_service.grpc.pb.h"
#include "otlp/collector/metrics_service.grpc.pb.h"
#include "otlp/collector/trace_service.grpc.pb.h"
#include "support/peers.h"
#include "support/started.h"
#include "support/temp_dir.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
namespace collector = opentelemetry::proto::collector;
namespace logs_v1 = opentelemetry::proto::logs::v1;
namespace metrics_v1 = opentelemetry::proto::metrics::v1;
namespace trace_v1 = opentelemetry::proto::trace::v1;

// What the receiver got, in arrival order: the service and the request's bytes.
struct Received {
  std::string service;
  std::string bytes;
};

// State shared by the test and the three services. The handlers run on the gRPC server's threads,
// so mu guards the fields, and a test sets them before it pushes.
struct Script {
  std::mutex mu;
  std::vector<Received> got;
  // The trace and log services both answer with this number of rejected records. The metrics
  // service ignores it.
  int64_t reject = 0;
  std::string reject_message;
  // Number of filler bytes added to the trace service's error message, used to make an answer too
  // large.
  size_t answer_padding = 0;
  // While set, a trace export waits until it is released (a receiver that never answers).
  bool hold = false;
  std::condition_variable released;
  // Changes hold under the lock, so a handler cannot check the old value and then miss the
  // notification. Notifying after the lock is given up lets the woken handler take it at once.
  void Release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    released.notify_all();
  }
  // Stores the serialized bytes, which lets a test compare the whole request and not just chosen
  // fields. The lock makes the vector's order the arrival order.
  void Record(std::string service, const google::protobuf::Message& m) {
    std::lock_guard lock(mu);
    got.push_back({std::move(service), m.SerializeAsString()});
  }
  // Returns a copy, so the caller can look through it while more exports arrive.
  std::vector<Received> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

class Traces final : public collector::trace::v1::TraceService::Service {
 public:
  explicit Traces(Script& s) : s_(s) {}
  grpc::Status Export(grpc::ServerContext*, const collector::trace::v1::ExportTraceServiceRequest* r,
                      collector::trace::v1::ExportTraceServiceResponse* out) override {
    // Recorded before the wait, so a test can see that an export has arrived while its answer is
    // still held back. Record takes the mutex itself, which is not recursive, so it must also come
    // before the lock below.
    s_.Record("traces", *r);
    std::unique_lock lock(s_.mu);
    // Gives up the mutex while waiting. Otherwise neither Got nor Release could run while an
    // export is held.
    s_.released.wait(lock, [this] { return !s_.hold; });
    // A message alone is enough for a partial-success answer with 0 rejected spans. The oversized
    // answer is made this way.
    if (s_.reject > 0 || !s_.reject_message.empty()) {
      out->mutable_partial_success()->set_rejected_spans(s_.reject);
      out->mutable_partial_success()->set_error_message(s_.reject_message +
                                                        std::string(s_.answer_padding, 'x'));
    }
    return grpc::Status::OK;
  }

 private:
  Script& s_;
};

class Logs final : public collector::logs::v1::LogsService::Service {
 public:
  explicit Logs(Script& s) : s_(s) {}
  grpc::Status Export(grpc::ServerContext*, const collector::logs::v1::ExportLogsServiceRequest* r,
                      collector::logs::v1::ExportLogsServiceResponse* out) override {
    s_.Record("logs", *r);
    std::lock_guard lock(s_.mu);
    // Unlike the trace service, this one answers with partial success only for a count above 0 and
    // adds no padding.
    if (s_.reject > 0) {
      out->mutable_partial_success()->set_rejected_log_records(s_.reject);
      out->mutable_partial_success()->set_error_message(s_.reject_message);
    }
    return grpc::Status::OK;
  }

 private:
  Script& s_;
};

// Answers with plain success whatever the script says, so rejections come from the other two
// services alone.
class Metrics final : public collector::metrics::v1::MetricsService::Service {
 public:
  explicit Metrics(Script& s) : s_(s) {}
  grpc::Status Export(grpc::ServerContext*,
                      const collector::metrics::v1::ExportMetricsServiceRequest* r,
                      collector::metrics::v1::ExportMetricsServiceResponse*) override {
    s_.Record("metrics", *r);
    return grpc::Status::OK;
  }

 private:
  Script& s_;
};

// A receiver of the three services on a free loopback port.
struct Receiver {
  // The script comes first because the services keep references to it, and the server comes last
  // so that it is destroyed before the services registered with it.
  Script script;
  Traces traces{script};
  Logs logs{script};
  Metrics metrics{script};
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  explicit Receiver(std::shared_ptr<grpc::ServerCredentials> creds = nullptr) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, and gRPC writes the chosen one into port when the
    // server starts. Tests can therefore run side by side.
    b.AddListeningPort("127.0.0.1:0", creds ? creds : grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&traces);
    b.RegisterService(&logs);
    b.RegisterService(&metrics);
    server = b.BuildAndStart();
  }
  // A deadline of now cancels calls that are still open instead of waiting for them to finish.
  ~Receiver() { server->Shutdown(std::chrono::system_clock::now()); }
};

// The ids have the lengths OTLP prescribes, 16 bytes for a trace and 8 for a span, so a strict
// receiver can accept them.
trace_v1::ResourceSpans Spans(std::string name) {
  trace_v1::ResourceSpans rs;
  auto* span = rs.add_scope_spans()->add_spans();
  span->set_name(std::move(name));
  span->set_trace_id(std::string(16, 't'));
  span->set_span_id(std::string(8, 's'));
  return rs;
}

logs_v1::ResourceLogs LogsOf(std::string body) {
  logs_v1::ResourceLogs rl;
  rl.add_scope_logs()->add_log_records()->mutable_body()->set_string_value(std::move(body));
  return rl;
}

metrics_v1::ResourceMetrics MetricsOf(std::string name) {
  metrics_v1::ResourceMetrics rm;
  auto* m = rm.add_scope_metrics()->add_metrics();
  m->set_name(std::move(name));
  // 1.5 has an exact binary form, so it can be compared for equality after its way through
  // protobuf and JSON.
  m->mutable_gauge()->add_data_points()->set_as_double(1.5);
  return rm;
}

// The record type R is named by the caller and the message type M is deduced. Record and type
// string are set independently of each other, so a test can pair a logs record with "otlp_trace".
template <class R, class M>
model::Observation Carrying(M message, std::string type) {
  model::Observation o;
  o.Object = Value::MakeObject<R>(std::move(message));
  o.ObjectType = std::move(type);
  return o;
}

struct OTLPTest : ::testing::Test {
  TestRun r;
  // The default is "log" because the records of all three services travel in groups of the log
  // kind, spans and metrics included.
  std::shared_ptr<otlp::Pusher> Make(otlp::Settings s, std::string_view features = "log") {
    auto p = test::Started(otlp::NewPusher(r.view, FeaturesOf(features), "collector", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  // Settings for a receiver on this machine without TLS. Tests of TLS start from empty settings or
  // must switch Insecure off.
  static otlp::Settings Plain(int port) {
    otlp::Settings s;
    s.Host = "127.0.0.1";
    s.Port = static_cast<uint64_t>(port);
    s.Insecure = true;
    return s;
  }
};

// Eight observations are pushed in the log group and four are sent: both traces, the log and the
// metric. The mislabelled record, the one with another type, the line and the plain metric are
// skipped without failing the push.
TEST_F(OTLPTest, ThreeExportsInOrderWithTheRecordsAsGiven) {
  Receiver rx;
  auto p = Make(Plain(rx.port));
  EXPECT_EQ(p->Name(), "OTLP-Pusher:collector");
  EXPECT_FALSE(r.run.log.Has("plaintext")) << "a loopback receiver needs no warning";
  const auto s1 = Spans("first"), s2 = Spans("second");
  const auto l1 = LogsOf("hello");
  const auto m1 = MetricsOf("cpu");
  // A logs record that claims to be a trace. The type string selects the trace export, the stored
  // object does not match it, and the mismatch is logged.
  auto wrong = Carrying<model::otlp::LogsRecord>(LogsOf("not a span"), "otlp_trace");
  // The metric is given first and the traces last, so the arrival order checked below cannot come
  // from the input order.
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("log", "otlp",
             {Carrying<model::otlp::MetricsRecord>(m1, "otlp_metric"),
              Carrying<model::otlp::LogsRecord>(l1, "otlp_log"),
              Carrying<model::otlp::TracesRecord>(s1, "otlp_trace"), wrong,
              Carrying<model::otlp::TracesRecord>(s2, "otlp_trace"),
              Carrying<model::otlp::TracesRecord>(Spans("other type"), "k8s_event"), Line("x"),
              Metric(2)}),
       // Not a log-kind group: nothing of it goes.
       Group("metric", "otlp", {Carrying<model::otlp::TracesRecord>(Spans("m"), "otlp_trace")})},
      Sync())));
  auto got = rx.script.Got();
  // One export for each service: the two trace records share a single request.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].service, "traces");
  EXPECT_EQ(got[1].service, "logs");
  EXPECT_EQ(got[2].service, "metrics");
  // The expected requests are built from the same messages and compared as bytes, so a changed
  // field, an extra record or swapped spans would show.
  collector::trace::v1::ExportTraceServiceRequest want_traces;
  *want_traces.add_resource_spans() = s1;
  *want_traces.add_resource_spans() = s2;
  EXPECT_EQ(got[0].bytes, want_traces.SerializeAsString());
  collector::logs::v1::ExportLogsServiceRequest want_logs;
  *want_logs.add_resource_logs() = l1;
  EXPECT_EQ(got[1].bytes, want_logs.SerializeAsString());
  collector::metrics::v1::ExportMetricsServiceRequest want_metrics;
  *want_metrics.add_resource_metrics() = m1;
  EXPECT_EQ(got[2].bytes, want_metrics.SerializeAsString());
  EXPECT_TRUE(
      r.run.log.Has("got Object of type *v1.ResourceLogs but expects (*v1Trace.ResourceSpans)"));
  // Only the four records that were sent count towards the total.
  const int64_t sizes = model::otlp::TracesSize(&s1) + model::otlp::TracesSize(&s2) +
                        model::otlp::LogsSize(&l1) + model::otlp::MetricsSize(&m1);
  // Polled instead of read once, so the test does not depend on the counter being up to date when
  // the push returns.
  EXPECT_TRUE(Eventually([&] { return p->TotalBytes() == sizes; })) << p->TotalBytes();

  // A destination without the "log" data set sends nothing, and nothing is no error.
  auto metric_only = Make(Plain(rx.port), "metric");
  ASSERT_TRUE(metric_only->BatchPush(Batch(
      {Group("log", "otlp", {Carrying<model::otlp::TracesRecord>(s1, "otlp_trace")})}, Sync())));
  // This pusher does have the "log" data set, but the batch holds no log group, so the receiver's
  // count stays at three.
  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync())));
  EXPECT_EQ(rx.script.Got().size(), 3u);

  ASSERT_TRUE(p->Stop(Background()));
  ASSERT_TRUE(p->Stop(Background())) << "a second stop is no error";
  // Even an empty batch is refused after the stop, so the check for a running pusher comes before
  // any look at the content.
  auto after = p->BatchPush(Batch({}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "OTLP-Pusher:collector is not running so cannot process BatchPush");
}

TEST_F(OTLPTest, PartialSuccessIsLoggedAndCounted) {
  Receiver rx;
  {
    // The handlers read these fields under the same mutex.
    std::lock_guard lock(rx.script.mu);
    rx.script.reject = 2;
    rx.script.reject_message = "spans too old";
  }
  auto p = Make(Plain(rx.port));
  // Partial success is not an error for the push: the receiver has answered, and sending again is
  // not asked for.
  ASSERT_TRUE(
      p->BatchPush(Batch({Group("log", "otlp",
                                {Carrying<model::otlp::TracesRecord>(Spans("a"), "otlp_trace"),
                                 Carrying<model::otlp::LogsRecord>(LogsOf("b"), "otlp_log")})},
                         Sync())));
  // Two spans and two log records are rejected, one answer from each service, and the counter adds
  // them up.
  EXPECT_EQ(p->Rejected(), 4);
  EXPECT_TRUE(r.run.log.Has("rejected 2 spans, err: spans too old"));
  EXPECT_TRUE(r.run.log.Has("rejected 2 log records, err: spans too old"));
}

TEST_F(OTLPTest, FailedAndOversizedAnswersFailTheSend) {
  {
    // Nothing listens: construction succeeds, every export fails.
    int closed = 0;
    {
      // Starting a receiver and letting it go yields a port that was free a moment ago and has no
      // listener now.
      Receiver gone;
      closed = gone.port;
    }
    auto p = Make(Plain(closed));
    auto sent = p->BatchPush(Batch(
        {Group("log", "otlp", {Carrying<model::otlp::TracesRecord>(Spans("a"), "otlp_trace")})},
        Sync()));
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), HasSubstr("rpc error: code = Unavailable desc = "));
    // With no host and port 0 the target is ":0". Construction accepts this, as no connection has
    // to succeed at that point.
    otlp::Settings empty;
    empty.Insecure = true;
    auto none = Make(empty);
    EXPECT_EQ(none->target(), ":0");
  }
  Receiver rx;
  {
    std::lock_guard lock(rx.script.mu);
    // The rejected count stays 0, so the message alone makes the trace service add partial success
    // to its answer.
    rx.script.reject_message = "big";
    // 2 << 20 is 2,097,152 bytes, twice the 1 MiB that the pusher accepts in an answer.
    rx.script.answer_padding = 2 << 20;
  }
  auto p = Make(Plain(rx.port));
  auto sent = p->BatchPush(
      Batch({Group("log", "otlp", {Carrying<model::otlp::TracesRecord>(Spans("a"), "otlp_trace")})},
            Sync()));
  ASSERT_FALSE(sent) << "an answer over 1 MiB is refused";
  EXPECT_THAT(sent.error().message(), HasSubstr("rpc error: code = ResourceExhausted desc = "));
}

TEST_F(OTLPTest, StopEndsAnExportTheReceiverNeverAnswers) {
  Receiver rx;
  {
    std::lock_guard lock(rx.script.mu);
    // Must be set before the push, or the handler could answer before the stop is tried.
    rx.script.hold = true;
  }
  auto p = Make(Plain(rx.port));
  // Pushed without Sync(), so the call returns while the export is still waiting for its answer.
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("log", "otlp", {Carrying<model::otlp::TracesRecord>(Spans("a"), "otlp_trace")})})));
  // The handler records the request before it starts to wait, so one entry means that the export
  // is in flight.
  ASSERT_TRUE(Eventually([&] { return rx.script.Got().size() == 1; })) << "the export is out";
  auto [deadline, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // Stop runs on a thread of its own, so the test can limit the wait to 30 seconds and report a
  // stop that hangs.
  auto stopped = std::async(std::launch::async, [&, d = deadline] { return p->Stop(d); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The release is needed after a timely stop too: the handler still waits on the condition, and
  // the receiver could not shut down around it.
  rx.script.Release();  // lets a stop that waits on the export end, so the test does not hang
  EXPECT_TRUE(in_time) << "the stop deadline cancels the export in flight";
  // A stop that had to cancel an export still reports success.
  EXPECT_TRUE(stopped.get());
  cancel();
}

// A self-signed certificate for localhost and 127.0.0.1, and its key, as PEM files.
struct SelfSigned {
  test::TempDir dir{"otlp-tls"};
  std::string cert_pem, key_pem;
  SelfSigned() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago, which leaves room for small clock differences, until a year from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(x, n);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, since the extensions below are built
    // in this context.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Clients compare the host they dial with the alternative names, so both spellings the tests
    // could use are listed. CA:TRUE lets the certificate be its own trust root when given as the
    // CA file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after the names, dates, key and extensions, because the signature covers them
    // and a later change would make it invalid.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text must be copied out before the BIO
    // is freed.
    long len = BIO_get_mem_data(b, &data);
    cert_pem.assign(data, static_cast<size_t>(len));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    // No cipher and no password: the key is written unencrypted, so the server can load it without
    // asking.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    len = BIO_get_mem_data(b, &data);
    key_pem.assign(data, static_cast<size_t>(len));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    // Only the certificate goes to disk here. The key stays in memory for Server().
    test::WriteFile(CA(), cert_pem);
  }
  std::string CA() const { return dir.Path("ca.pem"); }
  // Offers the certificate with its key and does not ask clients for one of their own.
  std::shared_ptr<grpc::ServerCredentials> Server() const {
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({key_pem, cert_pem});
    return grpc::SslServerCredentials(o);
  }
};

TEST_F(OTLPTest, TLSVerifiesTheReceiverByDefault) {
  SelfSigned certs;
  Receiver rx(certs.Server());
  auto batch = [] {
    return Batch(
        {Group("log", "otlp", {Carrying<model::otlp::LogsRecord>(LogsOf("a"), "otlp_log")})},
        Sync());
  };
  // Neither TLS nor Insecure is set, and the default this leads to is TLS with verification.
  otlp::Settings s;
  s.Host = "localhost";
  s.Port = static_cast<uint64_t>(rx.port);
  {
    auto untrusted = Make(s);
    EXPECT_FALSE(untrusted->plaintext());
    EXPECT_FALSE(untrusted->BatchPush(batch())) << "the system's roots do not know the receiver";
  }
  s.TLS = model::TLS{};
  // Naming the receiver's own certificate as the authority is enough to trust it, with
  // verification still on.
  s.TLS->CAFile = certs.CA();
  auto trusted = Make(s);
  ASSERT_TRUE(trusted->BatchPush(batch()));
  // Starts again from empty TLS settings, so the CA file is gone and the next success is due to
  // DisableVerify alone.
  s.TLS = model::TLS{};
  s.TLS->DisableVerify = true;
  auto unverified = Make(s);
  ASSERT_TRUE(unverified->BatchPush(batch()));
  // Two exports arrived, from the trusting and the unverified pusher. The refused one failed in
  // the handshake and did not reach a service.
  EXPECT_EQ(rx.script.Got().size(), 2u);

  // Plaintext does not speak to a TLS receiver.
  auto plain = Make(Plain(rx.port));
  EXPECT_FALSE(plain->BatchPush(batch()));
}

TEST_F(OTLPTest, SettingsAndFactory) {
  // Plain already sets Insecure, so adding TLS settings creates the contradiction, and
  // construction refuses it instead of choosing one.
  otlp::Settings both = Plain(4317);
  both.TLS = model::TLS{};
  auto conflict = test::Started(otlp::NewPusher(r.view, FeaturesOf("log"), "c", both));
  ASSERT_FALSE(conflict);
  EXPECT_THAT(conflict.error().message(), HasSubstr("tls and insecure cannot both be set"));

  otlp::Settings bad;
  bad.Host = "localhost";
  bad.Port = 4317;
  bad.TLS = model::TLS{};
  // An unreadable CA file is reported when the pusher is built, not when it first sends.
  bad.TLS->CAFile = "/nonexistent/ca.pem";
  auto invalid = test::Started(otlp::NewPusher(r.view, FeaturesOf("log"), "c", bad));
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), HasSubstr("invalid tls config"));

  otlp::Settings remote = Plain(4317);
  // The same insecure settings as for a local receiver, but with a host elsewhere, are allowed and
  // produce a warning.
  remote.Host = "collector.example";
  auto p = Make(remote);
  EXPECT_EQ(p->target(), "collector.example:4317");
  EXPECT_TRUE(r.run.log.Has("sends to collector.example:4317 in plaintext"));

  for (auto [host, loopback] : {std::pair{"localhost", true},
                                {"127.0.0.2", true},
                                {"[::1]", true},
                                {"::1", true},
                                {"10.0.0.1", false},
                                {"localhost.example", false}}) {
    EXPECT_EQ(otlp::IsLoopbackHost(host), loopback) << host;
  }

  // Follows the path a configured destination takes: register the type, find its factory by name
  // and build from a map of values. The name in the result shows that the map was accepted and the
  // pusher made.
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(otlp::Register({.workflow = &types}));
  auto factory = types.Find("otlp");
  ASSERT_TRUE(factory);
  auto made = (**factory)(
      r.view.output, FeaturesOf("log"), "c",
      Value(ValueMap{
          {"host", Value("127.0.0.1")}, {"port", Value::Int64(4317)}, {"insecure", Value(true)}}));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->Name(), "OTLP-Pusher:c");
  ASSERT_TRUE((*made)->Stop(Background()));
}

// An independent receiver: @grpc/grpc-js serving the collector services and decoding with the
// project's published protos, over TLS (trusting the test's authority) and in plaintext
// (`insecure`). Each export arrives whole, in the order spans, logs, metrics.
TEST_F(OTLPTest, GrpcJsReceiverDecodesEveryExportOverTLSAndPlaintext) {
  FQ_REQUIRE_PEER(std::string(test::otlp::GrpcJsReceiver::Installed() ? "grpc-js" : ""),
                  "node with @grpc/grpc-js (tests/peers)");
  SelfSigned certs;
  // This receiver loads its certificate and key from files, so here the key is written to disk as
  // well.
  const std::string cert = certs.dir.Path("server.pem"), key = certs.dir.Path("server.key");
  test::WriteFile(cert, certs.cert_pem);
  test::WriteFile(key, certs.key_pem);
  auto spans = Spans("peer-span");
  auto* attr = spans.mutable_scope_spans(0)->mutable_spans(0)->add_attributes();
  attr->set_key("http.route");
  attr->mutable_value()->set_string_value("/a");
  auto logs = LogsOf("hello peer");
  logs.mutable_resource()->add_attributes()->set_key("service.name");
  // Index 0 is the attribute added in the statement before, so key and value end up in the same
  // entry.
  logs.mutable_resource()->mutable_attributes(0)->mutable_value()->set_string_value("svc");
  // Each round has its own receiver and pusher, so nothing from the TLS round can satisfy the
  // plaintext one.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plaintext");
    test::otlp::GrpcJsReceiver server;
    auto started = tls ? server.Start(cert, key) : server.Start();
    ASSERT_TRUE(started) << started.error().message();
    const int port = server.port();
    otlp::Settings s = Plain(port);
    if (tls) {
      // Plain switched Insecure on, and TLS settings next to it would be refused.
      s.Insecure = false;
      s.Host = "localhost";
      s.TLS = model::TLS{};
      s.TLS->CAFile = certs.CA();
    }
    auto p = Make(s);
    EXPECT_EQ(p->plaintext(), !tls);
    // Again the metric is given first, while traces are expected to arrive first.
    ASSERT_TRUE(p->BatchPush(
        Batch({Group("log", "otlp",
                     {Carrying<model::otlp::MetricsRecord>(MetricsOf("cpu"), "otlp_metric"),
                      Carrying<model::otlp::LogsRecord>(logs, "otlp_log"),
                      Carrying<model::otlp::TracesRecord>(spans, "otlp_trace")})},
              Sync())));
    std::vector<boost::json::value> got;
    // Each export is read as one JSON text. If none comes within 30 seconds, the receiver's error
    // output explains why.
    for (int i = 0; i < 3; ++i) {
      auto line = server.Next(std::chrono::seconds(30));
      ASSERT_TRUE(line) << server.Stderr();
      got.push_back(boost::json::parse(*line));
    }
    // Looks up a string by JSON pointer. A missing or non-string value gives "<missing>", so the
    // comparison fails with a readable text instead of dereferencing null.
    auto text = [](const boost::json::value& v, std::string_view pointer) {
      boost::system::error_code ec;
      const auto* at = v.find_pointer(pointer, ec);
      return at != nullptr && at->is_string() ? std::string(at->as_string()) : "<missing>";
    };
    EXPECT_EQ(text(got[0], "/service"), "traces");
    EXPECT_EQ(text(got[0], "/request/resourceSpans/0/scopeSpans/0/spans/0/name"), "peer-span");
    // The id's raw bytes appear as base64 in this receiver's JSON, so the expected text is encoded
    // the same way.
    EXPECT_EQ(text(got[0], "/request/resourceSpans/0/scopeSpans/0/spans/0/traceId"),
              codec::EncodeBase64(std::string(16, 't')));
    EXPECT_EQ(text(got[0], "/request/resourceSpans/0/scopeSpans/0/spans/0/attributes/0/key"),
              "http.route");
    EXPECT_EQ(text(got[0],
                   "/request/resourceSpans/0/scopeSpans/0/spans/0/attributes/0/value/stringValue"),
              "/a");
    EXPECT_EQ(text(got[1], "/service"), "logs");
    EXPECT_EQ(text(got[1], "/request/resourceLogs/0/scopeLogs/0/logRecords/0/body/stringValue"),
              "hello peer");
    EXPECT_EQ(text(got[1], "/request/resourceLogs/0/resource/attributes/0/value/stringValue"),
              "svc");
    EXPECT_EQ(text(got[2], "/service"), "metrics");
    EXPECT_EQ(text(got[2], "/request/resourceMetrics/0/scopeMetrics/0/metrics/0/name"), "cpu");
    boost::system::error_code ec;
    // The value is a number, which the text helper would report as missing, so it is looked up
    // here directly.
    const auto* value = got[2].find_pointer(
        "/request/resourceMetrics/0/scopeMetrics/0/metrics/0/gauge/dataPoints/0/asDouble", ec);
    ASSERT_NE(value, nullptr) << boost::json::serialize(got[2]);
    EXPECT_EQ(value->to_number<double>(), 1.5);
    // Stopped inside the loop, while the receiver of this round is still running.
    ASSERT_TRUE(p->Stop(Background()));
  }
}

}  // namespace
}  // namespace fq::destinations
