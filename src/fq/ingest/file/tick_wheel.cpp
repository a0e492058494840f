/*
 * Delivers periodic ticks to file readers and holds them back while inotify reports no change to
 * the file. NewTicks makes an entry, Schedule and Arm ask the clock for a call at its due time,
 * and Fire or FireOne runs Tick, which offers the time to the entry's queue and schedules it
 * again. Park holds back a watch's ticks (on an injected clock just the counted ones), and a
 * notice, the recheck time or Unpark brings them back through Wake. The wheel, its watches and its
 * entries share one mutex, mu_; the queues work without it.
 */
#include "fq/ingest/file/tick_wheel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <utility>

#include "fq/base/format.h"

namespace fq::ingest::file {
namespace {

// IN_ATTRIB also reports a deletion while some process still has the file open: the link count
// changes at once, but IN_DELETE_SELF waits for the last descriptor to close.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// The folder's events tell of another file taking the watched name, which a watch on the old file
// cannot show.
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

bool RemoteFileSystem(uint64_t type) {
  switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x00C36400:  // Ceph
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
      return true;
    default:
      return false;
  }
}

namespace {

// The pointers are weak, so the map keeps no wheel alive: an expired entry stays behind until For
// sweeps it.
struct Wheels {
  std::mutex mu;
  std::unordered_map<Clock*, std::weak_ptr<TickWheel>> by_clock;
};

Wheels& AllWheels() {
  static Wheels* const wheels = new Wheels();  // never destroyed
  return *wheels;
}

}  // namespace

// ---- TickQueue -------------------------------------------------------------------------------

std::optional<WallTime> TickQueue::TryReceive() {
  // The exchange takes the tick and empties the slot in one step, so of two receivers racing for a
  // tick just one gets it.
  const WallTime::rep t = pending_.exchange(kNone, std::memory_order_acq_rel);
  if (t == kNone) return std::nullopt;
  return WallTime(WallTime::duration(t));
}

std::optional<WallTime> TickQueue::ReceiveFor(Duration timeout) {
  std::optional<WallTime> out;
  if (SelectFor(timeout, {Case(out)}) != 0) return std::nullopt;
  return out;
}

// The three functions try for a tick, join the waiters and leave them. They capture nothing and
// get the queue and `out` as void pointers, so their casts must match the `this, &out` at the end.
SelectCase TickQueue::Case(std::optional<WallTime>& out) {
  return SelectCase{[](void* s, void* o) {
                      auto got = static_cast<TickQueue*>(s)->TryReceive();
                      if (!got) return false;
                      static_cast<std::optional<WallTime>*>(o)->emplace(*got);
                      return true;
                    },
                    [](void* s, internal::Wakeable* w) {
                      auto* q = static_cast<TickQueue*>(s);
                      q->Lock();
                      q->waiters_.Add(w);
                      q->Unlock();
                    },
                    [](void* s, internal::Wakeable* w) {
                      auto* q = static_cast<TickQueue*>(s);
                      q->Lock();
                      q->waiters_.Remove(w);
                      q->Unlock();
                    },
                    this, &out};
}

void TickQueue::Offer(WallTime t) {
  // The exchange overwrites its first argument when it fails, so it gets a copy of kNone.
  WallTime::rep none = kNone;
  // A receiver joins the waiters before it tries, so one that missed this tick is woken.
  if (!pending_.compare_exchange_strong(none, t.time_since_epoch().count(),
                                        std::memory_order_acq_rel)) {
    return;  // one is pending: this one is dropped
  }
  // Waking hands no tick over: it stays in pending_ until a TryReceive takes it, so one of several
  // woken receivers gets it.
  Lock();
  waiters_.WakeAll();
  Unlock();
}

void TickQueue::Lock() {
  while (locked_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

SelectCase NoTicksCase() {
  return SelectCase{[](void*, void*) { return false; }, [](void*, internal::Wakeable*) {},
                    [](void*, internal::Wakeable*) {}, nullptr, nullptr};
}

// The Ticks handle owns the entry. The wheel and the watch hold raw pointers to it, which ~Ticks
// removes under mu_ before the entry can go.
struct TickWheel::Entry {
  std::shared_ptr<Watch> watch;
  TickQueue queue;
  Duration period{0};
  // While its watch is parked off the wheel this stays at the first tick missed, from which Wake
  // counts the others.
  MonoTime due{};
  bool counted = false;
  bool scheduled = false;
  bool stopped = false;
  // Valid only while `scheduled` is true: Fire and Unschedule erase the node it points to.
  std::multimap<MonoTime, Entry*>::iterator at;  // on the shared call's wheel
  // On an injected clock every tick has a call of its own, as the clock's tickers have.
  std::shared_ptr<ScheduledCall> call;
  // The number of the entry's latest clock call. Unschedule sets it to 0, which no call carries,
  // since the numbers start at 1.
  uint64_t generation = 0;
};

std::shared_ptr<TickWheel> TickWheel::For(Clock& clock) {
  if (&clock == &SystemClock()) {
    // The process's wheel lives as long as the process: its thread may still run.
    static const auto* const system =
        new std::shared_ptr<TickWheel>(std::make_shared<TickWheel>(clock, true));
    return *system;
  }
  Wheels& all = AllWheels();
  std::lock_guard lock(all.mu);
  auto& slot = all.by_clock[&clock];
  if (auto wheel = slot.lock()) return wheel;
  // Sweeps out the clocks whose wheels are gone. This clock's own slot is expired too at this
  // point, but is kept for the new wheel.
  for (auto it = all.by_clock.begin(); it != all.by_clock.end();) {
    it = it->second.expired() && &it->second != &slot ? all.by_clock.erase(it) : std::next(it);
  }
  auto wheel = std::make_shared<TickWheel>(clock, false);
  all.by_clock[&clock] = wheel;
  return wheel;
}

TickWheel::TickWheel(Clock& clock, bool parks_off_wheel)
    : clock_(clock), off_wheel_(parks_off_wheel) {}

TickWheel::~TickWheel() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (call_) call_->Stop();
    call_.reset();
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }
  // Joined without the lock, because WatchLoop takes mu_ before it sees closing_. The descriptors
  // are closed after that, as the thread polls them until it ends.
  if (watch_task_.joinable()) watch_task_.Join();
  if (notify_fd_ >= 0) ::close(notify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<TickWheel::Watch> TickWheel::NewWatch(std::string path) {
  return std::make_shared<Watch>(shared_from_this(), std::move(path));
}

Result<std::unique_ptr<TickWheel::Ticks>> TickWheel::NewTicks(Duration period,
                                                              std::shared_ptr<Watch> watch,
                                                              bool counted) {
  if (period <= Duration::zero()) return Errorf("non-positive interval for NewTicks: %v", period);
  auto entry = std::make_shared<Entry>();
  entry->watch = std::move(watch);
  entry->counted = counted;
  entry->period = period;
  Entry* e = entry.get();
  std::unique_ptr<Ticks> ticks(new Ticks(shared_from_this(), std::move(entry)));
  std::lock_guard lock(mu_);
  live_.insert(e);
  e->due = Phase(clock_.MonotonicNow() + period);
  if (e->watch) e->watch->entries_.push_back(e);
  // A tick made while its watch is parked off the wheel waits like the watch's other ticks until
  // Wake schedules it.
  if (!(e->watch && e->watch->parked_ && off_wheel_)) Schedule(e);
  Arm();
  return ticks;
}

size_t TickWheel::Scheduled() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

std::vector<uint64_t> TickWheel::UnchangedSince(const std::vector<std::string>& paths) {
  std::vector<uint64_t> stamps;
  std::lock_guard lock(mu_);
  StampsLocked(paths, stamps);
  return stamps;
}

const std::vector<uint64_t>& TickWheel::UnchangedSince(
    const std::shared_ptr<const std::vector<std::string>>& paths, UnchangedMemo& memo) {
  std::lock_guard lock(mu_);
  // Read before the comparison: a notice still queued moves changes_ and so makes the memo stale.
  if (parked_ != 0 && ReadNotices()) Arm();
  if (memo.changes == changes_ && memo.paths == paths) return memo.stamps;
  StampsLocked(*paths, memo.stamps);
  memo.paths = paths;
  // Copied after StampsLocked, which may read notices and move changes_ itself; an earlier copy
  // would make the next call fill the memo again.
  memo.changes = changes_;
  return memo.stamps;
}

void TickWheel::StampsLocked(const std::vector<std::string>& paths, std::vector<uint64_t>& stamps) {
  stamps.assign(paths.size(), 0);
  if (parked_ == 0) return;
  // A notice still queued in the kernel marks its watch (and wakes it off the wheel) first.
  if (ReadNotices()) Arm();
  for (size_t i = 0; i < paths.size(); ++i) {
    for (auto [it, end] = by_path_.equal_range(paths[i]); it != end; ++it) {
      const Watch& w = *it->second;
      // Several watches may have the same path. parks_ only rises, so the highest stamp is that of
      // the latest park.
      if (w.parked_ && !w.dirty_) stamps[i] = std::max(stamps[i], w.park_stamp_);
    }
  }
}

size_t TickWheel::Parked() const {
  std::lock_guard lock(mu_);
  return parked_;
}

// Rounds up, so a tick is never earlier than asked for: on a grid of 10 ms, 1003 ms becomes 1010
// ms and 1010 ms stays.
MonoTime TickWheel::Phase(MonoTime t) const {
  if (!off_wheel_) return t;
  const auto grid = kTickGrid.count();
  const auto since = t.time_since_epoch().count();
  return MonoTime(MonoTime::duration((since + grid - 1) / grid * grid));
}

void TickWheel::Schedule(Entry* e) {
  if (e->scheduled || e->stopped) return;
  e->scheduled = true;
  if (off_wheel_) {
    e->at = due_.emplace(e->due, e);
    return;
  }
  // An overdue entry waits one nanosecond, since a wait of zero or less is refused.
  const Duration in =
      std::max<Duration>(e->due - clock_.MonotonicNow(), std::chrono::nanoseconds(1));
  const uint64_t generation = e->generation = ++generation_;
  std::weak_ptr<TickWheel> weak = weak_from_this();
  // The weak pointer lets the wheel go while a call is pending. `e` may dangle by the time the
  // call runs, so FireOne looks it up in live_ before reading through it.
  auto call = clock_.AfterFunc(in, [weak, e, generation] {
    if (auto self = weak.lock()) self->FireOne(e, generation);
  });
  if (call) e->call = std::move(*call);
}

void TickWheel::Unschedule(Entry* e) {
  if (!e->scheduled) return;
  e->scheduled = false;
  if (off_wheel_) {
    due_.erase(e->at);
    return;
  }
  // Stop may come too late for a call that already waits for mu_; the changed number makes FireOne
  // turn that call away.
  e->generation = 0;
  if (e->call) e->call->Stop();
  e->call.reset();
}

void TickWheel::FireOne(Entry* e, uint64_t generation) {
  std::lock_guard lock(mu_);
  // A stopped or rescheduled tick's call: the entry may be gone.
  if (closing_ || !live_.contains(e) || generation != e->generation || !e->scheduled) return;
  e->scheduled = false;
  e->call.reset();
  Tick(*e, clock_.MonotonicNow(), nullptr);
}

void TickWheel::Tick(Entry& entry, MonoTime now, bool* looked) {
  Entry* e = &entry;
  Watch* w = e->watch.get();
  if (w != nullptr && w->parked_ && e->counted) {
    // A parked read tick kept on the wheel: signalled when the file changed, else held back.
    if (looked == nullptr || !*looked) {
      if (looked != nullptr) *looked = true;
      (void)ReadNotices();
    }
    if (w->dirty_ || now >= w->recheck_at_) {
      Wake(*w, now);
      Deliver(*e, now);
    } else {
      ++w->skipped_;
    }
  } else {
    Deliver(*e, now);
  }
  // Behind (a long pause): the missed ticks are skipped and the phase is kept.
  e->due += e->period;
  // With a period of 1 s, a due time of 10 s and now at 13.5 s, due is first 11 s, then moves on
  // by (2 + 1) periods to 14 s. One tick stands for the whole pause.
  if (e->due <= now) e->due += ((now - e->due) / e->period + 1) * e->period;
  if (!(w != nullptr && w->parked_ && off_wheel_)) Schedule(e);
}

void TickWheel::Arm() {
  if (closing_ || !off_wheel_) return;
  MonoTime next = MonoTime::max();
  if (!due_.empty()) next = due_.begin()->first;
  if (!recheck_.empty()) next = std::min(next, recheck_.begin()->first);
  // A call already armed for this time is kept, so entries that share a phase also share the
  // clock's call.
  if (next == call_at_ && call_) return;
  if (call_) call_->Stop();
  call_.reset();
  call_at_ = MonoTime::max();
  if (next == MonoTime::max()) return;
  const Duration in = std::max<Duration>(next - clock_.MonotonicNow(), std::chrono::nanoseconds(1));
  const uint64_t generation = ++generation_;
  std::weak_ptr<TickWheel> weak = weak_from_this();
  auto call = clock_.AfterFunc(in, [weak, generation] {
    if (auto self = weak.lock()) self->Fire(generation);
  });
  if (!call) return;  // only a non-positive wait is refused
  call_ = std::move(*call);
  call_at_ = next;
}

// Scheduling runs on the monotonic clock, but the reader gets the wall time of the delivery, not
// the time the tick was due.
void TickWheel::Deliver(Entry& e, MonoTime) { e.queue.Offer(clock_.Now()); }

void TickWheel::Fire(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || closing_) return;
  call_.reset();
  call_at_ = MonoTime::max();
  const MonoTime now = clock_.MonotonicNow();
  bool looked = false;
  std::vector<Entry*> fired;
  // Takes all due entries off first. `scheduled` is cleared with the erase, because the entry's
  // iterator no longer points at a node. Tick then puts each one back with a due time past `now`.
  while (!due_.empty() && due_.begin()->first <= now) {
    Entry* e = due_.begin()->second;
    due_.erase(due_.begin());
    e->scheduled = false;
    fired.push_back(e);
  }
  for (Entry* e : fired) Tick(*e, now, &looked);
  while (!recheck_.empty() && recheck_.begin()->first <= now) Wake(*recheck_.begin()->second, now);
  Arm();
}

void TickWheel::Wake(Watch& w, MonoTime now) {
  if (!w.parked_) return;
  w.parked_ = false;
  --parked_;
  w.dirty_ = false;
  ++changes_;
  // Looked for by pointer, as other watches may have the same recheck time. Fire's loop over
  // recheck_ ends only because the woken watch's entry is removed here.
  for (auto it = recheck_.begin(); it != recheck_.end(); ++it) {
    if (it->second == &w) {
      recheck_.erase(it);
      break;
    }
  }
  if (!off_wheel_) return;  // its ticks never left the wheel
  for (Entry* e : w.entries_) {
    if (e->stopped) continue;
    // With a period of 1 s, a due time of 10 s and now at 12.005 s, missed is 3 (10, 11 and 12),
    // last is 12 s and the new due 13 s. last lies within kTickGrid of now, so one tick is
    // delivered and 2 count as held; at 12.3 s all 3 would be held. An entry due exactly now has
    // missed nothing and is just scheduled.
    if (e->due < now) {
      // The ticks due while parked would have found the file unchanged. One due just before the
      // notice was read (the write came in before it) is given now.
      const auto missed = (now - e->due + e->period - Duration(1)) / e->period;
      const MonoTime last = e->due + (missed - 1) * e->period;
      e->due += missed * e->period;
      int64_t held = missed;
      if (now - last <= kTickGrid) {
        --held;
        Deliver(*e, now);
      }
      if (e->counted) w.skipped_ += held;
    }
    Schedule(e);
  }
}

// Opens inotify at the first park that needs it. A failure is remembered, so later parks are
// refused without another attempt.
bool TickWheel::EnsureNotices() {
  if (notify_fd_ >= 0) return true;
  if (notices_failed_) return false;
  notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd_ < 0) {
    notices_failed_ = true;
    return false;
  }
  if (off_wheel_) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      ::close(notify_fd_);
      notify_fd_ = -1;
      notices_failed_ = true;
      return false;
    }
    // Started once both descriptors are set: WatchLoop reads them without mu_, and they stay the
    // same until the destructor has joined it.
    watch_task_ = StartNamedTask("tailer-watch", [this] { WatchLoop(); });
  }
  return true;
}

void TickWheel::WatchLoop() {
  for (;;) {
    pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // An interrupted poll goes on to ReadNotices, which does not block and may find nothing.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (ReadNotices()) Arm();
  }
}

bool TickWheel::ReadNotices() {
  if (notify_fd_ < 0) return false;
  alignas(inotify_event) char buf[8192];
  bool any = false;
  const MonoTime now = clock_.MonotonicNow();
  std::vector<Watch*> changed;
  for (;;) {
    const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    // The descriptor does not block, so an empty queue ends the loop with an error result.
    if (n <= 0) break;
    any = true;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // The overflow event belongs to no watch and carries the descriptor -1, so it is handled
      // before the lookup.
      if (ev->mask & IN_Q_OVERFLOW) {
        // Notices were lost: every watched file may have changed.
        for (auto& [wd, watches] : by_wd_)
          changed.insert(changed.end(), watches.begin(), watches.end());
        continue;
      }
      auto it = by_wd_.find(ev->wd);
      // A watch removed by Forget or Park may still have events queued, its IN_IGNORED among them;
      // they find no list here.
      if (it == by_wd_.end()) continue;
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      for (Watch* w : it->second) {
        // A folder's notice names the file it is about; only the watched name matters.
        if (w->dir_wd_ == ev->wd && w->file_wd_ != ev->wd && !name.empty() && name != w->base_) {
          continue;
        }
        changed.push_back(w);
      }
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (its file or folder is gone).
        for (Watch* w : it->second) {
          if (w->file_wd_ == ev->wd) w->file_wd_ = -1;
          if (w->dir_wd_ == ev->wd) w->dir_wd_ = -1;
        }
        by_wd_.erase(it);
      }
    }
  }
  if (!changed.empty()) ++changes_;
  // The pointers collected above are still good, because a Watch needs mu_ to be destroyed.
  for (Watch* w : changed) {
    w->dirty_ = true;
    if (w->parked_ && off_wheel_) Wake(*w, now);
  }
  return any;
}

// Files in one folder share the folder's descriptor, so the kernel's watch goes only when the last
// Watch has left the list.
void TickWheel::Forget(Watch& w) {
  for (int* wd : {&w.file_wd_, &w.dir_wd_}) {
    if (*wd < 0) continue;
    auto it = by_wd_.find(*wd);
    if (it != by_wd_.end()) {
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), &w), list.end());
      if (list.empty()) {
        (void)::inotify_rm_watch(notify_fd_, *wd);
        by_wd_.erase(it);
      }
    }
    *wd = -1;
  }
}

// ---- Watch -----------------------------------------------------------------------------------

TickWheel::Watch::Watch(std::shared_ptr<TickWheel> wheel, std::string path)
    : wheel_(std::move(wheel)), path_(std::move(path)) {
  // The folder is a prefix of the path and the name a suffix, whatever the path's form.
  const std::filesystem::path p(path_);
  const std::string_view whole(path_);
  // For "logs/app.log" dir_ is the first 4 characters, "logs", and base_ the last 7, "app.log".
  // Both are views into path_, which is const and so keeps them valid.
  dir_ = p.has_parent_path() ? whole.substr(0, p.parent_path().native().size()) : ".";
  base_ = whole.substr(whole.size() - p.filename().native().size());
  std::lock_guard lock(wheel_->mu_);
  wheel_->by_path_.emplace(path_, this);
  ++wheel_->changes_;
}

TickWheel::Watch::~Watch() {
  std::lock_guard lock(wheel_->mu_);
  ++wheel_->changes_;
  // The map's key is a view into path_, so the entry must go before path_ does.
  for (auto [it, end] = wheel_->by_path_.equal_range(path_); it != end; ++it) {
    if (it->second == this) {
      wheel_->by_path_.erase(it);
      break;
    }
  }
  if (parked_) --wheel_->parked_;
  for (auto it = wheel_->recheck_.begin(); it != wheel_->recheck_.end(); ++it) {
    if (it->second == this) {
      wheel_->recheck_.erase(it);
      break;
    }
  }
  wheel_->Forget(*this);
}

bool TickWheel::Watch::parked() const {
  std::lock_guard lock(wheel_->mu_);
  return parked_;
}

void TickWheel::Watch::Unpark() {
  std::lock_guard lock(wheel_->mu_);
  wheel_->Wake(*this, wheel_->clock_.MonotonicNow());
  wheel_->Arm();
}

int64_t TickWheel::Watch::TakeSkipped() {
  std::lock_guard lock(wheel_->mu_);
  return std::exchange(skipped_, 0);
}

bool TickWheel::Watch::Park(int64_t size) {
  TickWheel& wheel = *wheel_;
  std::lock_guard lock(wheel.mu_);
  if (parked_) return true;
  if (unwatchable_ || wheel.closing_) return false;
  if (!checked_fs_) {
    struct statfs fs {};
    if (::statfs(std::string(dir_).c_str(), &fs) != 0)
      return false;  // no folder yet: looked at next time
    checked_fs_ = true;
    unwatchable_ = RemoteFileSystem(static_cast<uint64_t>(fs.f_type));
  }
  if (unwatchable_ || !wheel.EnsureNotices()) return false;
  (void)wheel.ReadNotices();
  // The file may have changed after the caller's read, so one more read has to come first.
  // Clearing the mark lets a later Park succeed.
  if (dirty_) {
    dirty_ = false;
    ++wheel.changes_;
    return false;
  }
  // Watched again at every park: the file at the path may be another one since the last.
  const int file_wd = ::inotify_add_watch(wheel.notify_fd_, path_.c_str(), kFileMask);
  if (file_wd < 0) {
    // Without watches or memory left the file is given up for good; after other errors, such as a
    // missing file, the next Park tries again.
    if (errno == ENOSPC || errno == ENOMEM) unwatchable_ = true;
    return false;
  }
  const int dir_wd = ::inotify_add_watch(wheel.notify_fd_, std::string(dir_).c_str(), kDirMask);
  if (dir_wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) unwatchable_ = true;
    // A list for file_wd means that a Watch already relies on this kernel watch, so it stays.
    if (!wheel.by_wd_.contains(file_wd)) (void)::inotify_rm_watch(wheel.notify_fd_, file_wd);
    return false;
  }
  // The kernel watches it once for every watch of it: the ones left behind go.
  auto drop = [&](int old) {
    // Adding a watch for a file that is already watched returns the same descriptor, so an old one
    // differs only when the path has come to name something else.
    if (old < 0 || old == file_wd || old == dir_wd) return;
    auto it = wheel.by_wd_.find(old);
    if (it == wheel.by_wd_.end()) return;
    std::erase(it->second, this);
    if (it->second.empty()) {
      (void)::inotify_rm_watch(wheel.notify_fd_, old);
      wheel.by_wd_.erase(it);
    }
  };
  drop(file_wd_);
  drop(dir_wd_);
  file_wd_ = file_wd;
  dir_wd_ = dir_wd;
  for (const int wd : {file_wd, dir_wd}) {
    auto& list = wheel.by_wd_[wd];
    if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
  }
  struct stat st {};
  // Checked after the watches are set: a write before them shows in the size, and one after them
  // sends a notice. The other order would leave a gap between the two.
  if (::stat(path_.c_str(), &st) != 0 || st.st_size != size) return false;
  const MonoTime now = wheel.clock_.MonotonicNow();
  parked_ = true;
  ++wheel.parked_;
  park_stamp_ = ++wheel.parks_;
  ++wheel.changes_;
  recheck_at_ = now + kParkedRecheck;
  if (wheel.off_wheel_) {
    // The entries keep their due times, from which Wake works out the missed ticks and the phase.
    for (Entry* e : entries_) wheel.Unschedule(e);
    wheel.recheck_.emplace(recheck_at_, this);
    wheel.Arm();
  }
  return true;
}

// ---- Ticks -----------------------------------------------------------------------------------

TickWheel::Ticks::Ticks(std::shared_ptr<TickWheel> wheel, std::shared_ptr<Entry> entry)
    : wheel_(std::move(wheel)), entry_(std::move(entry)) {}

// The entry is released only after the body has given up mu_: it may hold the last reference to
// its Watch, whose destructor takes the same lock.
TickWheel::Ticks::~Ticks() {
  std::lock_guard lock(wheel_->mu_);
  wheel_->Unschedule(entry_.get());
  wheel_->live_.erase(entry_.get());
  entry_->stopped = true;
  if (Watch* w = entry_->watch.get()) {
    auto& list = w->entries_;
    list.erase(std::remove(list.begin(), list.end(), entry_.get()), list.end());
  }
}

TickQueue& TickWheel::Ticks::C() { return entry_->queue; }

Result<void> TickWheel::Ticks::Reset(Duration period) {
  if (period <= Duration::zero())
    return Errorf("non-positive interval for Ticks.Reset: %v", period);
  TickWheel& wheel = *wheel_;
  std::lock_guard lock(wheel.mu_);
  Entry* e = entry_.get();
  // Schedule does nothing for an entry still marked as scheduled, so without this the old due time
  // would stay in force.
  wheel.Unschedule(e);
  e->stopped = false;
  e->period = period;
  e->due = wheel.Phase(wheel.clock_.MonotonicNow() + period);
  if (!(e->watch && e->watch->parked_ && wheel.off_wheel_)) wheel.Schedule(e);
  wheel.Arm();
  return Ok();
}

void TickWheel::Ticks::Stop() {
  std::lock_guard lock(wheel_->mu_);
  wheel_->Unschedule(entry_.get());
  // The entry stays in live_ and on its watch's list, so Reset can start it again; until then Wake
  // and Schedule pass over it.
  entry_->stopped = true;
}

}  // namespace fq::ingest::file
