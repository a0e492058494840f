// One timer for every scheduled tick of the process's file tailers: their read signals (once a
// second) and their lag reports. A file whose tailer has nothing to do parks its ticks: they
// leave the wheel (no timer, no turn on the read pool) until the kernel reports a change to the
// file (one inotify instance for every file, read by one thread), or kParkedRecheck has passed,
// and then go on at their own phase, so a changed file is read at the same tick as before.
//
//   auto wheel = TickWheel::For(clock);
//   auto watch = wheel->NewWatch("/var/log/app.log");
//   auto reads = wheel->NewTicks(std::chrono::seconds(1), watch, /*counted=*/true);
//   ... at a read tick that found nothing new: watch->Park(position) ...
//   ... at the next read tick: watch->TakeSkipped() ticks were held back ...
//
// On the process's clock one call serves every tick, and the ticks' phases are rounded to
// kTickGrid so that files started together share their wake-ups. On an injected clock (tests)
// each tick has a call of its own at its exact phase, as the clock's tickers have, and a parked
// read tick stays on the clock: at its time the wheel reads the kernel's notices itself and
// signals the tick when the file changed, so a write followed by a tick is always read then.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/base/wait_list.h"

namespace fq::ingest::file {

// The queue of one source of ticks, as a ticker's one-slot channel behaves: it holds one tick
// and drops the ticks its reader is not ready for. Lighter than a channel (a few words instead
// of a lock and two conditions), since every tailed file has two, idle or not: the tick is one
// atomic word, and only the list of waiting receivers, which change when a loop starts or ends,
// takes a spin lock.
class TickQueue {
 public:
  TickQueue() = default;
  TickQueue(const TickQueue&) = delete;
  TickQueue& operator=(const TickQueue&) = delete;

  // The pending tick, taken (none when none is pending).
  std::optional<WallTime> TryReceive();
  // Waits at most `timeout` of real time for a tick.
  std::optional<WallTime> ReceiveFor(Duration timeout);
  // The Select case that receives a tick into `out`; the queue and `out` outlive it.
  SelectCase Case(std::optional<WallTime>& out);
  // Holds `t` unless a tick is pending already, and wakes the receivers waiting for one.
  void Offer(WallTime t);

 private:
  static constexpr WallTime::rep kNone = std::numeric_limits<WallTime::rep>::min();
  void Lock();
  void Unlock() { locked_.store(false, std::memory_order_release); }

  std::atomic<WallTime::rep> pending_{kNone};
  std::atomic<bool> locked_{false};  // over waiters_
  internal::WaitList waiters_;
};

// A Select case that never fires: the place of a source of ticks that could not be made.
SelectCase NoTicksCase();

// How long a parked file's ticks wait at most before its next read looks at the file anyway
// (which also renews its stored cursor).
inline constexpr Duration kParkedRecheck = std::chrono::minutes(5);
// Phases on the process's clock are multiples of this.
inline constexpr Duration kTickGrid = std::chrono::milliseconds(10);

// File systems (by statfs's f_type) whose files may change on another host, which the kernel's
// notices and a file's stamps as seen here may show late or not at all.
bool RemoteFileSystem(uint64_t type);

class TickWheel : public std::enable_shared_from_this<TickWheel> {
 public:
  class Watch;
  class Ticks;

  // The wheel of `clock`, shared by everyone who ticks on that clock while someone holds it.
  static std::shared_ptr<TickWheel> For(Clock& clock);
  // Use For. `parks_off_wheel`: parked ticks leave the wheel and the kernel's notices are read
  // by a thread of the wheel's own (the process's clock); otherwise they stay (tests).
  TickWheel(Clock& clock, bool parks_off_wheel);
  ~TickWheel();
  TickWheel(const TickWheel&) = delete;
  TickWheel& operator=(const TickWheel&) = delete;

  // The changes of the file at `path`, with which ticks park.
  std::shared_ptr<Watch> NewWatch(std::string path);
  // Ticks every `period` from now on (a period of 0 or less is refused), like a ticker's: the
  // queue holds one tick and drops the ones its reader is not ready for. `watch` (may be null)
  // parks them; `counted` ticks are the reads a parked watch counts as held back.
  Result<std::unique_ptr<Ticks>> NewTicks(Duration period, std::shared_ptr<Watch> watch,
                                          bool counted);

  // Ticks on the wheel and watches parked, for tests and health.
  size_t Scheduled() const;
  size_t Parked() const;

  // For each of `paths`, once the kernel's notices so far are read: the stamp of the park of a
  // watch of that path that is parked and has had no notice since, else 0. While a later call
  // gives the same non-zero stamp, the file at the path has not been written, moved, deleted,
  // replaced or had its attributes (its modification time) changed since that park, so what
  // a look at it after the first call found still holds.
  std::vector<uint64_t> UnchangedSince(const std::vector<std::string>& paths);
  // The same answer for the list `paths`, taken from `memo` while it is the list the memo was
  // filled for and no watch has been made, dropped, parked, woken or noticed since: a caller
  // that asks again and again about thousands of unchanged files looks none of them up.
  struct UnchangedMemo {
    std::shared_ptr<const std::vector<std::string>> paths;
    uint64_t changes = 0;
    std::vector<uint64_t> stamps;
  };
  const std::vector<uint64_t>& UnchangedSince(
      const std::shared_ptr<const std::vector<std::string>>& paths, UnchangedMemo& memo);

 private:
  struct Entry;
  friend class Watch;
  friend class Ticks;

  MonoTime Phase(MonoTime t) const;
  void Schedule(Entry* e);    // under mu_
  void Unschedule(Entry* e);  // under mu_
  void Arm();                 // under mu_: the clock's call for the earliest work
  void Fire(uint64_t generation);
  void FireOne(Entry* e, uint64_t generation);
  // One tick of `e` at `now`: signalled (or held back while parked) and scheduled again.
  // `looked`: whether the kernel's notices were read already in this round (null: read them).
  void Tick(Entry& e, MonoTime now, bool* looked);
  // Reads the kernel's notices and marks the watches they name (under mu_); false when there
  // was nothing to read.
  bool ReadNotices();
  // UnchangedSince's answer into `stamps` (under mu_).
  void StampsLocked(const std::vector<std::string>& paths, std::vector<uint64_t>& stamps);
  void Wake(Watch& w, MonoTime now);     // under mu_: a parked watch's ticks go on
  void Deliver(Entry& e, MonoTime now);  // under mu_
  bool EnsureNotices();                  // under mu_
  void WatchLoop();
  void Forget(Watch& w);  // under mu_: drops the watch's kernel watches

  Clock& clock_;
  const bool off_wheel_;
  mutable std::mutex mu_;
  std::multimap<MonoTime, Entry*> due_;      // ticks on the wheel, by their next time
  std::multimap<MonoTime, Watch*> recheck_;  // parked watches whose ticks left the wheel
  std::unordered_set<Entry*> live_;          // every tick not destroyed yet
  std::shared_ptr<ScheduledCall> call_;
  MonoTime call_at_ = MonoTime::max();
  uint64_t generation_ = 0;
  // The kernel's notices: one inotify instance, its file and folder watches.
  int notify_fd_ = -1;
  int wake_fd_ = -1;
  bool notices_failed_ = false;
  std::unordered_map<int, std::vector<Watch*>> by_wd_;
  std::unordered_multimap<std::string_view, Watch*> by_path_;  // keys: the watches' paths
  size_t parked_ = 0;
  uint64_t parks_ = 0;  // the last park's stamp
  // Moves whenever what UnchangedSince answers may have changed (from 1: a memo at 0 is empty).
  uint64_t changes_ = 1;
  Task watch_task_;
  bool closing_ = false;
};

// A file's changes as the kernel reports them, with the ticks that park while it is unchanged.
class TickWheel::Watch {
 public:
  Watch(std::shared_ptr<TickWheel> wheel, std::string path);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // At a read tick that found nothing new, with the file read up to `size`: the ticks stop
  // until the file changes. False, and the ticks go on, when the file cannot be watched (a
  // network file system, whose changes made elsewhere the kernel does not see, or no watch
  // left), when it changed since the kernel's notices were last looked at, or when the file at
  // the path is no longer `size` bytes.
  bool Park(int64_t size);
  bool parked() const;
  // Its ticks go on (a stopped trigger's restart reads at its first tick again).
  void Unpark();
  // Read ticks held back while parked since the last call.
  int64_t TakeSkipped();
  const std::string& path() const { return path_; }

 private:
  friend class TickWheel;
  std::shared_ptr<TickWheel> wheel_;
  const std::string path_;
  // Its folder and name in it: parts of path_ (the folder "." for a bare name).
  std::string_view dir_;
  std::string_view base_;
  // Under the wheel's lock:
  std::vector<Entry*> entries_;
  bool parked_ = false;
  bool dirty_ = false;
  bool unwatchable_ = false;
  bool checked_fs_ = false;
  int file_wd_ = -1;
  int dir_wd_ = -1;
  MonoTime parked_at_{};
  MonoTime recheck_at_{};
  uint64_t park_stamp_ = 0;
  int64_t skipped_ = 0;
};

// Periodic ticks on the wheel.
class TickWheel::Ticks {
 public:
  ~Ticks();
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;

  TickQueue& C();
  // Ticks every `period` from now (0 or less is refused).
  Result<void> Reset(Duration period);
  void Stop();

 private:
  friend class TickWheel;
  Ticks(std::shared_ptr<TickWheel> wheel, std::shared_ptr<Entry> entry);
  std::shared_ptr<TickWheel> wheel_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace fq::ingest::file
