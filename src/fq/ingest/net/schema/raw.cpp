#include <chrono>
#include <mutex>

#include "fq/base/periodic.h"
#include "fq/base/format.h"
#include "fq/ingest/framing/separator.h"
#include "fq/ingest/net/line_reader.h"
#include "fq/ingest/net/schema/strategies.h"
#include "fq/net/http_server.h"
#include "fq/net/listener.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::net {
namespace {

constexpr Duration kFlushInterval = std::chrono::milliseconds(500);

bool SetsIgnoreAfter(const std::optional<model::LateArrivalHandlingOptions>& options) {
  return options && options->IgnoreAfter.has_value();
}

class RawMessageStrategy final : public Strategy {
 public:
  RawMessageStrategy(const ListenerView& runtime, const ListenerSettings& settings, Sink& sink,
                     const model::SourceDef& source)
      : runtime_(runtime), logger_(runtime.Logger()), settings_(settings), sink_(sink) {
    const bool buffered = source.AutoDetectLinePattern || !source.LinePattern.empty();
    buffered_ = buffered;
    logger_.Info("%s raw message %s listener starting with isBuffered: %v", source.Name(),
                 source.Protocol, buffered);
    const auto& vars = runtime.GetVars();
    const bool allowed = vars.Get("FQ_DISABLE_BUFFERED_SEPARATOR") != "1";
    const bool tracking = vars.Get("FQ_ENABLE_BUFFER_TRACKING_FOR_CURSOR") == "1";
    std::optional<Duration> late;
    if (source.LateArrivalHandling && (SetsIgnoreAfter(source.LateArrivalHandling->RuleMetrics) ||
                                       SetsIgnoreAfter(source.LateArrivalHandling->Patterns))) {
      late = Duration::zero();
    }
    framer_ = framing::GetSeparator(runtime, source.LinePattern, buffered, allowed, tracking,
                                    source.AutoDetectLinePattern, false, {}, late);
  }

  ~RawMessageStrategy() override { (void)Stop(Background()); }

  // The messages are kept from one item to the next and filled again: a steady stream makes
  // none of its own, only what its bytes need beyond the kept capacity.
  std::span<model::Message> ConvertToMsgs(IncomingData& item) override {
    if (!item.Data) return {};
    const Lines& lines = *item.Data;
    const size_t n = lines.size();
    const size_t keep = std::max(kKeptMessages, std::max<size_t>(1, settings_.ReadSize));
    if (msgs_.size() > keep && n <= keep) {
      msgs_.resize(keep);
      msgs_.shrink_to_fit();
    }
    if (msgs_.size() < n) msgs_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      model::Message& m = msgs_[i];
      const std::string_view line = lines.Line(i);
      if (m.Data.capacity() > kKeptLineBytes && line.size() <= kKeptLineBytes) {
        std::vector<uint8_t>().swap(m.Data);
      }
      m.ID.assign(settings_.GroupName);
      const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
      m.Data.assign(bytes, bytes + line.size());
      m.CustomSize = static_cast<int64_t>(line.size());
      m.Timestamp = lines.TimeStamp[i];
    }
    return {msgs_.data(), n};
  }

  void HTTPCollect(const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) override {
    if (logger_.TraceOn()) logger_.Trace("Contents for HTTPCollect: %s", req.body);
    auto lines = Process(req.body);
    if (!lines.empty()) {
      IncomingData item;
      item.Host = std::string(req.header.Get("X-FQ-Host"));
      item.Data = std::move(lines);
      if (!sink_.Put(std::move(item))) {
        resp.status = 503;
        return;
      }
    }
    resp.status = 200;
  }

  // A flush that cannot be scheduled is logged and the listener runs on without it.
  Result<void> Start(const Context&) override {
    std::lock_guard lock(lifecycle_mu_);
    if (flush_task_.joinable()) return Ok();
    auto ticker = runtime_.GetClock().NewTicker(kFlushInterval);
    if (!ticker) {
      logger_.Error("%s cannot schedule its flush, err: %v", settings_.Name, ticker.error());
      return Ok();
    }
    auto [ctx, cancel] = WithCancel(Background());
    stop_flush_ = cancel;
    flush_task_ =
        runtime::StartTask(logger_, settings_.Name + "-flush",
                           [this, ctx = ctx, ticker = std::shared_ptr<Ticker>(std::move(*ticker))] {
                             RunEvery(ctx, *ticker, [this] { Flush(); });
                           });
    return Ok();
  }

  // Ends the periodic flush after a last one, one interval later: a record still being put
  // together is held until its time runs out, and the wait lets it go on whole instead of cut
  // off. A framer that holds nothing has nothing to wait for.
  Result<void> Stop(const Context& deadline) override {
    std::lock_guard lock(lifecycle_mu_);
    if (!flush_task_.joinable()) return Ok();
    stop_flush_();
    flush_task_.Join();
    if (Holds()) {
      logger_.Debug("%s waits %v for the record its framer holds before its last flush",
                    settings_.Name, kFlushInterval);
      (void)runtime_.GetClock().Sleep(deadline, kFlushInterval);
    }
    Flush();
    return Ok();
  }

  void TCPCollect(const std::shared_ptr<fq::net::TcpConnection>& conn) override {
    const std::string& remote = conn->RemoteAddr();
    if (logger_.TraceOn()) {
      logger_.Trace("%s is serving connection from remote addr: %s readSize: %d", settings_.Name,
                    remote, settings_.ReadSize);
    }
    const size_t batch = static_cast<size_t>(std::max<int64_t>(1, settings_.ReadSize));
    // Lines gather in `pending`; each `batch` of them goes on as one item.
    Batches batches(batch);
    // False once the listener has stopped: what is not handed on then is dropped.
    auto put_full = [&] {
      bool ok = true;
      for (Lines& lines : batches.full) {
        IncomingData item;
        item.Host = remote;
        item.Data = std::move(lines);
        if (!sink_.Put(std::move(item))) {
          ok = false;
          break;
        }
      }
      batches.full.clear();
      return ok;
    };
    LineReader reader(*conn, settings_.ReadTimeout, settings_.MaxLineBytes);
    bool limit_logged = false;
    // Without trace lines to write, the complete lines already read are framed together:
    // the plain framer frames a run of whole lines as it frames each on its own.
    for (;;) {
      const bool runs = !buffered_ && !logger_.TraceOn();
      bool cut = false;
      auto line = runs ? reader.NextRun(cut) : reader.Next(cut);
      if (!line) {
        if (line.error().Is(fq::net::ErrEndOfStream())) {
          // An unterminated last line is framed as a line of its own.
          if (auto rest = reader.Rest(); !rest.empty()) Append(batches, std::string(rest) + "\n");
          if (logger_.TraceOn()) {
            logger_.Trace("Successfully handled remote %q on %q", remote, settings_.Address);
          }
        } else if (!line.error().Is(fq::net::ErrConnectionClosed())) {
          logger_.Error("Failed reading bytes from connection with remote %q on %q, err: %v",
                        remote, settings_.Address, line.error());
        }
        break;
      }
      if (cut) {
        if (!limit_logged) sink_.LimitHit("line length", remote);
        limit_logged = true;
        Append(batches, std::string(*line) + "\n");
      } else {
        if (logger_.TraceOn()) {
          logger_.Trace("%s got message %q from remote %q", settings_.Name, *line, remote);
        }
        Append(batches, *line);
      }
      if (!put_full()) break;
    }
    // What is left goes on at the end, in items of at most `batch` lines.
    if (put_full() && !batches.pending.empty()) {
      batches.full.push_back(std::move(batches.pending));
      (void)put_full();
    }
    if (logger_.TraceOn()) {
      logger_.Trace("%s is closing connection with remote addr: %s", settings_.Name, remote);
    }
    conn->Close();
  }

  void UDPCollect(fq::net::UdpSocket& socket) override {
    // Datagrams up to the largest a UDP packet can carry arrive whole.
    std::vector<char> buf(65536);
    const size_t batch = static_cast<size_t>(std::max<int64_t>(1, settings_.ReadSize));
    std::string from;
    for (;;) {
      auto n = socket.ReceiveFrom(buf, from, settings_.ReadTimeout);
      if (!n) {
        if (n.error().Is(fq::net::ErrReadTimeout())) continue;  // a quiet spell
        if (!n.error().Is(fq::net::ErrConnectionClosed())) {
          logger_.Error("Failed reading bytes from connection with remote %q on %q, err: %v", from,
                        settings_.Address, n.error());
        }
        return;
      }
      if (*n == 0) continue;
      // Each datagram's lines go on at once, in items of at most the read size.
      Batches batches(batch);
      Append(batches, std::string_view(buf.data(), *n));
      if (!batches.pending.empty()) batches.full.push_back(std::move(batches.pending));
      for (Lines& lines : batches.full) {
        IncomingData item;
        item.Host = from;
        item.Data = std::move(lines);
        if (!sink_.Put(std::move(item))) return;
      }
    }
  }

 private:
  // Frames `bytes` under the lock and copies the lines out of the framer.
  Lines Process(std::string_view bytes) {
    Lines out;
    std::lock_guard lock(framer_mu_);
    auto framed = framer_->Process(bytes);
    size_t total = 0;
    for (auto line : framed.Lines) total += line.size();
    out.Reserve(framed.Lines.size(), total);
    for (size_t i = 0; i < framed.Lines.size(); ++i) {
      out.Add(framed.Lines[i], framed.TimeStamp[i]);
    }
    return out;
  }

  // Lines of one connection or datagram on their way into items of `batch` lines.
  struct Batches {
    explicit Batches(size_t batch) : batch(batch) {}
    size_t batch;
    Lines pending;            // fewer than `batch` lines
    std::vector<Lines> full;  // `batch` lines each, not handed on yet
  };

  // Frames `bytes` and adds the lines to `to`, copied out under the lock.
  void Append(Batches& to, std::string_view bytes) {
    std::lock_guard lock(framer_mu_);
    auto framed = framer_->Process(bytes);
    for (size_t i = 0; i < framed.Lines.size(); ++i) {
      Lines& p = to.pending;
      if (p.Ends.capacity() == 0) {
        const size_t lines = std::min(to.batch, framed.Lines.size() - i);
        p.Reserve(lines, lines * (framed.Lines[i].size() + 16));
      }
      p.Add(framed.Lines[i], framed.TimeStamp[i]);
      if (p.size() == to.batch) {
        to.full.push_back(std::move(p));
        p = Lines();
      }
    }
  }

  bool Holds() {
    std::lock_guard lock(framer_mu_);
    const model::BufferStat held = framer_->Stats();
    return held.LogSize > 0 || held.ByteSize > 0 || framer_->GetBufferedInputLength() > 0;
  }

  void Flush() {
    Lines lines = Process({});
    if (lines.empty()) return;
    IncomingData item;
    item.Data = std::move(lines);
    (void)sink_.Put(std::move(item));
  }

  // Messages kept for the next item: at least this many, and each line's capacity up to this.
  static constexpr size_t kKeptMessages = 256;
  static constexpr size_t kKeptLineBytes = 64 << 10;

  const ListenerView& runtime_;
  runtime::Logger& logger_;
  const ListenerSettings& settings_;
  Sink& sink_;
  std::vector<model::Message> msgs_;  // the forwarding task's
  std::mutex framer_mu_;
  std::unique_ptr<framing::Separator> framer_;
  bool buffered_ = false;  // lines may be joined into records
  std::mutex lifecycle_mu_;
  CancelFunc stop_flush_;
  Task flush_task_;
};

}  // namespace

std::unique_ptr<Strategy> NewRawMessageStrategy(const ListenerView& runtime,
                                                const ListenerSettings& settings, Sink& sink,
                                                const model::SourceDef& source) {
  return std::make_unique<RawMessageStrategy>(runtime, settings, sink, source);
}

}  // namespace fq::ingest::net
