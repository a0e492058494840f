/*
 * Serves one OTLP export service over plaintext gRPC and feeds what arrives to the ingester. The
 * server's threads push records through Accept into a bounded queue, and a single processing task
 * takes them out in order and wraps each in a message. Start builds the queue before the server,
 * because an export can arrive as soon as the server is up. Stop goes the other way: it ends the
 * exports, closes the queue, waits for the task to drain it and then stops the ingester. The two
 * run under one mutex, while running_ and bound_port_ are atomics that can be read without it.
 */
#include "fq/ingest/otlp/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fq/ingest/file/trigger.h"
#include "fq/ingest/otlp/internal/services.h"
#include "fq/ingest/runtime.h"
#include "fq/net/listener.h"
#include "fq/runtime/grpc_library.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::otlp {
namespace {

// Returns the constant and not the argument, so the view stays valid however short-lived the text
// passed in was. An unknown type gives an empty view, which the constructor keeps and Start later
// turns into an error.
std::string_view ObjectTypeOf(std::string_view data_type) {
  if (data_type == kTraceType) return kTraceType;
  if (data_type == kLogType) return kLogType;
  if (data_type == kMetricType) return kMetricType;
  return {};
}

// The address gRPC binds: every local address for an empty Listen, else Listen.
std::string ListenAddress(const std::string& listen, uint64_t port) {
  if (listen.empty()) return Sprintf("[::]:%d", port);
  if (listen.find(':') != std::string::npos && listen.front() != '[') {
    return Sprintf("[%s]:%d", listen, port);
  }
  return Sprintf("%s:%d", listen, port);
}

std::string ListenAddress(const model::SourceDef& def) {
  return ListenAddress(def.Listen, def.Port);
}

// Where the server listens once it has its port; the server does not tell which address a
// host name resolved to, so a name is shown as given.
fq::net::BoundAddress BoundAt(const model::SourceDef& def, int port) {
  // Takes the port the server really got, so a source configured with port 0 is shown with the
  // chosen one.
  return {ListenAddress(def.Listen, static_cast<uint64_t>(port)),
          fq::net::IsEveryInterface(def.Listen)};
}

// Why the server could not bind: the error a plain bind of the same address gives.
std::string BindFailure(const model::SourceDef& def) {
  // Zero-filled and large enough for either family; the branches below set just the family,
  // address and port.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (def.Listen.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(def.Port));
    len = sizeof(*a);
  } else {
    std::string host = def.Listen;
    // inet_pton takes no brackets, so "[::1]" is cut to "::1"; the size test keeps a bare "[]"
    // from becoming an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Both pointers view the same storage, so the family of the literal that parses has to decide
    // the socket's family and the length passed to bind. IPv4 is tried first, then IPv6.
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
      family = AF_INET;
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(def.Port));
      len = sizeof(*a4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(def.Port));
      len = sizeof(*a6);
    } else {
      // A host name is neither kind of literal and is not resolved here, so there is no address to
      // try a bind with.
      return Sprintf("listen tcp %s: no such address", ListenAddress(def));
    }
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Sprintf("listen tcp %s: socket: %s", ListenAddress(def), std::strerror(errno));
  // Without address reuse, old connections in TIME_WAIT could make this bind fail for a reason
  // that did not stop the server.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Stands when the trial bind succeeds, for example because the port was freed in the meantime.
  std::string why = "the server could not bind the address";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The text is built before close, which may overwrite errno.
    why = Sprintf("listen tcp %s: bind: %s", ListenAddress(def), std::strerror(errno));
  }
  ::close(fd);
  return why;
}

// What the processing task works on, shared with it so that a task left behind by a Stop that
// ran out of time never outlives what it reads.
struct Pipe {
  std::shared_ptr<const ReceiverView> runtime;
  std::shared_ptr<model::Ingester> ingester;
  std::shared_ptr<Channel<Value>> queue;
  // Gets one value when Process is through; Stop waits on it to learn whether the task can be
  // joined.
  std::shared_ptr<Channel<bool>> processed;
  std::string name;
  std::string group_name;
  std::string object_type;

  // Puts the record in the message as an object, with its estimated size beside it. A value that
  // holds no OTLP record is still ingested, with size 0.
  void Hand(const Value& record) const {
    const auto* r = record.AsObjectOf<model::OTLPRecord>();
    model::Message msg;
    msg.ID = group_name;
    msg.Object = record;
    msg.ObjectType = object_type;
    msg.CustomSize = r == nullptr ? 0 : r->EstimatedSize();
    ingester->Ingest(msg);
  }

  // Runs until the queue is closed and empty or the context ends. The log wording is the default,
  // since Start refuses a source whose type is none of the three.
  void Process(const Context& ctx) const {
    runtime::Logger& logger = runtime->Logger();
    const char* received = "Log processor received a log for %s";
    const char* got = "Got log: %+v";
    const char* stopped = "Log processor stopped with ctx.Done() for %s";
    if (object_type == kTraceType) {
      received = "Trace processor received a trace for %s";
      got = "Got span: %+v";
      stopped = "Trace processor stopped with ctx.Done() for %s";
    } else if (object_type == kMetricType) {
      received = "Metric processor received a metric for %s";
      got = "Got metric: %+v";
      stopped = "Metric processor stopped with ctx.Done() for %s";
    }
    while (true) {
      auto record = queue->Receive(ctx);
      if (!record) break;
      logger.Trace(received, name);
      Hand(*record);
      logger.Trace(got, *record);
    }
    logger.Debug(stopped, name);
    // Cancelled before the queue ran dry: what is queued still goes to the ingester.
    while (auto record = queue->TryReceive()) {
      logger.Trace(received, name);
      Hand(*record);
    }
    (void)processed->TrySend(true);
  }
};

}  // namespace

std::shared_ptr<const ReceiverView> RuntimeFrom(std::shared_ptr<const ingest::FactoryView> runtime) {
  return std::make_shared<ingest::FactoryViewAs<ReceiverView>>(std::move(runtime));
}

// The gRPC server with the one service of the source's data type.
struct Tailer::Server {
  // Declared before the server so that it is destroyed after it: gRPC keeps a plain pointer to a
  // registered service and does not own it.
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
};

// The initialisers read runtime_ and not the parameter, which has been moved from by then; this
// relies on runtime_ being declared first. An unsupported data type is not refused here but in
// Start.
Tailer::Tailer(std::shared_ptr<const ReceiverView> runtime, std::shared_ptr<model::Ingester> ingester,
               const model::SourceDef& source, Options options)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      logger_(runtime_->Logger()),
      health_(runtime_->GetHealthManager()),
      def_(source),
      options_(options),
      src_name_(source.Name()),
      group_name_(source.GroupName()),
      object_type_(ObjectTypeOf(source.DataType)) {
  auto counters = file::BuildErrorCounters(*runtime_, runtime_->GetClock());
  error_count_ = std::move(counters.count);
  last_ten_min_error_count_ = std::move(counters.ten_minutes);
}

std::shared_ptr<Tailer> NewTailer(std::shared_ptr<const ReceiverView> runtime,
                                  std::shared_ptr<model::Ingester> ingester,
                                  const model::SourceDef& source, Options options) {
  return std::make_shared<Tailer>(std::move(runtime), std::move(ingester), source, options);
}

// Does nothing for a tailer that was never started or is already stopped.
Tailer::~Tailer() { (void)Stop(Background()); }

std::string Tailer::Name() const { return Sprintf("%s-%s", src_name_, "tailer"); }

// The caller's context is not used: the exports and the processing task get contexts of their own,
// so the receiver runs until Stop. Each failing path sets running_ back to false, without which a
// later Start would return Ok with nothing listening.
Result<void> Tailer::Start(const Context&) {
  std::lock_guard lock(mu_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  logger_.Info("OTLP tailer started for %s", Name());
  auto server = std::make_unique<Server>();
  const char* word = "";
  if (object_type_ == kTraceType) {
    server->service = std::make_unique<internal::TraceService>(*this, internal::kTraceExport);
    word = "traces";
  } else if (object_type_ == kLogType) {
    server->service = std::make_unique<internal::LogService>(*this, internal::kLogsExport);
    word = "logs";
  } else if (object_type_ == kMetricType) {
    server->service = std::make_unique<internal::MetricService>(*this, internal::kMetricsExport);
    word = "metrics";
  } else {
    running_ = false;
    return Errorf("otlp tailer doesn't support data type %s", def_.DataType);
  }

  // Has to exist before BuildAndStart, together with the export context, because Accept uses both
  // without a null check.
  queue_ = std::make_shared<Channel<Value>>(options_.queue_capacity);
  auto [exports_ctx, cancel_exports] = WithCancel(Background());
  exports_ctx_ = exports_ctx;
  cancel_exports_ = cancel_exports;

  runtime::KeepGrpcForTheProcess();
  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port here, and it stays 0 when the bind fails. For a configured
  // port 0 it is the port the system chose.
  int selected = 0;
  builder.AddListeningPort(ListenAddress(def_), grpc::InsecureServerCredentials(), &selected);
  builder.SetMaxReceiveMessageSize(options_.max_receive_bytes);
  builder.RegisterService(server->service.get());
  logger_.Debug("OTLP server is being started for %s", word);
  server->server = builder.BuildAndStart();
  // The port is checked as well as the pointer, since a server object alone does not prove that
  // the address was bound. The server is shut down before the queue its exports use is let go.
  if (server->server == nullptr || selected == 0) {
    if (server->server != nullptr) server->server->Shutdown();
    cancel_exports_();
    queue_.reset();
    running_ = false;
    return Errorf("failed to listen for port %d, err: %v", def_.Port, BindFailure(def_));
  }
  server_ = std::move(server);
  bound_port_ = selected;
  fq::net::LogListening(logger_, Name(), BoundAt(def_, selected));

  // Separate from the export context, so that ending the exports in Stop does not also cut short
  // the draining of the queue. Records accepted since the server came up are already waiting
  // there.
  auto [processing_ctx, cancel_processing] = WithCancel(Background());
  cancel_processing_ = cancel_processing;
  // Room for one value lets the task leave its signal and end even when nobody waits for it any
  // more.
  processed_ = std::make_shared<Channel<bool>>(1);
  auto pipe = std::make_shared<const Pipe>(
      Pipe{runtime_, ingester_, queue_, processed_, Name(), group_name_, object_type_});
  processing_ =
      runtime::StartTask(logger_, Name(), [pipe, ctx = processing_ctx] { pipe->Process(ctx); });

  logger_.Debug("%s started with data type: %s, port: %d", Name(), def_.DataType, selected);
  // Comes last, so a failed start registers nothing. shared_from_this needs the tailer to be held
  // by a shared_ptr, as NewTailer does.
  if (health_) health_->Register(Name(), shared_from_this());
  return Ok();
}

// Runs on gRPC's threads, several at a time, and must not take mu_: Stop holds it while it waits
// for these very calls, so both would block each other.
bool Tailer::Accept(Value record) {
  // The queue and the context stay while the server runs: Stop shuts the server down, which
  // waits for every Export, before it lets them go.
  return queue_->Send(exports_ctx_, std::move(record)).has_value();
}

Result<void> Tailer::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // One time budget covers both the server's shutdown and the draining: of 5 seconds, a shutdown
  // that takes 3 leaves 2 for the queue. The end is kept on the steady clock, which wall-clock
  // changes do not move.
  const Duration left = TimeLeft(deadline, std::chrono::seconds(20));
  const auto until = std::chrono::steady_clock::now() + left;

  logger_.Info("stopServer called for %s", Name());
  // Exports still waiting for room answer UNAVAILABLE; the sender tries again later.
  cancel_exports_();
  // Calls still running at this point in time are cancelled. The waiting exports had to be
  // released first, or one blocked on a full queue could hold the shutdown until then.
  server_->server->Shutdown(std::chrono::system_clock::now() + left);
  server_->server->Wait();
  logger_.Debug("Server stopped properly with server.Stop() call for %s", Name());
  // Follows Wait, when no export can send any more. The close is what lets Process finish once it
  // has emptied the queue.
  queue_->Close();

  // The processing task hands the queued records on and ends; one stuck in the ingester is
  // told to stop and left to finish on its own.
  const auto wait = std::max(
      Duration(0), std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now()));
  if (processed_->ReceiveFor(wait, deadline)) {
    processing_.Join();
  } else {
    // The task is detached, not joined, so a stuck Ingest cannot hold Stop; the Pipe it shares
    // keeps the queue and the ingester alive for it.
    cancel_processing_();
    processing_.Detach();
  }
  // A failure is logged and not returned, so the deregistration and the counters' stop below still
  // happen.
  if (auto stopped = ingester_->Stop(deadline); !stopped) {
    logger_.Error("%s OTLP tailer failed stopping ingester: %v", Name(), stopped.error());
  }
  if (health_) health_->Deregister(Name());
  if (last_ten_min_error_count_) last_ten_min_error_count_->Stop();
  if (error_count_) error_count_->Stop();
  bound_port_ = 0;
  logger_.Info("%s OTLP tailer stopped", Name());
  return Ok();
}

// Does not take mu_, so a health query need not wait for a long Stop.
fq::Health Tailer::Health() {
  std::string last_err;
  {
    std::lock_guard lock(last_err_mu_);
    last_err = last_err_.empty() ? std::string("<nil>") : last_err_;
  }
  fq::Health h = LifecycleHealth("tailer", running_.load(), last_err);
  if (error_count_) h.Metrics.Set(error_count_->Label(), Value(error_count_->Get()));
  return h;
}

}  // namespace fq::ingest::otlp
