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

  ~RawMessageStrategy() override { Stop(); }

  std::vector<model::Message> ConvertToMsgs(IncomingData& item) override {
    std::vector<model::Message> out;
    if (!item.Data) return out;
    out.reserve(item.Data->size());
    for (size_t i = 0; i < item.Data->size(); ++i) {
      model::Message m;
      m.ID = settings_.GroupName;
      LineBytes& line = item.Data->Lines[i];
      m.CustomSize = static_cast<int64_t>(line.size());
      m.Data = std::move(line);
      m.Timestamp = item.Data->TimeStamp[i];
      out.push_back(std::move(m));
    }
    return out;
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

  void Start() override {
    std::lock_guard lock(lifecycle_mu_);
    if (flush_task_.joinable()) return;
    auto ticker = runtime_.GetClock().NewTicker(kFlushInterval);
    if (!ticker) {
      logger_.Error("%s cannot schedule its flush, err: %v", settings_.Name, ticker.error());
      return;
    }
    auto [ctx, cancel] = WithCancel(Background());
    stop_flush_ = cancel;
    flush_task_ =
        runtime::StartTask(logger_, settings_.Name + "-flush",
                           [this, ctx = ctx, ticker = std::shared_ptr<Ticker>(std::move(*ticker))] {
                             RunEvery(ctx, *ticker, [this] { Flush(); });
                           });
  }

  // Ends the periodic flush after a last one.
  void Stop() override {
    std::lock_guard lock(lifecycle_mu_);
    if (!flush_task_.joinable()) return;
    stop_flush_();
    flush_task_.Join();
    Flush();
  }

  void TCPCollect(const std::shared_ptr<fq::net::TcpConnection>& conn) override {
    const std::string& remote = conn->RemoteAddr();
    if (logger_.TraceOn()) {
      logger_.Trace("%s is serving connection from remote addr: %s readSize: %d", settings_.Name,
                    remote, settings_.ReadSize);
    }
    const size_t batch = static_cast<size_t>(std::max<int64_t>(1, settings_.ReadSize));
    const size_t reserve = std::min<size_t>(batch, 4096);
    Lines pending;
    // Hands on items of `batch` lines from the front of `pending` (all of it when `all`).
    auto flush_full = [&](bool all) {
      size_t taken = 0;
      bool ok = true;
      while (pending.size() - taken >= batch || (all && taken < pending.size())) {
        const size_t n = std::min(batch, pending.size() - taken);
        IncomingData item;
        item.Host = remote;
        Lines lines;
        if (taken == 0 && n == pending.size()) {
          // The whole pending list goes on as it is; the next one is made as large.
          lines = std::move(pending);
          pending = Lines();
          pending.Lines.reserve(reserve);
          pending.TimeStamp.reserve(reserve);
        } else {
          lines.Lines.assign(std::make_move_iterator(pending.Lines.begin() + taken),
                             std::make_move_iterator(pending.Lines.begin() + taken + n));
          lines.TimeStamp.assign(pending.TimeStamp.begin() + taken,
                                 pending.TimeStamp.begin() + taken + n);
          taken += n;
        }
        item.Data = std::move(lines);
        if (!sink_.Put(std::move(item))) {
          ok = false;
          break;
        }
      }
      if (taken > 0) {
        pending.Lines.erase(pending.Lines.begin(), pending.Lines.begin() + taken);
        pending.TimeStamp.erase(pending.TimeStamp.begin(), pending.TimeStamp.begin() + taken);
      }
      return ok;
    };
    pending.Lines.reserve(reserve);
    pending.TimeStamp.reserve(reserve);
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
          if (auto rest = reader.Rest(); !rest.empty()) Append(pending, std::string(rest) + "\n");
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
        Append(pending, std::string(*line) + "\n");
      } else {
        if (logger_.TraceOn()) {
          logger_.Trace("%s got message %q from remote %q", settings_.Name, *line, remote);
        }
        Append(pending, *line);
      }
      if (!flush_full(false)) break;
    }
    flush_full(true);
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
      Lines lines = Process(std::string_view(buf.data(), *n));
      // Each datagram's lines go on at once, in items of at most the read size.
      for (size_t i = 0; i < lines.size(); i += batch) {
        const size_t end = std::min(lines.size(), i + batch);
        IncomingData item;
        item.Host = from;
        Lines part;
        part.Lines.assign(std::make_move_iterator(lines.Lines.begin() + i),
                          std::make_move_iterator(lines.Lines.begin() + end));
        part.TimeStamp.assign(lines.TimeStamp.begin() + i, lines.TimeStamp.begin() + end);
        item.Data = std::move(part);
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
    out.Lines.reserve(framed.Lines.size());
    for (auto line : framed.Lines) out.Lines.push_back(ToLineBytes(line));
    out.TimeStamp = std::move(framed.TimeStamp);
    return out;
  }

  // Frames `bytes` and adds the lines to `pending`.
  void Append(Lines& pending, std::string_view bytes) {
    std::lock_guard lock(framer_mu_);
    auto framed = framer_->Process(bytes);
    for (size_t i = 0; i < framed.Lines.size(); ++i) {
      pending.Lines.push_back(ToLineBytes(framed.Lines[i]));
      pending.TimeStamp.push_back(framed.TimeStamp[i]);
    }
  }

  void Flush() {
    Lines lines = Process({});
    if (lines.empty()) return;
    IncomingData item;
    item.Data = std::move(lines);
    (void)sink_.Put(std::move(item));
  }

  const ListenerView& runtime_;
  runtime::Logger& logger_;
  const ListenerSettings& settings_;
  Sink& sink_;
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
