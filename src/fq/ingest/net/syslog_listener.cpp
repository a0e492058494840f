/*
 * Turns bytes from one TCP or UDP socket into rendered lines and feeds them to an ingester through
 * a bounded queue of batches. Serve (one call per TCP connection) or Datagrams (a single UDP task)
 * cuts out frames, Deliver parses and renders each into a batch, and Flush queues it. Listen, the
 * consumer, ingests the messages and returns the batch to a small spare list shared under
 * spare_mu_. Start and Stop run under lifecycle_mu_. Shutdown goes from producers to consumer:
 * sockets, readers, queue, hand-off task, then ingester.
 */
#include "fq/ingest/net/syslog_listener.h"

#include "fq/base/backoff.h"
#include "fq/base/component.h"
#include "fq/base/format.h"
#include "fq/net/listener.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::net {
namespace {

// Messages go to the ingesting task in batches of at most kBatch, the frames of one read; the
// queue holds about kQueueMessages messages.
constexpr size_t kBatch = 1024;
constexpr size_t kQueueMessages = 1000;
// Counts batches, not messages, and rounds up so that it cannot be zero: (1000 + 1023) / 1024 = 1.
// One full batch therefore fills the queue, and so does a batch holding a single datagram.
constexpr size_t kQueueCapacity = (kQueueMessages + kBatch - 1) / kBatch;
// Batches kept for reuse.
constexpr size_t kSpareBatches = 2;
// Opening the port is retried this long, first after 200 ms.
constexpr Duration kBindRetryInitial = std::chrono::milliseconds(200);
constexpr Duration kBindRetryBudget = std::chrono::milliseconds(500);

}  // namespace

SyslogListener::SyslogListener(std::shared_ptr<const ListenerView> runtime,
                               std::shared_ptr<model::Ingester> ingester,
                               const model::SourceDef& source, SyslogLimits limits)
    : runtime_(std::move(runtime)),
      logger_(runtime_->Logger()),
      ingester_(std::move(ingester)),
      enricher_(runtime_->GetLogEnricher()),
      def_(source),
      limits_(limits),
      address_(Sprintf("%s:%d", source.Listen, source.Port)),
      group_name_(source.GroupName()),
      health_(runtime_->GetHealthManager()),
      accept_(logger_, runtime_->GetClock(), address_) {
  // Set in the body because name_ is declared before address_: an initializer for it would run
  // first and read a string not yet constructed.
  name_ = "Net-Tailer-" + address_;
}

// Defined here because the header only forward-declares the socket types, and the unique_ptr
// members need them complete to destroy them.
SyslogListener::~SyslogListener() = default;

Result<std::shared_ptr<SyslogListener>> NewSyslogTailer(std::shared_ptr<const ListenerView> runtime,
                                                        std::shared_ptr<model::Ingester> ingester,
                                                        const model::SourceDef& source,
                                                        SyslogLimits limits) {
  if (source.Protocol != "tcp" && source.Protocol != "udp") {
    return Errorf("not supported protocol %s", source.Protocol);
  }
  auto l =
      std::make_shared<SyslogListener>(std::move(runtime), std::move(ingester), source, limits);
  if (source.TLS && source.Protocol == "tcp") {
    auto tls = fq::net::LoadTLSConfig(*source.TLS);
    if (!tls)
      return Errorf("failed to load tls cert for port %d, err: %v", source.Port, tls.error());
    // Stored before Start, which passes tls_ on when it opens the port.
    l->tls_ = std::move(*tls);
  } else if (source.TLS) {
    l->logger_.Warn("%s has a tls block, which datagrams do not use", l->name_);
  }
  if (!source.LinePattern.empty()) {
    auto re = Regex::Compile(source.LinePattern);
    if (!re) {
      // A bad pattern is not fatal: splitter_ keeps its default state, so newlines end the tokens.
      l->logger_.Warn(
          "%s failed to compile line pattern %q, err: %v. Default line splitting will be used",
          l->name_, source.LinePattern, re.error());
    } else {
      l->splitter_ = syslog::Splitter(*re);
    }
  }
  return l;
}

Result<void> SyslogListener::Start(const Context& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  // A second Start on a running listener changes nothing and reports success. The flag is set
  // before anything is opened, so each failure below has to go through StopLocked, which clears it
  // and lets Start be tried again.
  if (running_.exchange(true)) return Ok();
  accept_.Reset();
  // Each start gets its own queue, since StopLocked closes the previous one.
  queue_ = std::make_shared<Channel<Batch>>(kQueueCapacity);
  tasks_.Open();
  // The tasks and the connection handler hold this pointer, so the listener outlives them even if
  // its owner lets go.
  auto self = shared_from_this();
  const bool tcp = def_.Protocol == "tcp";
  Error failure("");
  bool failed = false;
  // A port still held by a listener that is going away is tried again for a moment.
  auto retry = [&](const std::function<Result<void>()>& open) {
    return DoWithExpBackoffC(ctx, open, kBindRetryInitial, kBindRetryBudget);
  };
  if (tcp) {
    // Holds the outcome of the last attempt. The retry's own result is ignored, and this initial
    // error remains if no attempt was made.
    Result<std::unique_ptr<fq::net::TcpListener>> listener = Errorf("not opened");
    (void)retry([&]() -> Result<void> {
      listener = fq::net::TcpListener::Listen(
          {.address = address_,
           .tls = tls_,
           .max_connections = limits_.max_connections,
           .on_refused = [this](const std::string& remote) {
             logger_.Warn("%s reached its connections limit for remote %q", name_, remote);
           }});
      if (!listener) return listener.error();
      return Ok();
    });
    if (listener) {
      tcp_ = std::move(*listener);
      // Taken from the open socket, not from the definition, so BoundPort tells the port really in
      // use.
      port_ = tcp_->Port();
      fq::net::ServeOptions serve{.name = name_ + "-conns",
                                  .threads = kServingThreads,
                                  .serve =
                                      [self](const std::shared_ptr<fq::net::TcpConnection>& conn) {
                                        self->tasks_.Serve([&] {
                                          self->Serve(*conn);
                                          conn->Close();
                                        });
                                      },
                                  .on_failure = runtime::FatalOnFailure(logger_)};
      // Must come before the next line, which moves `serve` away.
      accept_.Watch(serve);
      auto served = tcp_->Serve(std::move(serve));
      if (!served) {
        failed = true;
        failure = served.error();
      }
    } else {
      failed = true;
      failure = listener.error();
    }
  } else {
    Result<std::unique_ptr<fq::net::UdpSocket>> socket = Errorf("not opened");
    (void)retry([&]() -> Result<void> {
      socket = fq::net::UdpSocket::Bind(address_);
      if (!socket) return socket.error();
      return Ok();
    });
    if (socket) {
      udp_ = std::move(*socket);
      port_ = udp_->Port();
      udp_task_ = runtime::StartTask(logger_, name_ + "-udp", [self] { self->Datagrams(); });
    } else {
      failed = true;
      failure = socket.error();
    }
  }
  if (failed) {
    // The hand-off task has not started yet, so this closes what was opened but leaves the
    // ingester running and the health manager untouched.
    StopLocked(Duration::zero());
    return Errorf("failed to listen %s port %d, err: %v", def_.Protocol, def_.Port,
                  Errorf("failed to listen on address %q, err: %v", address_, failure));
  }
  fq::net::LogListening(logger_, name_, tcp_ ? tcp_->Local() : udp_->Local());
  tasks_.StartHandOff(logger_, name_ + "-listen", [self, queue = queue_] { self->Listen(queue); });
  health_->Register(name_, self);
  logger_.Debug("%s started", name_);
  return Ok();
}

void SyslogListener::Serve(fq::net::TcpConnection& conn) {
  const std::string& remote = conn.RemoteAddr();
  std::string tls_peer;
  std::string buf;
  // Reads go straight to the end of `buf`: 4 KiB at first, twice as much after a read that
  // filled what it was given, up to 64 KiB, so a quiet connection holds a few KiB.
  size_t room = 4096;
  // Offset of the first unread byte in `buf`. Frames are views into `buf`, so it only advances
  // while they are delivered; the consumed bytes are erased once, before the next read.
  size_t start = 0;
  Batch batch = Spare();
  Rendering rendering;
  // A time without a year takes the year of the read it came in.
  WallTime now = runtime_->GetClock().Now();
  // What was parsed before the connection ends is queued.
  struct FlushAtEnd {
    SyslogListener& self;
    Batch& batch;
    // Runs on every return from Serve, including after a refused frame, so the messages ahead of
    // that frame are still queued. It is declared after `batch` and thus destroyed before it.
    ~FlushAtEnd() {
      (void)self.Flush(batch);
      self.GiveBack(std::move(batch));
    }
  } flush_at_end{*this, batch};
  auto refuse = [&](const std::string& why) {
    ++refused_frames_;
    logger_.Error("%s refused a frame from remote %q, err: %v", name_, remote, Error(why));
  };
  bool at_end = false;
  for (;;) {
    // Every complete frame in what was read so far.
    for (;;) {
      const syslog::Frame frame = syslog::NextFrame(std::string_view(buf).substr(start), at_end,
                                                    splitter_, limits_.max_token_bytes);
      if (frame.status == syslog::Frame::Status::kNeedMore) break;
      if (frame.status == syslog::Frame::Status::kRefused) {
        if (frame.over_limit) {
          logger_.Warn("%s reached its message size limit for remote %q", name_, remote);
        }
        refuse(frame.refusal);
        // The stream cannot be read on after a refusal, so the connection ends here; the caller
        // closes it.
        return;
      }
      if (!Deliver(frame.message, remote, tls_peer, now, rendering, batch)) return;
      start += frame.consumed;
    }
    if (at_end) return;
    // The frames read so far go on before the connection is read again.
    if (!Flush(batch)) return;
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    // The read lands behind the incomplete frame kept in `buf`. With 100 bytes left and room for
    // 4096, the string may grow to 4196 and is cut to 100 plus the bytes read; a failed read
    // leaves just the 100.
    const size_t old = buf.size();
    Result<size_t> n = size_t{0};
    buf.resize_and_overwrite(old + room, [&](char* data, size_t) {
      n = conn.Read(std::span<char>(data + old, room), limits_.idle_timeout);
      return old + (n ? *n : 0);
    });
    if (!n) {
      if (n.error().Is(fq::net::ErrEndOfStream())) {
        // Goes round once more without reading, so the splitter can emit an unterminated rest.
        // With newline splitting, "a\nb" gives "a" at first and "b" only in this last pass.
        at_end = true;
        continue;
      }
      if (!n.error().Is(fq::net::ErrConnectionClosed())) {
        logger_.Error("Failed reading bytes from connection with remote %q on %q, err: %v", remote,
                      address_, n.error());
      }
      return;
    }
    if (conn.IsTls() && tls_peer.empty()) {
      tls_peer = conn.VerifiedPeerCommonName().value_or("unknown");
    }
    // Four filled reads in a row take it from 4096 to 65536. It does not shrink again during the
    // connection.
    if (*n == room) room = std::min<size_t>(room * 2, 65536);
    now = runtime_->GetClock().Now();
  }
}

void SyslogListener::Datagrams() {
  // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no such datagram is cut.
  std::vector<char> buf(65536);
  std::string from;
  Rendering rendering;
  for (;;) {
    auto n = udp_->ReceiveFrom(buf, from, Duration::zero());
    if (!n) {
      if (!n.error().Is(fq::net::ErrConnectionClosed())) {
        logger_.Error("Failed reading bytes from connection with remote %q on %q, err: %v", from,
                      address_, n.error());
      }
      return;
    }
    // Trailing control bytes go, so "msg\r\n" becomes "msg". The cast matters: where char is
    // signed, bytes from 0x80 up would compare as negative and the end of UTF-8 text would be
    // trimmed too.
    std::string_view data(buf.data(), *n);
    while (!data.empty() && static_cast<unsigned char>(data.back()) < 32) data.remove_suffix(1);
    if (data.empty()) continue;
    // A datagram is one message; a pattern may cut it shorter.
    if (splitter_.has_pattern()) {
      // Only the first token is used and the rest of the datagram is dropped. With the pattern
      // ";;", "a;;b" becomes "a;", as a token keeps the match's first byte. Without a match the
      // whole datagram is the message.
      if (auto token = splitter_.Next(data, true)) data = data.substr(0, token->length);
    }
    Batch batch = Spare();
    const bool sent =
        Deliver(data, from, "", runtime_->GetClock().Now(), rendering, batch) && Flush(batch);
    GiveBack(std::move(batch));
    if (!sent) return;
  }
}

bool SyslogListener::Deliver(std::string_view frame, const std::string& client,
                             const std::string& tls_peer, WallTime now, Rendering& rendering,
                             Batch& batch) {
  auto parts = syslog::ParseInPlace(frame, now);
  // These are views, so `client`, `tls_peer` and the frame must stay unchanged until Append has
  // written the line. A partly parsed message is rendered as well.
  parts.client = client;
  parts.tls_peer = tls_peer;
  if (parts.error && logger_.TraceOn()) {
    logger_.Trace("%s parsed a message from %q partly, err: %s", name_, client, *parts.error);
  }
  std::string& line = rendering.line;
  line.clear();
  rendering.renderer.Append(parts, line);
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  // `messages` may be longer than `size` in a reused batch; it grows only when no old message is
  // left to overwrite, which keeps the buffers of earlier ones in use.
  if (batch.size == batch.messages.size()) batch.messages.emplace_back();
  // Only the identity and the bytes are ever set: the rest of a reused message is as new.
  model::Message& m = batch.messages[batch.size++];
  m.ID.assign(group_name_);
  m.Data.assign(bytes, bytes + line.size());
  if (batch.size >= kBatch) return Flush(batch);
  return true;
}

bool SyslogListener::Flush(Batch& batch) {
  if (batch.size == 0) return true;
  auto queue = queue_;
  const bool sent = queue && queue->Send(tasks_.Puts(), std::move(batch)).has_value();
  // Needed after the move: a moved-from Batch keeps its old `size` while its vector is empty, and
  // the next Deliver would index past the end.
  batch = Spare();
  return sent;
}

SyslogListener::Batch SyslogListener::Spare() {
  {
    std::lock_guard lock(spare_mu_);
    if (!spare_.empty()) {
      Batch b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  // Grown as frames come: an idle connection holds nothing.
  return Batch{};
}

void SyslogListener::GiveBack(Batch batch) {
  // Only the count is reset; the messages stay with their allocated buffers for the next user.
  batch.size = 0;
  std::lock_guard lock(spare_mu_);
  if (spare_.size() < kSpareBatches) spare_.push_back(std::move(batch));
}

void SyslogListener::Listen(std::shared_ptr<Channel<Batch>> queue) {
  for (;;) {
    auto batch = queue->Receive(Context());
    // The context carries no deadline, so the loop ends when Receive yields no batch, not on a
    // timer.
    if (!batch) break;
    // Bounded by `size`, not by the vector's length: a batch once filled with 1024 messages and
    // reused for 3 still holds 1021 old ones behind them.
    for (size_t i = 0; i < batch->size; ++i) {
      const model::Message& m = batch->messages[i];
      if (def_.Enrichments && enricher_ &&
          enricher_->FromLogEnrichment(*def_.Enrichments, m.Data, group_name_)) {
        continue;  // the source failed its enrichment under "drop_source"
      }
      ingester_->Ingest(m);
    }
    GiveBack(std::move(*batch));
  }
}

Result<void> SyslogListener::Stop(const Context& deadline) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (!running_.load()) return Ok();
  StopLocked(std::min(TimeLeft(deadline, kStopBudget), kStopBudget));
  return Ok();
}

// The caller holds lifecycle_mu_. Also serves a failed Start, where `started` is false and the
// ingester and health steps are skipped.
void SyslogListener::StopLocked(Duration budget) {
  const bool started = tasks_.HandOffStarted();
  running_ = false;
  // One end time shared by the waits below: if draining connections takes 3 s of a 5 s budget, the
  // hand-off has 2 s left.
  const auto end = std::chrono::steady_clock::now() + budget;
  if (tcp_) tcp_->Close();
  if (udp_) udp_->Close();
  // Joined while the queue is open and Listen still empties it, so a datagram already received can
  // be queued.
  if (udp_task_.joinable()) udp_task_.Join();
  tasks_.DrainConnections(end);
  // Closed only after the readers had their time to finish, because their last batches are flushed
  // as they return.
  if (queue_) queue_->Close();
  if (started && !tasks_.JoinHandOff(end)) {
    logger_.Warn("%s did not hand its received messages over within %v", name_, budget);
  }
  tasks_.ReleasePuts();
  tcp_.reset();
  udp_.reset();
  port_ = 0;
  if (!started) return;
  // Comes after the wait for the hand-off task, which is what calls Ingest.
  if (auto stopped = StopIngesterBy(*ingester_, end); !stopped) {
    logger_.Error("%s failed to stop ingester, err: %v", name_, stopped.error());
  }
  health_->Deregister(name_);
  logger_.Info("%s stopped", name_);
}

fq::Health SyslogListener::Health() {
  const std::string accept_failure = accept_.Failure();
  fq::Health h = LifecycleHealth("tailer", running_.load(), accept_failure);
  // Started, but no connection reaches it now.
  if (!accept_failure.empty()) h.Status = std::string(kHealthNOK);
  // Start does not reset this counter, so it covers all runs of this listener object.
  h.Metrics["refused_frames"] = Value::Int64(static_cast<int64_t>(refused_frames_.load()));
  return h;
}

}  // namespace fq::ingest::net
