/*
 * Runs one network input from socket to ingester. Start opens the queue, then the TCP, UDP or HTTP
 * socket the protocol asks for, and the strategy decodes what arrives into items that it passes
 * back through Put. A single forwarding task takes items off the queue, and Deliver turns them
 * into messages, routes them and ingests them. StopLocked takes this apart from the socket
 * inwards, and also cleans up after a failed Start; lifecycle_mu_ keeps Start and Stop from
 * overlapping.
 */
#include "fq/ingest/net/port_listener.h"

#include <chrono>

#include "fq/base/ascii.h"
#include "fq/base/component.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/ingest/common.h"
#include "fq/ingest/net/schema/strategies.h"
#include "fq/net/http_server.h"
#include "fq/net/listener.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::net {

size_t PortBufferSize(const runtime::Vars& vars) {
  const std::string text = vars.Get("FQ_FQPORT_BUFFER_SIZE");
  // A negative capacity is no queue at all; it reads as the default.
  const auto n = number::ParseInt(text);
  // "0" is kept as 0 and "500" as 500, while "-5" and text that does not parse give 2000.
  if (!n || *n < 0) return 2000;
  return static_cast<size_t>(*n);
}

// Members are set in the order the header declares them: runtime_ comes first because the logger,
// enricher, capacity, health manager and accept watch are all read through it, the `runtime`
// parameter having been moved from.
PortListener::PortListener(std::shared_ptr<const ListenerView> runtime,
                           std::shared_ptr<model::Ingester> ingester,
                           std::shared_ptr<model::SourceGenerator> generator,
                           const model::SourceDef& source, ListenerLimits limits)
    : runtime_(std::move(runtime)),
      logger_(runtime_->Logger()),
      ingester_(std::move(ingester)),
      generator_(std::move(generator)),
      enricher_(runtime_->GetLogEnricher()),
      def_(source),
      limits_(limits),
      protocol_(source.Protocol),
      capacity_(PortBufferSize(runtime_->GetVars())),
      health_(runtime_->GetHealthManager()),
      accept_(logger_, runtime_->GetClock(), Sprintf("%s:%d", source.Listen, source.Port)) {
  settings_.Name = Sprintf("fq-%s-port-tailer-%d", source.Protocol, source.Port);
  settings_.Address = Sprintf("%s:%d", source.Listen, source.Port);
  settings_.SourceName = source.Name();
  settings_.GroupName = source.GroupName();
  settings_.ReadTimeout = source.ReadTimeout;
  settings_.ReadSize = source.ReadSize;
  const int64_t max_line = runtime_->GetMaxIncompleteLineBufferSize();
  // Zero or a negative setting would become no limit or a huge one in size_t, so both read as
  // 10000 bytes.
  settings_.MaxLineBytes = max_line > 0 ? static_cast<size_t>(max_line) : 10000;
  settings_.MaxMessageBytes = limits.max_message_bytes;
}

// Defined here because the header only declares the socket and server classes, and a unique_ptr
// needs the complete type to delete what it owns.
PortListener::~PortListener() = default;

Result<std::shared_ptr<PortListener>> NewPortTailer(
    std::shared_ptr<const ListenerView> runtime, std::shared_ptr<model::Ingester> ingester,
    std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
    ListenerLimits limits) {
  const std::string& protocol = source.Protocol;
  if (protocol != "tcp" && protocol != "udp" && protocol != "http" && protocol != "https") {
    return Errorf("protocol %q is not supported by fqport tailer", protocol);
  }
  // The TLS block and the protocol must agree, because Start treats "http" and "https" alike and
  // only tls_ tells them apart.
  if (protocol == "https" && !source.TLS) return Errorf("protocol https requires a tls block");
  if (protocol == "http" && source.TLS) return Errorf("protocol http has a tls block, use https");
  auto listener = std::make_shared<PortListener>(std::move(runtime), std::move(ingester),
                                                 std::move(generator), source, limits);
  auto& l = *listener;
  const std::string schema = ascii::ToLower(source.Schema);
  if (schema.empty()) {
    // Raised before the strategy is built, since the strategy is handed these settings. The
    // strategy also gets the listener itself as its sink, which holds because the listener owns
    // the strategy.
    if (l.settings_.ReadSize <= 0) l.settings_.ReadSize = 1;
    l.strategy_ = NewRawMessageStrategy(*l.runtime_, l.settings_, l, source);
  } else if (schema == "flattenedobservation") {
    l.strategy_ = NewFlattenedObservationStrategy(l.logger_, l.settings_, l);
  } else if (schema == "fluentdforward") {
    l.strategy_ = NewFluentdStrategy(l.logger_, l.settings_, l, source.SharedKey,
                                       runtime::Hostname());
  } else {
    return Errorf("schema %s is unsupported by fqport tailer", source.Schema);
  }
  if (source.TLS) {
    if (protocol == "udp") {
      l.logger_.Warn("%s has a tls block, which datagrams do not use", l.settings_.Name);
    } else {
      // Certificates are loaded at construction, so a bad TLS block fails here and not at Start,
      // and a restart uses the configuration already loaded.
      auto tls = fq::net::LoadTLSConfig(*source.TLS);
      if (!tls) return Errorf("failed to load tls config, err: %v", tls.error());
      l.tls_ = std::move(*tls);
    }
  }
  return listener;
}

uint16_t PortListener::BoundPort() const { return port_.load(); }

size_t PortListener::Queued() const {
  auto queue = queue_;
  return queue ? queue->size() : 0;
}

size_t PortListener::Connections() const { return tasks_.Connections(); }

Result<void> PortListener::Start(const Context& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  // A second Start while running succeeds and changes nothing; the flag is set before the sockets
  // open, and a failure clears it again through StopLocked.
  if (running_.exchange(true)) return Ok();
  accept_.Reset();
  // A new queue for each run, as Stop closes the old one. It and the puts context must exist
  // before a socket opens, because a connection may call Put at once.
  queue_ = std::make_shared<IncomingQueue>(capacity_);
  tasks_.Open();
  auto self = shared_from_this();
  // Undoes a partial start with no time budget. lifecycle_mu_ is already held here, so it must
  // call StopLocked and not Stop, which would lock it again.
  auto fail = [&](Error err) -> Result<void> {
    (void)StopLocked(ctx, Duration::zero());  // the failure is the start's result
    return err;
  };
  if (protocol_ == "tcp") {
    auto listener = fq::net::TcpListener::Listen(
        {.address = settings_.Address,
         .tls = tls_,
         .max_connections = limits_.max_connections,
         .on_refused = [this](const std::string& remote) { LimitHit("connections", remote); }});
    if (!listener) {
      return fail(
          Errorf("failed to listen on address %q, err: %v", settings_.Address, listener.error()));
    }
    tcp_ = std::move(*listener);
    // The port is read back from the socket, so a configured port of 0 shows the one the system
    // chose.
    port_ = tcp_->Port();
    fq::net::ServeOptions serve{.name = settings_.Name + "-conns",
                                .threads = kServingThreads,
                                .serve =
                                    [self](const std::shared_ptr<fq::net::TcpConnection>& conn) {
                                      // Runs inside tasks_.Serve so that DrainConnections can wait
                                      // for the read to end; the captured `self` keeps the
                                      // listener alive meanwhile.
                                      self->tasks_.Serve(
                                          [&] { self->strategy_->TCPCollect(conn); });
                                    },
                                .on_failure = runtime::FatalOnFailure(logger_)};
    accept_.Watch(serve);
    auto served = tcp_->Serve(std::move(serve));
    if (!served) {
      return fail(
          Errorf("failed to listen on address %q, err: %v", settings_.Address, served.error()));
    }
  } else if (protocol_ == "udp") {
    if (!fq::net::SplitHostPort(settings_.Address)) {
      return fail(Errorf("failed to resolve udp address %q, err: %v", settings_.Address,
                         fq::net::SplitHostPort(settings_.Address).error()));
    }
    auto socket = fq::net::UdpSocket::Bind(settings_.Address);
    if (!socket) {
      return fail(
          Errorf("failed to listen on address %q, err: %v", settings_.Address, socket.error()));
    }
    udp_ = std::move(*socket);
    port_ = udp_->Port();
    // The task uses a raw pointer to the socket, so udp_ may be reset only after the task is
    // joined, as StopLocked does.
    udp_task_ = runtime::StartTask(logger_, settings_.Name + "-udp", [self, socket = udp_.get()] {
      self->strategy_->UDPCollect(*socket);
    });
  } else {
    auto split = fq::net::SplitHostPort(settings_.Address);
    if (!split) {
      return fail(
          Errorf("failed to listen on address %q, err: %v", settings_.Address, split.error()));
    }
    fq::net::ServerOptions options;
    options.name = settings_.Name;
    options.address = split->first;
    options.port = split->second;
    options.tls = tls_;
    options.header_timeout = limits_.header_timeout;
    options.read_timeout = settings_.ReadTimeout;
    options.write_timeout = limits_.write_timeout;
    options.idle_timeout = limits_.idle_timeout;
    options.max_body_bytes = limits_.max_body_bytes;
    accept_.Watch(options);
    http_ = std::make_unique<fq::net::HttpServer>(std::move(options));
    http_->Handle("POST", "/v0/collect",
                  [this](const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
                    strategy_->HTTPCollect(req, resp);
                  });
    if (auto started = http_->Start(); !started) {
      return fail(
          Errorf("failed to listen on address %q, err: %v", settings_.Address, started.error()));
    }
    port_ = http_->Port();
  }
  // Exactly one of the three is set here: each protocol fills its own, and StopLocked resets all
  // of them after every run.
  const fq::net::BoundAddress bound =
      tcp_ ? tcp_->Local() : (udp_ ? udp_->Local() : http_->Local());
  fq::net::LogListening(logger_, settings_.Name, bound);
  if (auto started = strategy_->Start(ctx); !started) return fail(started.error());
  // Started last of the parts that can fail, since a started hand-off task is what StopLocked
  // takes as a completed start. Items that arrive earlier wait in the queue.
  tasks_.StartHandOff(logger_, settings_.Name + "-forward",
                      [self, queue = queue_] { self->Forward(queue); });
  health_->Register(settings_.Name, self);
  logger_.Info("Tailer %s started", settings_.Name);
  return Ok();
}

bool PortListener::Put(IncomingData item) {
  auto queue = queue_;
  if (!queue) return false;
  // Waits while the queue is full, which is what slows the readers down. It returns false when the
  // item was not queued, as when the puts context is cancelled during a stop.
  return queue->Send(tasks_.Puts(), std::move(item)).has_value();
}

void PortListener::LimitHit(std::string_view what, std::string_view remote) {
  ++limit_hits_;
  logger_.Warn("%s reached its %s limit for remote %q", settings_.Name, what, remote);
}

// Takes the queue as an argument and so keeps its own reference: a task left behind by a slow stop
// goes on with its own run's queue, not the one a later Start puts in queue_. Closing the queue is
// what ends the loop.
void PortListener::Forward(std::shared_ptr<IncomingQueue> queue) {
  for (;;) {
    auto item = queue->Receive(Context());
    if (!item) break;
    Deliver(*item);
  }
}

void PortListener::Deliver(IncomingData& item) {
  // An item without a host takes that of the item before it: hosts "a", "", "b", "" are delivered
  // as "a", "a", "b", "b". Before any host was seen it stays empty.
  if (item.Host.empty()) {
    item.Host = last_host_;
  } else {
    last_host_ = item.Host;
  }
  if (def_.AddIngestionTime && item.Data) {
    Lines kept;
    for (size_t i = 0; i < item.Data->size(); ++i) {
      auto line = AddIngestionTimestamp(logger_, runtime_->GetClock(), kIngestionTimestampField,
                                        item.Data->Line(i), def_.SkipIngestionTimeOnFailure);
      if (!line) continue;
      kept.Add(*line, item.Data->TimeStamp[i]);
    }
    item.Data = std::move(kept);
  }
  for (auto& message : strategy_->ConvertToMsgs(item)) {
    if (logger_.TraceOn()) {
      logger_.Trace("Ingesting message with src id: %q, fields: %v", message.ID, message.Fields);
    }
    auto route = ProcessLogWithSourceDetection(logger_, ingester_, generator_.get(), message, def_);
    // Without a route the message is skipped, and the loop goes on with the item's other messages.
    if (!route) continue;
    if (def_.Enrichments && enricher_) {
      // Enrichment has to follow routing, because the group it works for is that of the detected
      // source, or the listener's own when none was detected.
      const std::string group = route->source ? route->source->GroupName() : settings_.GroupName;
      // The source failed its enrichment under "drop_source".
      if (enricher_->FromLogEnrichment(*def_.Enrichments, message.Data, group)) continue;
    }
    route->ingester->Ingest(message);
    ++ingested_;
  }
}

Result<void> PortListener::Stop(const Context& deadline) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (!running_.load()) return Ok();
  // The smaller of the caller's time and the listener's budget applies: with 30 s left the parts
  // get 5 s, with 2 s left they get 2 s.
  return StopLocked(deadline, std::min(TimeLeft(deadline, kStopBudget), kStopBudget));
}

// The caller must hold lifecycle_mu_. The order keeps data moving one way: sockets close first,
// then connections drain, the strategy stops, the queue closes, the forwarding task ends, and the
// ingester stops last so that it can still take what was queued.
Result<void> PortListener::StopLocked(const Context& deadline, Duration budget) {
  // Read before anything is stopped, because joining or detaching the task makes HandOffStarted()
  // false.
  const bool started = tasks_.HandOffStarted();
  running_ = false;
  // One fixed end time is shared by the waits below, so time spent on the HTTP server shortens
  // what is left for the connections, the forwarding task and the ingester.
  const auto end = std::chrono::steady_clock::now() + budget;
  if (http_) {
    http_->Stop(std::max(Duration::zero(), std::chrono::duration_cast<Duration>(
                                               end - std::chrono::steady_clock::now())));
  }
  if (tcp_) tcp_->Close();
  if (udp_) udp_->Close();
  // The close comes first so that UDPCollect stops receiving and returns; after the join nothing
  // uses the raw socket pointer.
  if (udp_task_.joinable()) udp_task_.Join();
  // Connection tasks queue what they still hold; past the deadline their puts are released.
  tasks_.DrainConnections(end);
  Result<void> strategy_stopped = Ok();
  // Stopped while the queue is still open, so a strategy that puts its last items as it stops can
  // still do so. Its error is kept and returned only after the rest is taken down.
  if (started) strategy_stopped = strategy_->Stop(deadline);
  if (queue_) queue_->Close();
  // An ingester that does not return keeps the task; it ends with the ingester.
  if (started && !tasks_.JoinHandOff(end)) {
    logger_.Warn("%s did not hand its queued items over within %v", settings_.Name, budget);
  }
  tasks_.ReleasePuts();
  http_.reset();
  tcp_.reset();
  udp_.reset();
  port_ = 0;
  // After a failed Start the ingester is left running, so that the start can be tried again, and
  // there is no health entry to remove, as Register comes after the hand-off task starts.
  if (!started) return strategy_stopped;
  if (auto stopped = StopIngesterBy(*ingester_, end); !stopped) {
    // Only logged: the caller gets the strategy's result, and the listener is still deregistered.
    logger_.Error("Failed stopping ingester, err: %v", stopped.error());
  }
  health_->Deregister(settings_.Name);
  logger_.Info("Tailer %s stopped", settings_.Name);
  return strategy_stopped;
}

fq::Health PortListener::Health() {
  // Read once, so the text given to LifecycleHealth and the status set below rest on the same
  // moment even if accepting resumes in between.
  const std::string accept_failure = accept_.Failure();
  fq::Health h = LifecycleHealth("tailer", running_.load(), accept_failure);
  // Started, but no connection reaches it now.
  if (!accept_failure.empty()) h.Status = std::string(kHealthNOK);
  h.Metrics["limit_hits"] = Value::Int64(static_cast<int64_t>(limit_hits_.load()));
  return h;
}

}  // namespace fq::ingest::net
