/*
 * Forwards OTLP records over gRPC without rewriting them. NewPusher checks the settings, picks
 * plaintext or TLS credentials, opens one channel with a stub per service and only then runs Init.
 * Convert sorts a batch's records by kind into up to three requests, and Send hands each to
 * Export, which lends the records to a protobuf request, ties the call to the context and turns
 * the answer into an outcome. StopExtras drops the connection, after which Export reports a
 * failure for any records it is given.
 */
#include "fq/destinations/otlp/otlp.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "fq/base/format.h"
#include "fq/model/otlp/record.h"
#include "fq/net/tls.h"
#include "fq/runtime/grpc_library.h"
#include "otlp/collector/logs_service.grpc.pb.h"
#include "otlp/collector/metrics_service.grpc.pb.h"
#include "otlp/collector/trace_service.grpc.pb.h"

namespace fq::destinations::otlp {

namespace trace_pb = opentelemetry::proto::collector::trace::v1;
namespace logs_pb = opentelemetry::proto::collector::logs::v1;
namespace metrics_pb = opentelemetry::proto::collector::metrics::v1;

// Defined here so that the header needs no gRPC types. The three stubs share one channel, so
// spans, logs and metrics go to the same target with the same credentials.
struct Pusher::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<trace_pb::TraceService::Stub> traces;
  std::unique_ptr<logs_pb::LogsService::Stub> logs;
  std::unique_ptr<metrics_pb::MetricsService::Stub> metrics;
};

namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "OTLP-Pusher:%s";
  v.core.streamer_name = "OTLP";
  v.client_name = {};  // gRPC, no HTTP client
  v.core.refuses_when_stopped = true;
  v.alert_checks_running = false;
  v.alert_checks_data_set = false;
  v.alert_requires_capture = false;
  return v;
}

Result<std::string> ReadText(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("invalid tls config: cannot read %s %q", what, path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The trusted roots as PEM text: the CA file, else every certificate file of the CA folder;
// empty for the system's roots.
Result<std::string> RootsPEM(const model::TLS& tls) {
  if (!tls.CAFile.empty()) return ReadText(tls.CAFile, "ca_file");
  if (tls.CAPath.empty()) return std::string();
  std::string pem;
  std::error_code ec;
  // The error_code form reports an unreadable folder through ec instead of throwing; the loop then
  // has no entries and the test after it returns the error.
  for (const auto& e : std::filesystem::directory_iterator(tls.CAPath, ec)) {
    if (!e.is_regular_file()) continue;
    auto text = ReadText(e.path().string(), "ca_path file");
    if (!text) return text;
    if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) continue;
    pem += *text;
    // A file may lack a final line feed; without one added, its END line and the next file's BEGIN
    // line would run together and break the PEM.
    if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
  }
  if (ec) return Errorf("invalid tls config: cannot read ca_path %q: %s", tls.CAPath, ec.message());
  return pem;
}

// The client key as unencrypted PEM text (gRPC takes no password).
Result<std::string> KeyPEM(const model::TLS& tls) {
  auto text = ReadText(tls.KeyFile, "key_file");
  // With no password set the text is returned as read; the key is parsed and written again only
  // when there is one.
  if (!text || tls.KeyPassword.empty()) return text;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
  // PEM_read_bio_PrivateKey gets no callback, so OpenSSL reads its last argument as a
  // NUL-terminated passphrase instead of prompting for one. That argument is a non-const pointer,
  // hence the copy.
  std::string password = tls.KeyPassword;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, password.data()), &EVP_PKEY_free);
  if (!key) return Errorf("invalid tls config: the key %q does not decrypt", tls.KeyFile);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("invalid tls config: the key %q does not encode", tls.KeyFile);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // BIO_get_mem_data only points into the memory BIO, so the bytes are copied before out frees
  // them.
  return std::string(data, static_cast<size_t>(n));
}

// Builds the credentials on one of two paths: gRPC's ordinary SSL credentials while verification
// is on, and the experimental TLS ones when DisableVerify is set, because the ordinary options
// have no switch to turn the checks off.
Result<std::shared_ptr<grpc::ChannelCredentials>> TLSCredentials(const model::TLS& tls) {
  // The record is checked the way every other TLS setting is, so a bad file fails here.
  if (auto loaded = net::LoadTLSConfig(tls); !loaded) {
    return Errorf("invalid tls config %v", loaded.error());
  }
  auto roots = RootsPEM(tls);
  if (!roots) return std::unexpected(roots.error());
  std::string cert, key;
  // Setting either file reads both, so a certificate without a key, or the reverse, ends in an
  // error here at the latest: an empty path cannot be opened.
  if (!tls.CRTFile.empty() || !tls.KeyFile.empty()) {
    auto c = ReadText(tls.CRTFile, "crt_file");
    if (!c) return std::unexpected(c.error());
    auto k = KeyPEM(tls);
    if (!k) return std::unexpected(k.error());
    cert = std::move(*c);
    key = std::move(*k);
  }
  if (!tls.DisableVerify) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = *roots;
    o.pem_private_key = key;
    o.pem_cert_chain = cert;
    return grpc::SslCredentials(o);
  }
  std::vector<grpc::experimental::IdentityKeyCertPair> identity;
  if (!cert.empty()) identity.push_back({key, cert});
  grpc::experimental::TlsChannelCredentialsOptions o;
  // The provider is set only if there is something to provide, and each watch is turned on only
  // for material it holds: asking for roots or an identity it does not have would make connections
  // fail.
  if (!identity.empty() || !roots->empty()) {
    o.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(*roots, identity));
    if (!roots->empty()) o.watch_root_certs();
    if (!identity.empty()) o.watch_identity_key_cert_pairs();
  }
  // These are separate checks: the certificate chain, the host of each call, and the verifier,
  // which by default compares the host name. Turning off only one would still let the others
  // reject the receiver.
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  auto creds = grpc::experimental::TlsCredentials(o);
  if (!creds) return Errorf("invalid tls config: the TLS credentials could not be made");
  return creds;
}

Error RPCError(const grpc::Status& s) {
  return Error(runtime::GrpcStatusText(static_cast<int>(s.error_code()), s.error_message()));
}

// Lends the records to a request without copying them: the request's list points at them for
// the call and gives them back before it goes.
template <class Message>
class Lent {
 public:
  explicit Lent(google::protobuf::RepeatedPtrField<Message>* list) : list_(list) {}
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  // Releases as many entries as were added. Without this the request would delete messages that
  // belong to the records. The list must outlive this object, so Export declares the request
  // first.
  ~Lent() {
    while (lent_-- > 0) (void)list_->UnsafeArenaReleaseLast();
  }
  void Add(const Message& m) {
    // The list wants a non-const pointer, but the export only serializes the message, which must
    // stay unchanged while it is lent. The unsafe form takes the pointer as it is, where the
    // ordinary one may copy between arenas.
    list_->UnsafeArenaAddAllocated(const_cast<Message*>(&m));
    ++lent_;
  }

 private:
  google::protobuf::RepeatedPtrField<Message>* list_;
  int lent_ = 0;
};

// A call that ends when the streamer's context does (its stop deadline, a cancel): an export
// to a receiver that never answers would otherwise hold a worker, and the stop, for ever.
class CallUnder {
 public:
  // The hook captures the shared block, not this object, so a callback that runs late finds memory
  // that is still alive and a null call pointer.
  explicit CallUnder(const Context& ctx) : ctx_(ctx), shared_(std::make_shared<Shared>()) {
    shared_->call = &call_;
    hook_ = ctx_.OnDone([s = shared_] {
      std::lock_guard lock(s->mu);
      if (s->call != nullptr) s->call->TryCancel();
    });
  }
  CallUnder(const CallUnder&) = delete;
  CallUnder& operator=(const CallUnder&) = delete;
  // Takes the lock before clearing the pointer: a callback already inside TryCancel finishes
  // first, and a later one sees null. Only after that is call_ destroyed.
  ~CallUnder() {
    (void)ctx_.RemoveOnDone(hook_);
    std::lock_guard lock(shared_->mu);
    shared_->call = nullptr;
  }
  grpc::ClientContext* get() { return &call_; }

 private:
  struct Shared {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  Context ctx_;
  grpc::ClientContext call_;
  std::shared_ptr<Shared> shared_;
  Context::CallbackId hook_ = 0;
};

// What differs between the three export services.
struct SpanKind {
  using Record = model::otlp::TracesRecord;
  using Message = opentelemetry::proto::trace::v1::ResourceSpans;
  using Req = trace_pb::ExportTraceServiceRequest;
  using Resp = trace_pb::ExportTraceServiceResponse;
  static constexpr std::string_view kAnswerTrace =
      "pusher: %v got ExportTraceServiceResponse: %+v, err: %v";
  static constexpr std::string_view kRejected = "spans";
  static auto* Stub(const Pusher::Conn& c) { return c.traces.get(); }
  static auto* List(Req& req) { return req.mutable_resource_spans(); }
  static int64_t Rejected(const Resp& r) { return r.partial_success().rejected_spans(); }
};
struct LogKind {
  using Record = model::otlp::LogsRecord;
  using Message = opentelemetry::proto::logs::v1::ResourceLogs;
  using Req = logs_pb::ExportLogsServiceRequest;
  using Resp = logs_pb::ExportLogsServiceResponse;
  static constexpr std::string_view kAnswerTrace =
      "pusher: %v got ExportLogServiceResponse: %+v, err: %v";
  static constexpr std::string_view kRejected = "log records";
  static auto* Stub(const Pusher::Conn& c) { return c.logs.get(); }
  static auto* List(Req& req) { return req.mutable_resource_logs(); }
  static int64_t Rejected(const Resp& r) { return r.partial_success().rejected_log_records(); }
};
struct MetricKind {
  using Record = model::otlp::MetricsRecord;
  using Message = opentelemetry::proto::metrics::v1::ResourceMetrics;
  using Req = metrics_pb::ExportMetricsServiceRequest;
  using Resp = metrics_pb::ExportMetricsServiceResponse;
  static constexpr std::string_view kAnswerTrace =
      "pusher: %v got ExportMetricsServiceResponse: %+v, err: %v";
  static constexpr std::string_view kRejected = "data points";
  static auto* Stub(const Pusher::Conn& c) { return c.metrics.get(); }
  static auto* List(Req& req) { return req.mutable_resource_metrics(); }
  static int64_t Rejected(const Resp& r) { return r.partial_success().rejected_data_points(); }
};

// Lines are records, not single spans, log records or data points: two ResourceSpans with 50 spans
// each count as 2 here, while the rejected count of an answer to them may reach 100. The one byte
// figure fills both size fields.
model::StreamStats StatsOf(int64_t bytes, size_t records) {
  model::StreamStats s;
  s.NumBytes = s.NumRawBytes = static_cast<int32_t>(bytes);
  s.NumLines = static_cast<int32_t>(records);
  return s;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("OTLPSettings")
                            .Field("host", "Host", &Settings::Host)
                            .Field("port", "Port", &Settings::Port)
                            .Field("tls", "TLS", &Settings::TLS)
                            .Field("insecure", "Insecure", &Settings::Insecure)
                            .Done();
  return r;
}

bool IsLoopbackHost(std::string_view host) {
  // The brackets of an IPv6 address are removed first, so "[::1]" is compared as "::1", and "[]"
  // becomes an empty host, which matches nothing. NewPusher uses the answer only to decide on its
  // plaintext warning.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || host == "::1" || host.starts_with("127.") ||
         host.ends_with(".localhost");
}

// The base is constructed first and holds settings_, so the target can be built from it: host
// "collector" and port 4317 give "collector:4317".
Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      target_(Sprintf("%s:%d", settings_.Host, settings_.Port)),
      plaintext_(settings_.Insecure) {}

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings) {
  if (settings.Insecure && settings.TLS) {
    return Errorf("otlp destination %s: tls and insecure cannot both be set", name);
  }
  auto p = frame::New<Pusher>(view, features, name, settings);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.Insecure) {
    creds = grpc::InsecureChannelCredentials();
    if (!IsLoopbackHost(settings.Host)) {
      view.output.logger->Warn(
          "%s sends to %s in plaintext: anyone on the way can read and change the data", p->Name(),
          p->target_);
    }
  } else {
    // Absent TLS settings do not mean plaintext: a default record takes the same path and still
    // gives TLS credentials.
    auto made = TLSCredentials(settings.TLS.value_or(model::TLS{}));
    if (!made) return std::unexpected(made.error());
    creds = std::move(*made);
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  // The dial does not wait: an unreachable receiver fails the exports, not the construction.
  runtime::KeepGrpcForTheProcess();
  auto channel = grpc::CreateCustomChannel(p->target_, creds, args);
  if (!channel) return Errorf("failed to connect to %s, err: %v", p->target_, "no channel");
  auto conn = std::make_unique<Pusher::Conn>();
  // The stubs take their share of the channel before it is moved into conn; moved first, it would
  // be null for them.
  conn->traces = trace_pb::TraceService::NewStub(channel);
  conn->logs = logs_pb::LogsService::NewStub(channel);
  conn->metrics = metrics_pb::MetricsService::NewStub(channel);
  conn->channel = std::move(channel);
  p->conn_ = std::move(conn);
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  view.output.logger->Debug("pusher %s is initialized with features: %+v at host: %v, port: %d",
                            p->Name(), p->Features().ToList(), settings.Host, settings.Port);
  return p;
}

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  SpanRecords spans;
  LogRecords logs;
  MetricRecords metrics;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    // The group's own type and the destination's features must both say "log"; otherwise the whole
    // group is skipped, whatever objects it carries.
    if (g->Attributes->LogType != "log" || !features().Contains("log")) continue;
    for (const auto& op : g->Observations) {
      if (!op || op->Object.IsNull()) continue;
      const model::Observation& o = *op;
      const Value* v = &o.Object;
      if (o.ObjectType == "otlp_trace") {
        // Export dereferences the result of AsObjectOf without a test, so an object of the wrong
        // type must stop here. It is logged and left out, and the rest of the batch goes on.
        if (v->AsObjectOf<model::otlp::TracesRecord>() != nullptr) {
          if (logger().TraceOn()) logger().Trace("Got span: %+v", *v);
          spans.records.push_back(*v);
        } else {
          logger().Warn("%s got Object of type %s but expects (*v1Trace.ResourceSpans)", Name(),
                        o.Object.TypeName());
        }
      } else if (o.ObjectType == "otlp_log") {
        if (v->AsObjectOf<model::otlp::LogsRecord>() != nullptr) {
          if (logger().TraceOn()) logger().Trace("Got log: %+v", *v);
          logs.records.push_back(*v);
        } else {
          logger().Warn("%s got Object of type %s but expects (*v1Log.ResourceLogs)", Name(),
                        o.Object.TypeName());
        }
      } else if (o.ObjectType == "otlp_metric") {
        if (v->AsObjectOf<model::otlp::MetricsRecord>() != nullptr) {
          if (logger().TraceOn()) logger().Trace("Got metric: %+v", *v);
          metrics.records.push_back(*v);
        } else {
          logger().Warn("%s got Object of type %s but expects (*v1Metric.ResourceMetrics)", Name(),
                        o.Object.TypeName());
        }
      }
    }
  }
  // Every record travels in a group of the "log" data set: each request's lines count there.
  std::vector<output::Converted<Request>> out;
  auto add = [&out](auto records) {
    if (records.records.empty()) return;
    // Counted before the move empties the list: three log records give {"log", 3}. A kind with no
    // records has already returned and yields no request.
    frame::LineCounts lines{{"log", static_cast<int64_t>(records.records.size())}};
    out.emplace_back(std::move(records), std::move(lines));
  };
  add(std::move(spans));
  add(std::move(logs));
  add(std::move(metrics));
  return out;
}

void Pusher::CountRejected(int64_t rejected, std::string_view what,
                           const std::string& message) const {
  // OTLP lets a receiver send a message with zero rejected records as a warning, so that is logged
  // too, but only a positive count is added to the total.
  if (rejected <= 0 && message.empty()) return;
  if (rejected > 0) rejected_.fetch_add(rejected);
  logger().Warn("%s: the receiver at %s rejected %d %s, err: %s", Name(), target_, rejected, what,
                message);
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  if (const auto* spans = std::get_if<SpanRecords>(&request)) {
    return Export<SpanKind>(ctx, spans->records);
  }
  if (const auto* logs = std::get_if<LogRecords>(&request)) {
    return Export<LogKind>(ctx, logs->records);
  }
  return Export<MetricKind>(ctx, std::get<MetricRecords>(request).records);
}

template <class Kind>
output::SendOutcome Pusher::Export(const Context& ctx, const std::vector<Value>& records) const {
  if (records.empty()) return output::SendOutcome::Sent();
  auto* stub = conn_ ? Kind::Stub(*conn_) : nullptr;
  if (stub == nullptr) return output::SendOutcome::Failure(Errorf("%s is not connected", Name()));
  typename Kind::Req req;
  typename Kind::Resp resp;
  int64_t bytes = 0;
  grpc::Status status;
  {
    // Declaration order matters: at the end of this block the call goes first, then the lent
    // records are released, both while req still exists.
    Lent<typename Kind::Message> lent(Kind::List(req));
    for (const auto& v : records) {
      const auto* r = v.AsObjectOf<typename Kind::Record>();
      lent.Add(r->message());
      bytes += r->EstimatedSize();
    }
    CallUnder call(ctx);
    status = stub->Export(call.get(), req, &resp);
  }
  if (logger().TraceOn()) {
    const std::string err = status.ok() ? "<nil>" : RPCError(status).message();
    logger().Trace(runtime::LogFormat(Kind::kAnswerTrace), Name(), resp.ShortDebugString(), err);
  }
  if (!status.ok()) return output::SendOutcome::Failure(RPCError(status));
  // A partial success still counts as Sent: the receiver has accepted the rest, so sending the
  // whole request again would duplicate those records.
  if (resp.has_partial_success()) {
    CountRejected(Kind::Rejected(resp), Kind::kRejected, resp.partial_success().error_message());
  }
  return output::SendOutcome::Sent(StatsOf(bytes, records.size()));
}

// Must not run while an Export may be using conn_, as that pointer is read and reset without a
// lock.
Result<void> Pusher::StopExtras(const Context&) {
  // The workers are gone: dropping the stubs and the channel closes the connection.
  conn_.reset();
  return Ok();
}

}  // namespace fq::destinations::otlp
