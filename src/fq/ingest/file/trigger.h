// Read triggers tell a file tailer when to look at its file again: the scheduled trigger once a
// second, the notified trigger at every write the kernel reports for the file. A signal carries
// the time it was given. The scheduled trigger needs no task of its own: its queue is a ticker's,
// which holds one tick while the tailer is busy and drops the rest. The notified trigger hands
// its signals over synchronously: its task waits until the tailer has taken one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/ingest/file/runtime.h"
#include "fq/ingest/file/tick_wheel.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"

namespace fq::ingest::file {

using Signal = WallTime;

class Trigger : public Component, public model::Reporter {
 public:
  // The Select case by which the tailer's polling task receives the next signal into `out`
  // (the trigger and `out` outlive it).
  virtual SelectCase SignalCase(std::optional<Signal>& out) = 0;
  // Both contracts ask for the same report.
  fq::Health Health() override = 0;
  // The changes of the file with which the trigger's ticks park while the tailer has nothing to
  // read; null for a trigger that gives no signal to an unchanged file anyway.
  virtual std::shared_ptr<TickWheel::Watch> ParkingWatch() const { return nullptr; }
};

inline constexpr Duration kScheduledTriggerPeriod = std::chrono::seconds(1);

// Its ticks are the clock's tick wheel's: with a `path`, they park while the tailer finds the
// file unchanged (TickWheel::Watch::Park) and go on once it changes.
class ScheduledTrigger final : public Trigger {
 public:
  ScheduledTrigger(runtime::Logger& logger, Clock& clock, std::string path = {});
  ~ScheduledTrigger() override;
  // The ticks' queue's case once started (a case that never fires before).
  SelectCase SignalCase(std::optional<Signal>& out) override;
  std::string Name() const override { return "scheduled-trigger"; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  std::optional<model::HealthSummary> Summary() override {
    return model::HealthSummary{.unhealthy = !running_.load(), .kind = "file-seek-trigger"};
  }
  std::shared_ptr<TickWheel::Watch> ParkingWatch() const override { return watch_; }

 private:
  runtime::Logger& logger_;
  std::shared_ptr<TickWheel> wheel_;
  std::shared_ptr<TickWheel::Watch> watch_;  // absent without a path
  std::mutex mu_;                            // Start against Stop
  std::atomic<bool> running_{false};
  // Kept once made, so the queue the tailer holds stays valid.
  std::unique_ptr<TickWheel::Ticks> ticks_;
};

// Watches the path with inotify. Only a pure write signals; creation, removal, renaming and
// attribute changes do not. When the file is removed or renamed away, the watch moves to the
// file that next appears at the path, so a rotated file keeps signalling; that file is read
// once when the watch reaches it, since what was written before sent no notification.
class NotifiedTrigger final : public Trigger {
 public:
  // Never fails: the counters that cannot be built are left out.
  NotifiedTrigger(const TailerView& runtime, std::string path);
  ~NotifiedTrigger() override;
  SelectCase SignalCase(std::optional<Signal>& out) override { return RecvCase(*signals_, out); }
  std::string Name() const override { return name_; }
  // Fails when the watcher cannot be made or the path cannot be watched.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  std::optional<model::HealthSummary> Summary() override {
    return model::HealthSummary{.unhealthy = !running_.load(), .kind = "file-seek-trigger"};
  }

 private:
  void Run(Context ctx);
  void TrackError(const Error& err);
  bool Rewatch();
  void CloseWatcher();

  std::string name_;
  std::string path_;
  std::string dir_;
  std::string base_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::shared_ptr<Channel<Signal>> signals_ = std::make_shared<Channel<Signal>>(0);
  std::shared_ptr<metrics::Counter> errors_;
  std::shared_ptr<metrics::Counter> errors_ten_minutes_;
  std::mutex mu_;  // the last error; Start against Stop
  std::optional<Error> last_error_;
  std::atomic<bool> running_{false};
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  int file_watch_ = -1;
  int dir_watch_ = -1;
  CancelFunc cancel_;
  Task task_;
};

// The error counters of the inputs: "error.count" and "error.count.ten_minutes".
inline constexpr std::string_view kErrorCountLabel = "error.count";
inline constexpr std::string_view kErrorCountTenMinutesLabel = "error.count.ten_minutes";
struct ErrorCounters {
  std::shared_ptr<metrics::Counter> count;
  std::shared_ptr<metrics::Counter> ten_minutes;
};
ErrorCounters BuildErrorCounters(const metrics::GaugeRuntime& runtime, Clock& clock);

}  // namespace fq::ingest::file
