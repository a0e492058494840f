// The file tailer follows one log file: at every signal of its read trigger it asks its seeker
// for the new bytes, frames them into lines, hands each line to its ingester and lets the
// seeker store how far the framer has consumed. The same loop reports, at every lag interval,
// how far reading is behind the file's size. The loop has no thread of its own: its turns run
// on the tailers' shared pool of at most ReadThreads() threads (named "tailer-poll"), so a file
// with nothing to read costs no thread. The forwarding task (with forwarding on) and the file
// notifications' task (with notifications on) are a thread each.
//
//   auto tailer = file::NewTailer(runtime, ingester, cursors, generator, metrics, source,
//                                 /*notifications=*/false, /*forwarding=*/false, {});
//   tailer->Start();
//   ...
//   tailer->Stop(deadline);
//
// The stored cursor follows the lines the graph has finished with (delivered, kept in an output
// buffer, counted as dropped or counted by an aggregating node): each piece of a read the
// framer is given (a read block cut at line ends, for a framer of records the whole read) is
// a mark whose lines carry its acknowledgement, and once the graph has let go of every line of
// the marks before, the cursor moves past the piece, minus the bytes the framer still holds (a
// persisted source always has the framer count them). So a restart reads every line once:
// none lost, and none twice but the lines the graph had not finished with at the stop and
// those of at most one piece before them (a line still being written when the agent stops is
// read again in full).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/base/turn_pool.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/error_log.h"
#include "fq/ingest/file/runtime.h"
#include "fq/ingest/file/seeker.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/framing/separator.h"
#include "fq/ingest/tailer.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"

namespace fq::ingest::file {

class Tailer;
using TailerOption = std::function<void(Tailer&)>;

// The first read of the file starts at most `n` bytes before where it would otherwise start.
TailerOption WithInitialLookBack(int64_t n);

// The bytes every tailer sharing it has read and handed over that the graph has not finished
// with. Past its limit a tailer with lines of its own still in the graph waits for them before
// it reads again, so many busy files read at once wait on disk, not in memory, while each file
// can always have one read in the graph.
class ReadWindow {
 public:
  explicit ReadWindow(int64_t limit) : limit_(limit) {}
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  int64_t limit() const { return limit_; }
  int64_t InFlight() const;
  // Adds `bytes` when the window is not full.
  bool TryTake(int64_t bytes);
  void Add(int64_t bytes);
  void Finish(int64_t bytes);
  // How many reads' parts have finished so far.
  uint64_t Finished() const;
  // Waits at most `most` for bytes to finish when the window is full; true when it has room.
  bool WaitForRoom(std::chrono::milliseconds most);

 private:
  const int64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t in_flight_ = 0;
  uint64_t finished_ = 0;
};

inline constexpr int64_t kSharedReadWindowBytes = int64_t{4} << 20;
// The window the process's tailers share (kSharedReadWindowBytes).
ReadWindow& SharedReadWindow();
// The tailer counts its reads in `window` instead of the shared one.
TailerOption WithReadWindow(std::shared_ptr<ReadWindow> window);

// The most threads that run the tailers' loops, however many files are tailed: a read in
// progress holds one (also while its lines wait for room in the graph), the rest wait in turn.
size_t ReadThreads();
// The shared pool the tailers' loops run on.
TurnPool& ReadPool();

class Tailer final : public ingest::Tailer,
                     public model::Reporter,
                     public std::enable_shared_from_this<Tailer> {
 public:
  // Use NewTailer.
  Tailer(std::shared_ptr<const TailerView> runtime, std::shared_ptr<model::Ingester> ingester,
         std::shared_ptr<cursor::Provider> cursors,
         std::shared_ptr<model::SourceGenerator> generator,
         std::shared_ptr<model::InputMetricManager> metrics, const model::SourceDef& source,
         bool notifications, bool forwarding, const std::vector<TailerOption>& options);
  ~Tailer() override;

  // "<source name>-tailer"
  std::string Name() const override { return name_; }
  // A Start that fails leaves nothing running, and the tailer can be started again.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  std::optional<model::HealthSummary> Summary() override;

  // Frames one chunk and hands its lines over, as the polling task does.
  void Forward(const Chunk& chunk);
  // One cycle of the polling task: read, count a failure, then frame (or queue) the chunk. True
  // when the read found nothing new and no error.
  bool PollOnce();
  Seeker& GetSeeker() { return *seeker_; }
  int64_t GetInitialLookbackSize() const { return initial_lookback_; }
  Trigger& GetTrigger() { return *trigger_; }
  // The file's path as the source definition gives it.
  const std::string& path() const { return path_; }

  // Where a restart may resume once the graph has finished with every line up to `last_line`
  // (counted from 1 over the tailer's life).
  struct HandOver {
    uint64_t last_line = 0;
    cursor::Cursor resume;
  };
  // The last chunk's hand-over (no line and position 0 before the first).
  HandOver HandedOver() const;
  // Where the graph has finished with every line before: delivered, kept in an output buffer,
  // counted as dropped or counted by an aggregating node. What the cursor store keeps and a
  // reload hands over. Absent before the first lines are finished.
  std::optional<cursor::Cursor> Finished() const;
  // Shares with lines handed over that the graph has not finished with, and those lines' bytes.
  std::pair<size_t, int64_t> InFlight() const;

 private:
  friend TailerOption WithInitialLookBack(int64_t n);
  friend TailerOption WithReadWindow(std::shared_ptr<ReadWindow> window);
  // One turn of the polling loop for the case that fired: a read signal (0), a lag tick (1),
  // the stop (2). False once the loop has ended.
  bool PollTurn(int fired);
  void EndPoll();
  // After a read that found nothing: parks the read and lag signals until the file changes, when
  // nothing else would come of them (the framer holds nothing, the file is read to its end).
  void MaybePark();
  void ForwardLoop(Context ctx);
  void ReportLag();
  // Hands the lines the framer found in `piece` of a chunk to the ingester, in batches. A line
  // in the piece shares `block`, the read block the piece lies in, or where that is null
  // (a whole read, a line across read blocks) a small block copied from the piece.
  void IngestLines(const framing::LinesWithTimeStamps& framed, std::string_view piece,
                   const Value* block);
  // Hands over the lines of the batch not handed over yet.
  void HandOverLines();
  void TrackError(const Error& err);
  // The from-logs enrichment of the source group `group` with one of its lines.
  void EnrichFromLog(std::string_view line, std::string_view group);
  // Remembers where the next run resumes once every line handed over is finished with.
  void Commit(const Chunk& chunk, int64_t buffered);
  // The acknowledgement the lines now handed over carry: the open mark's, or a new mark's.
  struct Lines;
  void OpenMark(Lines& lines) {
    if (!lines.message.Ack) NewMark(lines);
  }
  void NewMark(Lines& lines);
  // Ends the open mark (opening one first when no line took it): once the graph has finished
  // with its lines, a restart resumes at `given`, the offset just past what the framer was
  // given, less what it still holds. `bytes` are the bytes of the chunk it covers.
  void CloseMark(const Chunk& chunk, int64_t given, int64_t bytes);
  // Waits while too much that was read is still in the graph (its outputs cannot keep up), so
  // the file waits on disk rather than in memory; false when `ctx` ended first.
  // `reserve`: the room the read takes in the shared window until its lines are counted there.
  bool WaitForRoom(const Context& ctx, int64_t reserve);
  // The source's name: the tailer's name without its "-tailer".
  std::string_view SourceName() const {
    return std::string_view(name_).substr(0, name_.size() - std::string_view("-tailer").size());
  }

  std::shared_ptr<const TailerView> runtime_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::shared_ptr<Seeker> seeker_;
  std::shared_ptr<Trigger> trigger_;
  std::shared_ptr<cursor::Provider> cursors_;
  std::shared_ptr<Channel<Chunk>> queue_;  // with forwarding on only
  std::shared_ptr<model::Ingester> ingester_;
  std::string path_;
  std::atomic<bool> running_{false};
  std::string name_;
  std::string group_name_;
  // What the tailer reads of its source definition after it is made (a copy of the whole
  // definition is 3 KB a file): the settings, and the definition itself only where a line is
  // routed by its content (source detection), absent otherwise.
  bool persisting_;
  bool stamping_;
  bool skip_stamp_failure_;
  bool docker_mode_;
  std::shared_ptr<const model::SourceDef> detection_source_;
  mutable std::mutex mu_;  // the errors, the last hand-over, the last wait
  // What the tailer keeps of its read errors: made at the first (under mu_, by the polling
  // task), so that the tailer of a file that reads well holds none.
  struct Errors {
    Errors(runtime::Logger& logger, Clock& clock) : log(logger, clock) {}
    RepeatedErrorLog log;  // used by the polling task
    ErrorCounters counters;
    std::optional<Error> last;
  };
  std::unique_ptr<Errors> errors_;
  std::optional<MonoTime> last_wait_log_;
  uint64_t lines_handed_over_ = 0;  // under separator_mu_
  HandOver handed_over_;            // under mu_
  std::unique_ptr<framing::Separator> separator_;
  std::mutex separator_mu_;  // one Forward at a time
  bool marking_ = false;     // lines of a read are being handed over (under separator_mu_)
  bool cut_warned_ = false;  // the framer's first cut line was logged (under separator_mu_)
  // What handing lines over takes (under separator_mu_): made with the first bytes read, given
  // back when the file parks, so that a file nobody writes holds none of it.
  struct Lines {
    model::Message message;  // its Ack is the open mark's
    uint64_t mark = 0;       // the open mark
    // The messages of one hand-over batch, refilled for every batch.
    std::vector<model::Message> batch;
    size_t filled = 0;  // messages of the batch filled and not handed over yet
    // For each message of the batch, its line in the piece while the line waits for its
    // copied block.
    std::vector<std::string_view> in_block;
    std::string joint;  // a line across read blocks, given to the framer whole
  };
  std::unique_ptr<Lines> lines_;
  Lines& MakeLines() { return lines_ ? *lines_ : NewLines(); }
  Lines& NewLines();
  // The framer's statistics after the last chunk, so the health report never waits for a
  // Forward blocked by a full ingester.
  std::atomic<uint32_t> buffer_log_size_{0};
  std::atomic<uint64_t> buffer_byte_size_{0};
  bool forwarding_;
  bool notifications_;
  std::shared_ptr<model::SourceGenerator> generator_;
  // Present while the source has from-logs enrichment still to do (used under separator_mu_).
  struct FromLogs;
  std::unique_ptr<FromLogs> from_logs_;
  int64_t initial_lookback_ = 0;
  std::shared_ptr<ReadWindow> window_;  // absent: the shared one
  std::shared_ptr<model::InputMetricManager> metrics_;
  Duration lag_interval_;
  std::shared_ptr<model::MetricReportIntervalConfigurator> configurator_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<ReadProgress> progress_;     // may be absent
  std::shared_ptr<file::HandOver> hand_over_;  // may be absent
  // What the graph has finished with of the shares handed over. Their acknowledgements hold
  // it, not the tailer, so lines the stopping graph finishes after the tailer is gone still
  // move the stored cursor and the position left to the next run.
  class Acks;
  std::shared_ptr<Acks> acks_;
  std::mutex lifecycle_mu_;  // Start against Stop
  CancelFunc stop_poll_, stop_forward_;
  Task forward_task_;
  // The polling loop's sources, while it runs.
  Context poll_ctx_;
  std::unique_ptr<TickWheel::Ticks> lag_ticker_;
  std::optional<Signal> signal_;
  std::optional<WallTime> lag_tick_;
  std::unique_ptr<PooledLoop> poll_loop_;  // last: ends before what its turns use
};

std::shared_ptr<Tailer> NewTailer(std::shared_ptr<const TailerView> runtime,
                                  std::shared_ptr<model::Ingester> ingester,
                                  std::shared_ptr<cursor::Provider> cursors,
                                  std::shared_ptr<model::SourceGenerator> generator,
                                  std::shared_ptr<model::InputMetricManager> metrics,
                                  const model::SourceDef& source, bool notifications,
                                  bool forwarding, const std::vector<TailerOption>& options);

}  // namespace fq::ingest::file
