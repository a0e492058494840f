#include "fq/ingest/file/tailer.h"

#include <algorithm>
#include <boost/container/deque.hpp>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "fq/base/format.h"
#include "fq/ingest/common.h"
#include "fq/ingest/enrichment/enrichment.h"
#include "fq/ingest/file/paths.h"
#include "fq/metrics/promstats.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::file {
namespace {

constexpr Duration kDefaultLagInterval = std::chrono::seconds(60);

bool SetsIgnoreAfter(const std::optional<model::LateArrivalHandlingOptions>& options) {
  return options && options->IgnoreAfter.has_value();
}

Duration ValidInterval(Duration d) { return d > Duration::zero() ? d : kDefaultLagInterval; }

}  // namespace

size_t ReadThreads() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
  return n;
}

TurnPool& ReadPool() {
  static TurnPool* const pool = new TurnPool("tailer-poll", ReadThreads());  // never destroyed
  return *pool;
}

int64_t ReadWindow::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool ReadWindow::TryTake(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (in_flight_ >= limit_) return false;
  in_flight_ += bytes;
  return true;
}

void ReadWindow::Add(int64_t bytes) {
  std::lock_guard lock(mu_);
  in_flight_ += bytes;
}

void ReadWindow::Finish(int64_t bytes) {
  bool room = false;
  {
    std::lock_guard lock(mu_);
    const bool was_full = in_flight_ >= limit_;
    in_flight_ -= bytes;
    ++finished_;
    room = was_full && in_flight_ < limit_;
  }
  if (room) cv_.notify_all();
}

uint64_t ReadWindow::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool ReadWindow::WaitForRoom(std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, most, [&] { return in_flight_ < limit_; });
}

ReadWindow& SharedReadWindow() {
  // What 64 busy files may hold in the graph at once: enough to keep an output's sends full,
  // far less than the files' read shares together (up to 4 MiB each).
  static ReadWindow* const window = new ReadWindow(kSharedReadWindowBytes);  // never destroyed
  return *window;
}

TailerOption WithReadWindow(std::shared_ptr<ReadWindow> window) {
  return [window = std::move(window)](Tailer& t) { t.window_ = window; };
}

// The lines of a read share are handed over in marks, one per piece the framer is given (a
// read block cut at line ends, a line across two blocks, or a whole read for a framer of
// records), each with its own acknowledgement and the position a restart resumes from once the
// graph has finished with its lines. So the stored cursor moves with the lines finished, at
// most one block behind them, not with whole shares.
class Tailer::Acks {
 public:
  // `store` is absent when the cursor is not persisted, and `path` names its cursor in the
  // store. `window` counts the bytes of the marks until they finish, with those of the other
  // tailers that share it.
  Acks(std::shared_ptr<cursor::Provider> store, std::string path,
       std::shared_ptr<ReadWindow> window)
      : store_(std::move(store)), path_(std::move(path)), window_(std::move(window)) {}

  // A read share begins: the marks opened from now on belong to it.
  void OpenShare() {
    std::lock_guard lock(mu_);
    ++share_;
  }
  // A mark of the current share: its sequence number. Where it is safe to resume after it,
  // and the bytes it covers, are given by Close before the opener lets go of the mark's
  // acknowledgement, so before it can finish.
  uint64_t Open() {
    std::lock_guard lock(mu_);
    const uint64_t seq = next_mark_++;
    marks_.push_back(Mark{seq, share_, cursor::Cursor{}, 0, false, false});
    return seq;
  }
  void Close(uint64_t seq, cursor::Cursor at, int64_t bytes) {
    std::lock_guard lock(mu_);
    if (Mark* m = Find(seq)) {
      m->resume = std::move(at);
      m->bytes = bytes;
      bytes_in_flight_ += bytes;
      window_->Add(bytes);
    }
  }

  // The acknowledgement of mark `seq` arrived.
  void Finished(uint64_t seq, bool abandoned) {
    {
      std::lock_guard lock(mu_);
      if (Mark* m = Find(seq)) {
        m->done = true;
        m->abandoned = abandoned;
        // Its lines are gone from the graph, even when a mark before still holds the cursor.
        window_->Finish(m->bytes);
      }
      std::optional<cursor::Cursor> moved;
      while (!marks_.empty() && marks_.front().done) {
        Mark m = std::move(marks_.front());
        marks_.pop_front();
        bytes_in_flight_ -= m.bytes;
        if (m.abandoned) held_back_ = true;
        if (!held_back_) moved = std::move(m.resume);
      }
      // Under the lock: marks finished on two tasks at once must not store out of order.
      if (moved) {
        finished_ = moved;
        // Once the next run has taken the position its tailer owns the stored cursor too.
        const bool ours = slot_ == nullptr || slot_->Move(*moved);
        if (ours && store_) store_->SetCursor(path_, kFileSourceType, *moved);
      }
    }
    cv_.notify_all();
  }

  std::optional<cursor::Cursor> finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // Shares with lines the graph has not finished with, and the bytes of those lines' marks.
  std::pair<size_t, int64_t> InFlight() const {
    std::lock_guard lock(mu_);
    return {SharesInFlight(), bytes_in_flight_};
  }

  // Waits until fewer than `max_shares` shares and `max_bytes` bytes are in flight, or at most
  // one share is, and until the shared window has room, then takes `reserve` bytes of the window
  // for the read (given back by the caller once the read's lines are handed over and counted);
  // false when `ctx` ended first. `waiting` is called once, when it has to wait. A single share
  // larger than `max_bytes` never holds the next read back: the lines still held of it (an
  // output's buffer waiting for more before it sends) go on once the next share's lines follow
  // them. For the same reason a tailer with nothing in flight reads past a full window once
  // none of the window's lines has finished for kStill.
  bool WaitForRoom(const Context& ctx, size_t max_shares, int64_t max_bytes, int64_t reserve,
                   const std::function<void(size_t, int64_t)>& waiting) {
    constexpr auto kLook = std::chrono::milliseconds(50);  // how often the context is looked at
    constexpr auto kStill = std::chrono::seconds(1);
    std::unique_lock lock(mu_);
    bool said = false;
    uint64_t seen = window_->Finished();
    auto still_since = std::chrono::steady_clock::now();
    for (;;) {
      if (ctx.IsDone()) return false;
      const size_t shares = SharesInFlight();
      const bool own = shares < max_shares && (bytes_in_flight_ < max_bytes || shares <= 1);
      if (own) {
        // Taken with the test, so tailers that find room at once do not all take it.
        if (window_->TryTake(reserve)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (const uint64_t finished = window_->Finished(); finished != seen) {
          seen = finished;
          still_since = now;
        }
        if (shares == 0 && now - still_since >= kStill) {
          window_->Add(reserve);
          return true;
        }
      }
      if (!said) {
        said = true;
        waiting(shares, bytes_in_flight_);
      }
      if (!own) {
        cv_.wait_for(lock, kLook);
      } else {
        lock.unlock();
        (void)window_->WaitForRoom(kLook);
        lock.lock();
      }
    }
  }

  // At a stop for a reload: leaves where the next run resumes in `slot`, and moves it on at
  // every later acknowledgement until the next run takes it. `all_done` is the position once
  // every line handed over is finished with, `none_done` where this run started reading.
  void LeaveTo(std::shared_ptr<file::HandOver::Slot> slot, const cursor::Cursor& all_done,
               const cursor::Cursor& none_done) {
    std::lock_guard lock(mu_);
    slot_ = std::move(slot);
    if (marks_.empty() && !held_back_) {
      (void)slot_->Move(all_done);
    } else {
      (void)slot_->Move(finished_ ? *finished_ : none_done);
    }
  }

 private:
  // The lines of one piece handed to the graph, until finished in order.
  struct Mark {
    uint64_t seq = 0;
    uint64_t share = 0;  // the read share it is part of
    cursor::Cursor resume;
    int64_t bytes = 0;
    bool done = false;
    bool abandoned = false;
  };

  // Marks are numbered in the order they are opened and leave in that order: `seq` is found by
  // its distance from the oldest.
  Mark* Find(uint64_t seq) {
    if (marks_.empty() || seq < marks_.front().seq) return nullptr;
    const uint64_t i = seq - marks_.front().seq;
    return i < marks_.size() ? &marks_[static_cast<size_t>(i)] : nullptr;
  }
  size_t SharesInFlight() const {
    return marks_.empty() ? 0 : static_cast<size_t>(marks_.back().share - marks_.front().share + 1);
  }

  const std::shared_ptr<cursor::Provider> store_;
  const std::string path_;
  const std::shared_ptr<ReadWindow> window_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Oldest first; made at the first mark, so a file that has read nothing holds none.
  boost::container::deque<Mark> marks_;
  uint64_t next_mark_ = 0;
  uint64_t share_ = 0;
  int64_t bytes_in_flight_ = 0;
  std::optional<cursor::Cursor> finished_;
  // A mark was given up at a stop: the position stays before it for the rest of the run.
  bool held_back_ = false;
  std::shared_ptr<file::HandOver::Slot> slot_;  // stopped for a reload
};

// The enrichment states of the source groups whose lines the tailer hands over: its own and, with
// source detection, those of the sources its lines were found to belong to.
struct Tailer::FromLogs {
  std::shared_ptr<enrichment::Enricher> enricher;
  std::shared_ptr<const model::Enrichments> enrichments;  // the source's
  enrichment::EnricherMap states;
};

TailerOption WithInitialLookBack(int64_t n) {
  return [n](Tailer& t) { t.initial_lookback_ = n; };
}

Tailer::Tailer(std::shared_ptr<const TailerView> runtime, std::shared_ptr<model::Ingester> ingester,
               std::shared_ptr<cursor::Provider> cursors,
               std::shared_ptr<model::SourceGenerator> generator,
               std::shared_ptr<model::InputMetricManager> metrics, const model::SourceDef& source,
               bool notifications, bool forwarding, const std::vector<TailerOption>& options)
    : runtime_(std::move(runtime)),
      logger_(runtime_->Logger()),
      clock_(runtime_->GetClock()),
      cursors_(std::move(cursors)),
      ingester_(std::move(ingester)),
      path_(source.Path),
      name_(Sprintf("%s-%s", source.Name(), "tailer")),
      group_name_(source.GroupName()),
      persisting_(source.EnablePersistingCursor),
      stamping_(source.AddIngestionTime),
      skip_stamp_failure_(source.SkipIngestionTimeOnFailure),
      docker_mode_(source.DockerMode),
      forwarding_(forwarding),
      notifications_(notifications),
      generator_(std::move(generator)),
      metrics_(std::move(metrics)) {
  // Routing lines by their content needs the whole definition; nothing else keeps one.
  if (source.Type == kFileSourceType && generator_ != nullptr &&
      source.SourceDetection != nullptr) {
    detection_source_ = std::make_shared<const model::SourceDef>(source);
  }
  if (notifications_) {
    trigger_ = std::make_shared<NotifiedTrigger>(*runtime_, path_);
  } else {
    trigger_ = std::make_shared<ScheduledTrigger>(logger_, clock_, CleanPath(path_));
  }
  const bool skip_time_and_stream = source.Type == "K8s" && !source.DockerMode;
  std::optional<Duration> ignore_older;
  if (source.LateArrivalHandling && (SetsIgnoreAfter(source.LateArrivalHandling->RuleMetrics) ||
                                     SetsIgnoreAfter(source.LateArrivalHandling->Patterns))) {
    ignore_older = Duration::zero();
  }
  configurator_ = runtime_->GetReportIntervalConfigurator();
  const auto& vars = runtime_->GetVars();
  const bool disable_buffered = vars.IsEnabled("FQ_DISABLE_BUFFERED_SEPARATOR");
  // A persisted cursor must not pass a record the framer still holds: a stop would drop the
  // record, and the next run would resume after it.
  const bool persisted = persisting_ && cursors_ != nullptr;
  // So does a position handed to the next run.
  hand_over_ = runtime_->GetHandOver();
  const bool track_buffer =
      vars.IsEnabled("FQ_ENABLE_BUFFER_TRACKING_FOR_CURSOR") || persisted || hand_over_ != nullptr;
  if (logger_.TraceOn()) {
    logger_.Trace("Tailer source definition: %+v", source);
    logger_.Trace("FQ_DISABLE_BUFFERED_SEPARATOR: %v, FQ_ENABLE_BUFFER_TRACKING_FOR_CURSOR: %v",
                  disable_buffered, track_buffer);
    logger_.Trace("skipTimeAndStreamInLog: %v", skip_time_and_stream);
    if (ignore_older) logger_.Trace("ignoreOlderThanThreshold: %v", *ignore_older);
  }
  if (source.Enrichments && source.Enrichments->FromLogs) {
    if (auto enricher = runtime_->GetLogEnricher()) {
      from_logs_ =
          std::make_unique<FromLogs>(FromLogs{std::move(enricher), source.Enrichments, {}});
    }
  }
  separator_ = framing::GetSeparator(
      *runtime_, source.LinePattern, /*buffered=*/true, !disable_buffered, track_buffer,
      source.AutoDetectLinePattern, source.EnableStackTrace,
      framing::ContainerOptions{.cri = skip_time_and_stream,
                                .docker = source.DockerMode,
                                .keep_time = source.PreserveOriginalTimestamp},
      ignore_older);
  health_ = runtime_->GetHealthManager();
  lag_interval_ = ValidInterval(configurator_ ? configurator_->ReportInterval() : Duration::zero());
  const int64_t capacity = std::max<int64_t>(0, runtime_->GetFileTailerBufferSize());
  // Only the forwarding task reads chunks from a queue.
  if (forwarding_) queue_ = std::make_shared<Channel<Chunk>>(static_cast<size_t>(capacity));
  logger_.Debug("Tailer %s will use buffer size %d", name_, capacity);
  for (const auto& option : options) option(*this);
  std::vector<SeekerOption> seeker_options;
  if (initial_lookback_ > 0) seeker_options.push_back(WithInitialSeekLookback(initial_lookback_));
  if (hand_over_) {
    if (auto left = hand_over_->Take(file::HandOver::Key(CleanPath(path_)))) {
      logger_.Info("Tailer of %s resumes at %d, where the previous run left it", path_,
                   left->position);
      seeker_options.push_back(WithHandedOverPosition(*left));
    }
  }
  if (!separator_->TakesSlices()) seeker_options.push_back(WithWholeReads());
  seeker_ =
      std::make_shared<Seeker>(*runtime_, CleanPath(path_), persisting_, cursors_, seeker_options);
  progress_ = runtime_->GetReadProgress();
  if (!window_)
    window_ = std::shared_ptr<ReadWindow>(std::shared_ptr<ReadWindow>(), &SharedReadWindow());
  // The path names the stored cursor: without a store nothing reads it.
  acks_ = persisted ? std::make_shared<Acks>(cursors_, CleanPath(path_), window_)
                    : std::make_shared<Acks>(nullptr, std::string(), window_);
}

Tailer::~Tailer() {
  // The health manager no longer holds the tailer, so the tasks hold nothing but `this`.
  std::lock_guard lock(lifecycle_mu_);
  if (stop_poll_) stop_poll_();
  if (poll_loop_) poll_loop_->Join();
  if (stop_forward_) stop_forward_();
}

Result<void> Tailer::Start(const Context& ctx) {
  std::lock_guard lock(lifecycle_mu_);
  if (running_.exchange(true)) return Ok();
  logger_.Debug("Seeker %q will ignore first %d bytes", seeker_->Name(), seeker_->initial_skip());
  if (auto started = trigger_->Start(ctx); !started) {
    logger_.Error("Failed to start trigger, err: %v", started.error());
    running_.store(false);
    return started;
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    stop_poll_ = cancel;
    poll_ctx_ = ctx;
    logger_.Info("Lag reporting routine of tailer %s started", name_);
    lag_ticker_.reset();
    // On the wheel with the read signals: they park together while the file is unchanged, when
    // every lag report would find nothing to send.
    if (auto made = TickWheel::For(clock_)->NewTicks(lag_interval_, trigger_->ParkingWatch(),
                                                     /*counted=*/false)) {
      lag_ticker_ = std::move(*made);
    }
    poll_loop_ = std::make_unique<PooledLoop>(
        ReadPool(),
        std::initializer_list<SelectCase>{
            trigger_->SignalCase(signal_),
            lag_ticker_ ? lag_ticker_->C().Case(lag_tick_) : NoTicksCase(), DoneCase(poll_ctx_)},
        [this](int fired) { return PollTurn(fired); });
    poll_loop_->Start();
  }
  health_->Register(trigger_->Name(), trigger_);
  health_->Register(seeker_->Name(), seeker_);
  health_->Register(name_, shared_from_this());
  if (progress_) progress_->Add(seeker_);
  metrics::promstats::IncrementOpenFiles(path_);
  logger_.Info("File tailer started for: %s", path_);
  logger_.Debug("File tailer started for: %s, trigger: %s, forward routine: %v, group: %s", path_,
                notifications_ ? "notified" : "scheduled", forwarding_, group_name_);
  if (forwarding_) {
    auto [ctx, cancel] = WithCancel(Background());
    stop_forward_ = cancel;
    forward_task_ =
        runtime::StartTask(logger_, "tailer-forward", [this, ctx = ctx] { ForwardLoop(ctx); });
  }
  return Ok();
}

Result<void> Tailer::Stop(const Context& deadline) {
  std::lock_guard lock(lifecycle_mu_);
  if (!running_.exchange(false)) return Ok();
  (void)trigger_->Stop(deadline);
  logger_.Info("Trigger stopped for: %s", path_);
  stop_poll_();
  poll_loop_->Join();  // the last read and lag report happen here
  poll_loop_.reset();
  stop_poll_ = nullptr;
  seeker_->Stop();
  if (forwarding_) {
    stop_forward_();
    if (forward_task_.joinable()) forward_task_.Join();  // drains the queue first
    stop_forward_ = nullptr;
  }
  if (auto stopped = ingester_->Stop(deadline); !stopped) {
    logger_.Error("Failed stopping ingester: %v", stopped.error());
  }
  // A run that stops while the agent goes on (a reload) leaves the file's position to the next:
  // after the last line the graph has finished with (moved on as the stopping graph finishes
  // the rest), or where this run started when it has finished with none.
  if (hand_over_ && !runtime_->IsAgentStopping()) {
    const HandOver left = HandedOver();  // no Forward runs any more
    const cursor::Cursor here = seeker_->Here();
    acks_->LeaveTo(hand_over_->Leave(file::HandOver::Key(CleanPath(path_))),
                   left.last_line == 0 && left.resume.position == 0 ? here : left.resume,
                   cursor::Cursor{seeker_->initial_skip(), here.file});
  }
  if (progress_) progress_->Remove(*seeker_);
  health_->Deregister(trigger_->Name());
  health_->Deregister(seeker_->Name());
  health_->Deregister(name_);
  metrics::promstats::DecrementOpenFiles(path_);
  // No polling task runs any more: its errors are read without the lock.
  if (errors_) {
    std::lock_guard lock(mu_);
    if (errors_->counters.ten_minutes) errors_->counters.ten_minutes->Stop();
    if (errors_->counters.count) errors_->counters.count->Stop();
    errors_->log.Clear();
  }
  logger_.Info("File tailer stopped for %s", path_);
  return Ok();
}

// One loop reads at every trigger signal and reports the lag at every lag interval; the lag is
// therefore not reported while a slow graph holds the loop in a hand-over, and is reported as
// soon as it returns.
bool Tailer::PollTurn(int fired) {
  if (fired == 0) signal_.reset();
  if (fired == 1) {
    lag_tick_.reset();
    if (configurator_) {
      const Duration now = ValidInterval(configurator_->ReportInterval());
      if (now != lag_interval_) {
        lag_interval_ = now;
        (void)lag_ticker_->Reset(now);
      }
    }
    ReportLag();
    return true;
  }
  const bool stopping = fired == 2;
  // A tailer whose cursor is persisted stops without another read while the agent keeps
  // running (a reload): the graph behind it is already stopping, so lines read now could be
  // dropped after the cursor moved past them, and the next tailer resumes from the cursor.
  if (stopping && !runtime_->IsAgentStopping() && persisting_ && cursors_ != nullptr) {
    EndPoll();
    return false;
  }
  // Without a persisted cursor a tailer stopped while the agent keeps running reads what was
  // written last; during the agent's shutdown the framer still gets its empty call.
  // The read's room in the shared window, kept until its lines are counted in it.
  int64_t reserved = 0;
  if (!stopping) {
    // About the read's size: its share is the last one (grown by at most two fifths), the first
    // one the initial share.
    const int64_t last = seeker_->last_share();
    const auto initial = static_cast<int64_t>(runtime_->GetInitialSeekSize());
    reserved =
        std::max<int64_t>(last > 0 ? last : (initial > 0 ? initial : 256000), kReadBlockBytes);
    if (!WaitForRoom(poll_ctx_, reserved)) return true;  // stopping meanwhile: the next turn ends
  }
  if (!stopping || !runtime_->IsAgentStopping()) {
    // The read signals held back while the file was parked each found it unchanged.
    if (const auto& watch = trigger_->ParkingWatch()) {
      if (const int64_t held = watch->TakeSkipped(); held > 0) seeker_->CountIdleCycles(held);
    }
    const bool unchanged = PollOnce();
    // With forwarding on, the chunk may still wait in the queue (of a few chunks) uncounted.
    if (reserved > 0) window_->Finish(reserved);
    if (unchanged && !stopping) MaybePark();
  } else if (forwarding_) {
    (void)queue_->Send(Context(), Chunk{});
  } else {
    Forward(Chunk{});
  }
  if (!stopping) return true;
  EndPoll();
  return false;
}

void Tailer::EndPoll() {
  ReportLag();
  if (lag_ticker_) lag_ticker_->Stop();
  logger_.Debug("Lag reporting routine of tailer for %s stopped", path_);
}

void Tailer::MaybePark() {
  // Trace logging reports every read and lag look, so nothing is held back while it is on.
  if (forwarding_ || logger_.TraceOn()) return;
  const auto& watch = trigger_->ParkingWatch();
  if (!watch || seeker_->Behind() || seeker_->position() < 0) return;
  {
    // The framer's empty call at every read releases what it holds: it must hold nothing.
    std::lock_guard lock(separator_mu_);
    const model::BufferStat held = separator_->Stats();
    if (held.LogSize != 0 || held.ByteSize != 0 || separator_->GetBufferedInputLength() != 0)
      return;
  }
  if (!watch->Park(seeker_->file_size())) return;
  // An unchanged file keeps no buffers: they are made again with its next lines.
  std::lock_guard lock(separator_mu_);
  lines_.reset();
  separator_->Release();
}

Tailer::Lines& Tailer::NewLines() {
  lines_ = std::make_unique<Lines>();
  lines_->message.ID = group_name_;
  return *lines_;
}

bool Tailer::PollOnce() {
  Result<Chunk> chunk = seeker_->Seek();
  bool unchanged = false;
  if (!chunk) {
    TrackError(chunk.error());
    chunk = Chunk{};
  } else {
    if (errors_) errors_->log.Clear();  // only this task makes it
    unchanged = chunk->empty();
  }
  if (forwarding_) {
    (void)queue_->Send(Context(), std::move(*chunk));
  } else {
    Forward(*chunk);
  }
  return unchanged;
}

void Tailer::ForwardLoop(Context ctx) {
  for (;;) {
    std::optional<Chunk> chunk;
    if (Select({RecvCase(*queue_, chunk), DoneCase(ctx)}) != 0) break;
    if (chunk) Forward(*chunk);
  }
  // The poller has stopped: what it queued is processed before the task ends, so the stored
  // cursor never runs ahead of the lines handed over.
  while (auto chunk = queue_->TryReceive()) Forward(*chunk);
}

void Tailer::Forward(const Chunk& chunk) {
  std::lock_guard lock(separator_mu_);
  if (chunk.empty()) {
    IngestLines(separator_->Process({}), {}, nullptr);
  } else {
    acks_->OpenShare();
    marking_ = true;
    std::string& joint = MakeLines().joint;
    // The offset in the file just past the bytes given to the framer so far.
    int64_t given = chunk.end - chunk.size();
    int64_t mark_from = given;
    // Each piece's lines carry the acknowledgement of its mark; the cursor moves past them once
    // the graph has finished with them (and with every one before). A record joined from the
    // lines of several goes with the mark of the one that closes it, and the marks before stop
    // before its first line, which the framer counts as held: the cursor passes a record only
    // once the record is finished, and one still open holds it before its first line. Every
    // slice of a read but its last is framed as a slice of the whole read (ProcessSlice).
    auto piece = [&](std::string_view bytes, const Value* block, int64_t end) {
      IngestLines(end < chunk.end ? separator_->ProcessSlice(bytes) : separator_->Process(bytes),
                  bytes, block);
      given = end;
      CloseMark(chunk, given, given - mark_from);
      mark_from = given;
    };
    if (!separator_->TakesSlices()) {
      // A framer whose records depend on where its text is cut gets each read whole, as one
      // block (WithWholeReads).
      for (const Value& block : chunk.blocks) {
        const std::string_view bytes = *block.AsBytesView();
        piece(bytes, nullptr, given + static_cast<int64_t>(bytes.size()));
      }
    } else {
      // The framer gets the blocks cut only at line ends, so it frames what it would frame from
      // the whole read: a line across two blocks is copied and given to it between them.
      joint.clear();
      int64_t block_at = given;  // where the block begins in the file
      for (const Value& block : chunk.blocks) {
        std::string_view rest = *block.AsBytesView();
        const int64_t block_end = block_at + static_cast<int64_t>(rest.size());
        if (!joint.empty()) {
          const size_t nl = rest.find('\n');
          if (nl == std::string_view::npos) {
            joint.append(rest);
            block_at = block_end;
            continue;
          }
          joint.append(rest.substr(0, nl + 1));
          piece(joint, nullptr, block_at + static_cast<int64_t>(nl + 1));
          joint.clear();
          rest.remove_prefix(nl + 1);
        }
        const size_t last = rest.rfind('\n');
        if (last != std::string_view::npos) {
          const std::string_view lines = rest.substr(0, last + 1);
          piece(lines, &block, block_end - static_cast<int64_t>(rest.size() - last - 1));
          rest.remove_prefix(last + 1);
        }
        joint.assign(rest);
        block_at = block_end;
      }
      // The chunk's unfinished last line, as the framer would have had it at the chunk's end.
      if (!joint.empty()) piece(joint, nullptr, chunk.end);
    }
  }
  HandOverLines();
  marking_ = false;
  if (!cut_warned_ && separator_->CutLines() > 0) {
    // Once per file: a file that writes such lines writes many.
    cut_warned_ = true;
    logger_.Warn(
        "%s reached its %s limit for file %q (%d bytes): a longer line is passed on in "
        "pieces",
        name_, "line length", path_, runtime_->GetMaxIncompleteLineBufferSize());
  }
  // The batch holds no mark past its hand-over.
  if (lines_) {
    for (auto& m : lines_->batch) m.Ack.reset();
    lines_->message.Ack
        .reset();  // an empty chunk's lines (released by the framer's flush) carry none
  }
  const int64_t buffered = separator_->GetBufferedInputLength();
  const model::BufferStat stats = separator_->Stats();
  buffer_log_size_.store(stats.LogSize);
  buffer_byte_size_.store(stats.ByteSize);
  // Only once its lines are handed over does the chunk count as read.
  if (!chunk.empty()) Commit(chunk, buffered);
}

void Tailer::NewMark(Lines& l) {
  l.mark = acks_->Open();
  l.message.Ack = std::make_shared<model::Completion>(
      [acks = acks_, seq = l.mark](bool abandoned) { acks->Finished(seq, abandoned); });
}

void Tailer::CloseMark(const Chunk& chunk, int64_t given, int64_t bytes) {
  OpenMark(MakeLines());  // a piece whose lines are all skipped still moves the cursor
  // The first byte the framer still holds, as Seeker::ResumePoint gives it for a whole chunk.
  const int64_t at = given - separator_->GetBufferedInputLength();
  acks_->Close(lines_->mark, cursor::Cursor{at < 0 ? given : at, chunk.file}, bytes);
  // The tailer's own hold; the lines of the batch not handed over yet still hold the mark.
  lines_->message.Ack.reset();
}

void Tailer::Commit(const Chunk& chunk, int64_t buffered) {
  std::lock_guard lock(mu_);
  handed_over_ = HandOver{lines_handed_over_, Seeker::ResumePoint(chunk, buffered)};
}

std::optional<cursor::Cursor> Tailer::Finished() const { return acks_->finished(); }

std::pair<size_t, int64_t> Tailer::InFlight() const { return acks_->InFlight(); }

bool Tailer::WaitForRoom(const Context& ctx, int64_t reserve) {
  // Enough in flight to keep the outputs busy; the file's rest waits on disk.
  constexpr size_t kMaxShares = 64;
  constexpr int64_t kMaxBytes = 2 << 20;
  return acks_->WaitForRoom(
      ctx, kMaxShares, kMaxBytes, reserve, [this](size_t shares, int64_t bytes) {
        // Once a minute at most: a busy graph fills the window often.
        const MonoTime now = clock_.MonotonicNow();
        std::lock_guard lock(mu_);
        if (!last_wait_log_ || now - *last_wait_log_ >= std::chrono::minutes(1)) {
          last_wait_log_ = now;
          logger_.Info("Tailer %s waits for its outputs: %d shares (%d bytes) are not finished",
                       name_, shares, bytes);
        }
      });
}

Tailer::HandOver Tailer::HandedOver() const {
  std::lock_guard lock(mu_);
  return handed_over_;
}

void Tailer::HandOverLines() {
  if (!lines_ || lines_->filled == 0) return;
  Lines& l = *lines_;
  // Every message is refilled before its next hand-over: the ingester may take the lines.
  ingester_->IngestBatchTaking(std::span<model::Message>(l.batch.data(), l.filled));
  lines_handed_over_ += l.filled;
  // The blocks live as long as the items that share them, not until the next batch.
  for (size_t j = 0; j < l.filled; ++j) {
    if (!l.batch[j].Line.IsNull()) l.batch[j].Line = Value();  // mostly taken by its item
  }
  l.filled = 0;
}

void Tailer::IngestLines(const framing::LinesWithTimeStamps& framed, std::string_view piece,
                         const Value* block) {
  // The lines go to the ingester in batches: a batch is handed over whole before the next one
  // is filled, so the ingester sees the lines in order. Source detection routes line by line.
  constexpr size_t kBatch = 256;
  // An ingester that takes shared lines gets each line as a share instead of a copy of its
  // own: of the read block the line lies in, or where the piece is not a block of its own, of
  // a block that holds the bytes of consecutive lines of the piece, copied once. Blocks stay
  // small, so a line kept long after its batch (a pattern's sample) keeps little else alive.
  constexpr ptrdiff_t kBlockBytes = 16 << 10;
  if (framed.Lines.empty()) return;
  Lines& l = MakeLines();
  std::vector<model::Message>& batch = l.batch;
  std::vector<std::string_view>& in_block = l.in_block;
  size_t& filled = l.filled;
  const bool detecting = detection_source_ != nullptr;
  const bool sharing = !detecting && ingester_->TakesSharedLines();
  // The open copied block: the piece's bytes [block_begin, block_end), lines of the messages
  // from block_first on (those with a line in in_block).
  const char* block_begin = nullptr;
  const char* block_end = nullptr;
  size_t block_first = 0;
  auto close_block = [&] {
    if (block_begin == nullptr) return;
    const Value copied = Value::Bytes(std::string_view(block_begin, block_end - block_begin));
    const std::string_view held = *copied.AsBytesView();
    for (size_t j = block_first; j < filled; ++j) {
      const std::string_view line = in_block[j];
      if (line.data() == nullptr) continue;
      batch[j].Line = Value::BytesIn(
          copied, held.substr(static_cast<size_t>(line.data() - block_begin), line.size()));
    }
    block_begin = nullptr;
  };
  const char* const piece_end = piece.data() + piece.size();
  // Read once for the piece: neither changes while its lines are handed over.
  const bool stamping = stamping_;
  const bool trace = logger_.TraceOn();
  const size_t stamps = framed.TimeStamp.size();
  size_t messages = batch.size();
  std::optional<std::string> stamped;  // the line with its ingestion time, while stamping
  for (size_t i = 0; i < framed.Lines.size(); ++i) {
    std::string_view line = framed.Lines[i];
    if (line.empty()) continue;
    const int64_t ts = i < stamps ? framed.TimeStamp[i] : 0;
    if (stamping) {
      stamped = AddIngestionTimestamp(logger_, clock_, kIngestionTimestampField, line,
                                      skip_stamp_failure_);
      if (!stamped) continue;
      line = *stamped;
    }
    if (trace) {
      logger_.Trace("Tailer with src: %s, group: %s, path: %s ingesting line: %s and timestamp: %d",
                    SourceName(), group_name_, path_, line, ts);
    }
    // Messages are refilled for every line: ingesters copy what they keep.
    if (!detecting && messages <= filled) {
      batch.resize(filled + 1);
      batch[filled].ID = group_name_;
      messages = batch.size();
    }
    if (marking_) OpenMark(l);
    model::Message& message = detecting ? l.message : batch[filled];
    if (sharing && block != nullptr) {
      // BytesIn holds short lines inline and copies one the framer made (a line continued from
      // the read before); a stamped line is a copy of its own.
      message.Line = stamping ? Value::Bytes(line) : Value::BytesIn(*block, line);
      message.Data.clear();
    } else if (sharing) {
      if (in_block.size() <= filled) in_block.resize(filled + 1);
      in_block[filled] = {};
      // Lines of up to the inline size are held inline, and lines the framer made (records of
      // several lines, a line continued from the read before) and stamped ones are copied.
      const bool in_piece = !stamping && line.size() > Value::kInlineCapacity &&
                            line.data() >= piece.data() && line.data() + line.size() <= piece_end;
      if (in_piece) {
        const char* end = line.data() + line.size();
        if (block_begin != nullptr &&
            (line.data() < block_end || end - block_begin > kBlockBytes)) {
          close_block();
        }
        if (block_begin == nullptr) {
          block_begin = line.data();
          block_first = filled;
        }
        block_end = end;
        in_block[filled] = line;
      } else {
        message.Line = Value::Bytes(line);
      }
      message.Data.clear();
    } else {
      const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
      message.Data.assign(bytes, bytes + line.size());  // one block copy, not byte by byte
    }
    message.Timestamp = ts;
    if (detecting) {
      auto route = ProcessLogWithSourceDetection(logger_, ingester_, generator_.get(), message,
                                                 *detection_source_);
      if (!route) continue;
      if (from_logs_) EnrichFromLog(line, route->source ? route->source->GroupName() : group_name_);
      route->ingester->Ingest(message);
      ++lines_handed_over_;
      continue;
    }
    if (from_logs_) EnrichFromLog(line, group_name_);
    // A message of an earlier batch of the piece holds the piece's mark already.
    if (message.Ack != l.message.Ack) message.Ack = l.message.Ack;
    if (++filled == kBatch) {
      close_block();
      HandOverLines();
    }
  }
  // The piece may change once this returns.
  close_block();
}

void Tailer::EnrichFromLog(std::string_view line, std::string_view group) {
  // The outcome does not hold the line back: a source that fails under "drop_source" only stops
  // being enriched.
  const auto outcome = from_logs_->enricher->FromLogEnrichment(from_logs_->enrichments.get(),
                                                               from_logs_->states, line, group);
  // Without source detection every line is of the tailer's own group, which is now done with.
  if (outcome.finished && detection_source_ == nullptr) from_logs_.reset();
}

void Tailer::TrackError(const Error& err) {
  if (!errors_) {
    auto made = std::make_unique<Errors>(logger_, clock_);
    made->counters = BuildErrorCounters(*runtime_, clock_);
    std::lock_guard lock(mu_);
    errors_ = std::move(made);
  }
  errors_->log.Error(err);  // by this task only, as errors_ is made
  std::lock_guard lock(mu_);
  errors_->last = err;
  if (errors_->counters.count) errors_->counters.count->Add(1);
  if (errors_->counters.ten_minutes) errors_->counters.ten_minutes->Add(1);
}

void Tailer::ReportLag() {
  if (metrics_ == nullptr) return;
  const double lag = static_cast<double>(seeker_->file_size() - seeker_->position());
  if (lag == 0) {
    if (logger_.TraceOn())
      logger_.Trace("Tailer %s is not reporting incoming_bytes_lag_metric: %.2f", path_, lag);
    return;
  }
  if (logger_.TraceOn())
    logger_.Trace("Tailer %s reporting incoming_bytes_lag_metric: %.2f", path_, lag);
  if (auto sent = metrics_->SendMetric("incoming_bytes_lag", "count", clock_.Now(), lag); !sent) {
    logger_.Error("Failed to send IncomingBytesLag metric via metric manager, err: %v",
                  sent.error());
  }
}

fq::Health Tailer::Health() {
  // Every health report asks every tailer: the map is made in key order, without a search or a
  // move per key (the error counts' labels, once the counters are made, are put in their place).
  ValueMap m;
  m.reserve(9);
  const bool running = running_.load();
  m.AppendSorted("buffer_byte_size", Value::Uint64(buffer_byte_size_.load()));
  m.AppendSorted("buffer_log_size", Value::Uint32(buffer_log_size_.load()));
  m.AppendSorted("component", "tailer");
  m.AppendSorted("docker_mode", docker_mode_);
  std::string last_error;
  std::vector<std::pair<std::string, double>> counts;
  {
    std::lock_guard lock(mu_);
    last_error = errors_ && errors_->last ? errors_->last->message() : std::string("<nil>");
    if (!errors_) {
      // No error yet: both counts are 0.
      m.AppendSorted(kErrorCountLabel, 0.0);
      m.AppendSorted(kErrorCountTenMinutesLabel, 0.0);
    } else {
      const ErrorCounters& c = errors_->counters;
      if (c.count) counts.emplace_back(c.count->Label(), c.count->Get());
      if (c.ten_minutes) counts.emplace_back(c.ten_minutes->Label(), c.ten_minutes->Get());
    }
  }
  m.AppendSorted("initial_skipped_count", Value::Int64(seeker_->initial_skip()));
  m.AppendSorted("last_error", std::move(last_error));
  m.AppendSorted("running", running);
  for (auto& [label, value] : counts) m[label] = Value(value);
  return fq::Health{std::string(running_.load() ? kHealthOK : kHealthNOK), std::move(m)};
}

std::optional<model::HealthSummary> Tailer::Summary() {
  return model::HealthSummary{.unhealthy = !running_.load(), .kind = "tailer"};
}

std::shared_ptr<Tailer> NewTailer(std::shared_ptr<const TailerView> runtime,
                                  std::shared_ptr<model::Ingester> ingester,
                                  std::shared_ptr<cursor::Provider> cursors,
                                  std::shared_ptr<model::SourceGenerator> generator,
                                  std::shared_ptr<model::InputMetricManager> metrics,
                                  const model::SourceDef& source, bool notifications,
                                  bool forwarding, const std::vector<TailerOption>& options) {
  return std::make_shared<Tailer>(std::move(runtime), std::move(ingester), std::move(cursors),
                                  std::move(generator), std::move(metrics), source, notifications,
                                  forwarding, options);
}

}  // namespace fq::ingest::file
