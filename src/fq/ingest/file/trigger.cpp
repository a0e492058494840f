/*
 * Tells a file's reader when to look at the file, either at a fixed period or when inotify reports
 * a write. ScheduledTrigger takes its ticks from the clock's TickWheel and passes their queue on
 * as a Select case. NotifiedTrigger runs a task that polls its own inotify descriptor, follows the
 * path across rotation and sends the time into signals_. Both can be started and stopped more than
 * once, with running_ making a repeated Start or Stop do nothing.
 */
#include "fq/ingest/file/trigger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fq/base/format.h"
#include "fq/ingest/file/paths.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::file {
namespace {}  // namespace

// Both counters have the same name parts, and the second adds a ten-minute rate. A build that
// fails leaves its member unset, which is why the users test each counter first.
ErrorCounters BuildErrorCounters(const metrics::GaugeRuntime& runtime, Clock& clock) {
  ErrorCounters out;
  if (auto c = metrics::BuildCounter(runtime, {"error", "count"}).WithClock(clock).Build()) {
    out.count = *c;
  }
  if (auto c = metrics::BuildCounter(runtime, {"error", "count"})
                   .WithRate(metrics::kTenMinutes)
                   .WithClock(clock)
                   .Build()) {
    out.ten_minutes = *c;
  }
  return out;
}

// ---- scheduled --------------------------------------------------------------------------------

ScheduledTrigger::ScheduledTrigger(runtime::Logger& logger, Clock& clock, std::string path)
    : logger_(logger), wheel_(TickWheel::For(clock)) {
  // Without a path there is no watch, so the ticks are never parked.
  if (!path.empty()) watch_ = wheel_->NewWatch(std::move(path));
}

ScheduledTrigger::~ScheduledTrigger() { (void)Stop(Context()); }

SelectCase ScheduledTrigger::SignalCase(std::optional<Signal>& out) {
  std::lock_guard lock(mu_);
  // Before the first successful Start there is no queue, and a case taken then never fires, even
  // after Start. Later starts reuse ticks_, so cases taken from it stay on the same queue.
  return ticks_ ? ticks_->C().Case(out) : NoTicksCase();
}

Result<void> ScheduledTrigger::Start(const Context&) {
  std::lock_guard lock(mu_);
  if (running_.load()) return Ok();
  if (ticks_) {
    if (auto reset = ticks_->Reset(kScheduledTriggerPeriod); !reset) return reset;
  } else {
    auto ticks = wheel_->NewTicks(kScheduledTriggerPeriod, watch_, /*counted=*/true);
    if (!ticks) return std::unexpected(ticks.error());
    ticks_ = std::move(*ticks);
  }
  running_.store(true);
  return Ok();
}

Result<void> ScheduledTrigger::Stop(const Context&) {
  std::lock_guard lock(mu_);
  if (!running_.exchange(false)) return Ok();
  // Stopped before the watch is unparked, so Wake passes over this tick instead of delivering or
  // scheduling it. The unpark is needed too: Reset does not schedule a tick whose watch is parked
  // off the wheel.
  ticks_->Stop();
  if (watch_) watch_->Unpark();
  return Ok();
}

fq::Health ScheduledTrigger::Health() {
  return LifecycleHealth("file-seek-trigger", running_.load());
}

// ---- notified ---------------------------------------------------------------------------------

NotifiedTrigger::NotifiedTrigger(const TailerView& runtime, std::string path)
    : name_(Sprintf("%s-%s", path, "notified-trigger")),
      path_(std::move(path)),
      logger_(runtime.Logger()),
      clock_(runtime.GetClock()) {
  const std::filesystem::path p(path_);
  dir_ = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  base_ = p.filename().string();
  auto counters = BuildErrorCounters(runtime, runtime.GetClock());
  errors_ = std::move(counters.count);
  errors_ten_minutes_ = std::move(counters.ten_minutes);
}

NotifiedTrigger::~NotifiedTrigger() {
  (void)Stop(Context());
  CloseWatcher();
}

// Closing the inotify descriptor drops its watches as well. With everything set to -1 a second
// call does nothing.
void NotifiedTrigger::CloseWatcher() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  inotify_fd_ = wake_fd_ = -1;
  file_watch_ = dir_watch_ = -1;
}

Result<void> NotifiedTrigger::Start(const Context&) {
  std::lock_guard lock(mu_);
  if (running_.load()) return Ok();
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return std::unexpected(Errorf("inotify_init1: %s", ErrnoText(errno)));
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    // The text is made before CloseWatcher, whose calls may change errno.
    auto err = Errorf("eventfd: %s", ErrnoText(errno));
    CloseWatcher();
    return std::unexpected(err);
  }
  // Start fails when no file is at the path yet; only after this does the folder's watch follow
  // files that appear later.
  file_watch_ = ::inotify_add_watch(inotify_fd_, path_.c_str(),
                                    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
  if (file_watch_ < 0) {
    auto err = Errorf("%s: %s", path_, ErrnoText(errno));
    CloseWatcher();
    return std::unexpected(err);
  }
  // The folder tells when a file appears at the path again after rotation.
  dir_watch_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(), IN_CREATE | IN_MOVED_TO);
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  running_.store(true);
  task_ = runtime::StartTask(logger_, "notified-trigger", [this, ctx = ctx] { Run(ctx); });
  logger_.Info("File notified trigger started for %s", path_);
  return Ok();
}

// Removing the old watch first gives the file a new descriptor, so events still queued for the old
// one no longer match file_watch_ and Run skips them. On failure file_watch_ is -1 until a later
// call succeeds.
bool NotifiedTrigger::Rewatch() {
  if (file_watch_ >= 0) ::inotify_rm_watch(inotify_fd_, file_watch_);
  file_watch_ = ::inotify_add_watch(inotify_fd_, path_.c_str(),
                                    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
  return file_watch_ >= 0;
}

void NotifiedTrigger::TrackError(const Error& err) {
  logger_.Error("fsnotify err: %v", err);
  std::lock_guard lock(mu_);
  last_error_ = err;
  if (errors_) errors_->Add(1);
  if (errors_ten_minutes_) errors_ten_minutes_->Add(1);
}

void NotifiedTrigger::Run(Context ctx) {
  alignas(inotify_event) char buf[16384];
  while (!ctx.IsDone()) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      TrackError(Errorf("poll: %s", ErrnoText(errno)));
      continue;
    }
    // Only Stop writes to wake_fd_, so any event on it ends the loop.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      TrackError(Errorf("read: %s", ErrnoText(errno)));
      continue;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // An overflow event carries the descriptor -1, the same value as a watch that is not set, so
      // it must be dealt with before the comparisons below.
      if (ev->mask & IN_Q_OVERFLOW) {
        TrackError(Error("event queue overflow"));
        continue;
      }
      // A file that appears at the path may have been written before the watch moved to it,
      // and those writes sent nothing: it is read once at once.
      if (ev->wd == dir_watch_) {
        // The conditions run from left to right: the name matches, the watch moves, the signal
        // goes out. A file that is gone again makes Rewatch fail and sends nothing.
        if (ev->len > 0 && base_ == ev->name && Rewatch() && !signals_->Send(ctx, clock_.Now()))
          return;
        continue;
      }
      if (ev->wd != file_watch_) continue;
      if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) {
        // When app.log is renamed and a new app.log is already there, Rewatch succeeds and the new
        // file is signalled at once. When none is there yet, nothing is sent, and the folder's
        // event takes over once it appears.
        if (Rewatch() && !signals_->Send(ctx, clock_.Now()))
          return;  // the path names the next file
        continue;
      }
      // Only a plain write passes: a change of attributes gives IN_ATTRIB here and the kernel's
      // IN_IGNORED gives 0.
      if ((ev->mask & (IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF)) != IN_MODIFY) {
        continue;
      }
      if (!signals_->Send(ctx, clock_.Now())) return;
    }
  }
}

Result<void> NotifiedTrigger::Stop(const Context&) {
  std::lock_guard lock(mu_);
  if (!running_.exchange(false)) return Ok();
  // The task can wait in two places: cancelling ends a wait in Send, and the write below ends a
  // wait in poll.
  cancel_();
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // The cancelled context still ends a pending hand-over.
  }
  // Run uses the descriptors and changes file_watch_, so they are touched only once it has ended.
  if (task_.joinable()) task_.Join();
  if (file_watch_ >= 0 && ::inotify_rm_watch(inotify_fd_, file_watch_) != 0) {
    logger_.Warn("Failure while removing %q from fsnotify watcher", path_);
  }
  if (inotify_fd_ >= 0 && ::close(inotify_fd_) != 0) {
    logger_.Warn("Failed to close fsnotify for %q, err: %v", path_, ErrnoText(errno));
  }
  inotify_fd_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  // The destructor calls CloseWatcher after Stop; with the descriptors at -1 it closes nothing a
  // second time, when their numbers might already belong to something else.
  file_watch_ = dir_watch_ = -1;
  if (errors_ten_minutes_) errors_ten_minutes_->Stop();
  if (errors_) errors_->Stop();
  logger_.Info("File notified trigger stopped for %s", path_);
  return Ok();
}

fq::Health NotifiedTrigger::Health() {
  ValueMap m;
  m["running"] = Value(running_.load());
  m["component"] = Value("file-seek-trigger");
  {
    std::lock_guard lock(mu_);
    // The last error stays here after a restart, as Start does not clear it.
    m["last_error"] = Value(last_error_ ? last_error_->message() : std::string("<nil>"));
  }
  if (errors_) m[errors_->Label()] = Value(errors_->Get());
  if (errors_ten_minutes_) m[errors_ten_minutes_->Label()] = Value(errors_ten_minutes_->Get());
  return fq::Health{std::string(running_.load() ? kHealthOK : kHealthNOK), std::move(m)};
}

}  // namespace fq::ingest::file
