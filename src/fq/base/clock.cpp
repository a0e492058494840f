/*
 * Runs scheduled calls in deadline order, against real time or against time moved by hand, and
 * builds timers, tickers and sleeps on top. Both clocks keep pending calls in an ordered map, and
 * stopping a call erases its entry, so a call already taken out to run can no longer be stopped.
 * Callbacks run without the clock's lock, on the real clock's single thread or on the thread that
 * advances the fake one. Timers and tickers use just AfterFunc and the clock's time, and each
 * firing goes into a one-slot channel that Select can wait on.
 */
#include "fq/base/clock.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "fq/base/format.h"
#include "fq/base/task.h"

namespace fq {

namespace {

Error NonPositive(std::string_view what, Duration d) {
  return Errorf("non-positive interval for %s: %v", what, d);
}

// The real clock: one thread runs every scheduled call in deadline order.
class RealClock final : public Clock {
 public:
  using Key = std::pair<MonoTime, uint64_t>;

  class Call final : public ScheduledCall {
   public:
    Call(RealClock* clock, Key key, std::function<void()> fn)
        : clock_(clock), key_(key), fn_(std::move(fn)) {}
    // True only when the entry was still pending. False does not mean the function has finished:
    // it may be running right now, and Stop does not wait for it.
    bool Stop() override { return clock_->Remove(key_); }
    // Runs on the clock's thread, so a slow function delays the calls due after it.
    void Run() { fn_(); }

   private:
    RealClock* clock_;
    Key key_;
    std::function<void()> fn_;
  };

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }

  Result<std::shared_ptr<ScheduledCall>> AfterFunc(Duration d, std::function<void()> fn) override {
    if (d <= Duration::zero()) return NonPositive("AfterFunc", d);
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      // The clock lives as long as the process.
      StartNamedTask("system-clock", [this] { Loop(); }).Detach();
    }
    // The sequence number keeps keys unique and makes calls with equal deadlines run in the order
    // they were scheduled.
    Key key{MonotonicNow() + d, next_seq_++};
    auto call = std::make_shared<Call>(this, key, std::move(fn));
    calls_.emplace(key, call);
    // The loop needs waking only when this call is due before it next looks by itself: a
    // call after that (a request's time-out replacing the one of the request before, which was
    // stopped without waking anybody) is found then.
    if (key.first < looks_at_) cv_.notify_one();
    return std::shared_ptr<ScheduledCall>(std::move(call));
  }

 private:
  bool Remove(const Key& key) {
    std::shared_ptr<Call> removed;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it == calls_.end()) return false;
    removed = std::move(it->second);
    calls_.erase(it);
    return true;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (calls_.empty()) {
        // With the end of time here, a newly scheduled call counts as earlier and wakes the loop.
        looks_at_ = MonoTime::max();
        cv_.wait(lock);
        looks_at_ = MonoTime::min();
        continue;
      }
      auto first = calls_.begin();
      // A copy: wait_until reads the deadline again after waking, and by then another thread
      // may have stopped that call and freed its entry.
      const MonoTime due = first->first.first;
      if (due > MonotonicNow()) {
        looks_at_ = due;
        cv_.wait_until(lock, due);
        looks_at_ = MonoTime::min();
        // Starts over instead of running the call: the wake-up may be for an earlier call, or this
        // one may have been stopped meanwhile.
        continue;
      }
      std::shared_ptr<Call> call = std::move(first->second);
      calls_.erase(first);
      // The function may schedule or stop calls itself, which takes this same lock.
      lock.unlock();
      call->Run();
      // Dropped before locking again, since destroying what the function captured may also call
      // back into the clock.
      call.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // When the loop looks at the calls next without being woken: the time it waits until, the
  // end of time while it waits for any call, the beginning while it runs (it looks again
  // before it waits).
  MonoTime looks_at_ = MonoTime::min();
  uint64_t next_seq_ = 1;
  std::map<Key, std::shared_ptr<Call>> calls_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: its thread may still run
  return *clock;
}

// ---- Timer -----------------------------------------------------------------------------------

Result<std::unique_ptr<Timer>> Clock::NewTimer(Duration d) {
  if (d <= Duration::zero()) return NonPositive("NewTimer", d);
  std::unique_ptr<Timer> timer(new Timer(*this));
  if (auto armed = timer->Reset(d); !armed) return armed.error();
  return timer;
}

Timer::Timer(Clock& clock) : clock_(clock), channel_(std::make_shared<Channel<WallTime>>(1)) {}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  bool stopped = false;
  if (call_) {
    stopped = call_->Stop();
    call_.reset();
  }
  // Discards a firing that nobody read, so that it is not taken for one of the next Reset.
  channel_->TryReceive();
  return stopped;
}

Result<void> Timer::Reset(Duration d) {
  if (d <= Duration::zero()) return NonPositive("Timer.Reset", d);
  // Comes before the lock because Stop takes the same non-recursive mutex.
  Stop();
  std::lock_guard lock(mu_);
  // The function shares ownership of the channel and does not touch the Timer, so it may still run
  // after the Timer is gone. The clock is held by plain pointer and must outlive the call.
  auto call = clock_.AfterFunc(
      d, [channel = channel_, clock = &clock_] { channel->TrySend(clock->Now()); });
  if (!call) return call.error();
  call_ = std::move(*call);
  return Ok();
}

// ---- Ticker ----------------------------------------------------------------------------------

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  explicit State(Clock& clock) : clock(clock) {}

  // Arms the next tick; called with mu held.
  Result<void> ArmLocked() {
    Duration left = next - clock.MonotonicNow();
    if (left <= Duration::zero()) {
      // Behind (a slow reader or a long pause): skip the missed ticks, keep the phase.
      auto missed = (-left) / period + 1;
      // With a period of 10ms, a tick due at 100ms and the time now 125ms, left is -25ms, missed
      // is 3 and the next tick is due at 130ms.
      next += missed * period;
      left = next - clock.MonotonicNow();
    }
    // A strong reference would form a cycle: the state owns the call, the call its function, and
    // the function the state.
    std::weak_ptr<State> weak = shared_from_this();
    uint64_t gen = generation;
    auto armed = clock.AfterFunc(left, [weak, gen] {
      if (auto s = weak.lock()) s->Fire(gen);
    });
    if (!armed) return armed.error();
    call = std::move(*armed);
    return Ok();
  }

  void Fire(uint64_t gen) {
    std::lock_guard lock(mu);
    // A call the clock has already taken out cannot be stopped, so it may get here after Stop or
    // Reset. Both raise the generation, and the stale call ends without sending or arming
    // anything.
    if (stopped || gen != generation) return;
    // The slot holds one tick; while it is unread, newer ticks are dropped rather than queued.
    channel.TrySend(clock.Now());
    // Counted from the planned time, not from now, so lateness does not add up: a 10ms tick due at
    // 100ms that fires at 102ms is followed by one due at 110ms.
    next += period;
    (void)ArmLocked();
  }

  Clock& clock;
  std::mutex mu;
  Duration period{0};
  MonoTime next;
  uint64_t generation = 0;
  bool stopped = false;
  std::shared_ptr<ScheduledCall> call;
  Channel<WallTime> channel{1};
};

Result<std::unique_ptr<Ticker>> Clock::NewTicker(Duration period) {
  if (period <= Duration::zero()) return NonPositive("NewTicker", period);
  auto state = std::make_shared<Ticker::State>(*this);
  std::unique_ptr<Ticker> ticker(new Ticker(state));
  if (auto armed = ticker->Reset(period); !armed) return armed.error();
  return ticker;
}

Ticker::~Ticker() { Stop(); }

Channel<WallTime>& Ticker::C() { return state_->channel; }

// Unlike Timer::Stop, this leaves a tick already in the channel there to be read.
void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  ++state_->generation;
  if (state_->call) {
    state_->call->Stop();
    state_->call.reset();
  }
}

Result<void> Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) return NonPositive("Ticker.Reset", period);
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  if (state_->call) {
    state_->call->Stop();
    state_->call.reset();
  }
  // Reset also revives a stopped ticker; its first tick comes one full new period from now.
  state_->stopped = false;
  state_->period = period;
  state_->next = state_->clock.MonotonicNow() + period;
  return state_->ArmLocked();
}

// ---- Sleep -----------------------------------------------------------------------------------

Result<void> Clock::Sleep(const Context& ctx, Duration d) {
  // Checked before the duration, so a context that is done gives its error even for a zero sleep.
  if (ctx.IsDone()) return *ctx.Err();
  if (d <= Duration::zero()) return Ok();
  auto timer = NewTimer(d);
  if (!timer) return timer.error();
  std::optional<WallTime> fired;
  // Index 1 is the context's case. On either way out the timer's destructor stops the pending
  // call.
  if (Select({RecvCase((*timer)->C(), fired), DoneCase(ctx)}) == 1) return *ctx.Err();
  return Ok();
}

// ---- FakeClock -------------------------------------------------------------------------------

struct FakeClock::Impl : std::enable_shared_from_this<FakeClock::Impl> {
  using Key = std::pair<Duration, uint64_t>;  // deadline as time since start, sequence

  // Holds the clock weakly, so a handle may outlive it; Stop then returns false.
  class Call final : public ScheduledCall {
   public:
    Call(std::weak_ptr<Impl> clock, Key key, std::function<void()> fn)
        : clock_(std::move(clock)), key_(key), fn_(std::move(fn)) {}
    bool Stop() override {
      auto clock = clock_.lock();
      return clock && clock->Remove(key_);
    }
    void Run() { fn_(); }

   private:
    std::weak_ptr<Impl> clock_;
    Key key_;
    std::function<void()> fn_;
  };

  bool Remove(const Key& key) {
    // Declared before the lock and so destroyed after it is released, as the captured objects may
    // call into the clock.
    std::shared_ptr<Call> removed;
    std::lock_guard lock(mu);
    auto it = calls.find(key);
    if (it == calls.end()) return false;
    removed = std::move(it->second);
    calls.erase(it);
    return true;
  }

  // Runs the earliest call due at or before `target`; false when there is none.
  bool RunNextDue(Duration target) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu);
      if (calls.empty() || calls.begin()->first.first > target) return false;
      auto first = calls.begin();
      // Time moves to the call's own deadline before it runs, so the function sees the moment it
      // was due and not the target of the advance.
      elapsed = std::max(elapsed, first->first.first);
      call = std::move(first->second);
      calls.erase(first);
    }
    call->Run();
    return true;
  }

  mutable std::mutex mu;
  mutable std::condition_variable armed_cv;
  WallTime wall_start;
  MonoTime mono_start;
  Duration elapsed{0};
  uint64_t next_seq = 1;
  std::map<Key, std::shared_ptr<Call>> calls;
};

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1704067200))) {}

FakeClock::FakeClock(WallTime start) : impl_(std::make_shared<Impl>()) {
  impl_->wall_start = start;
  impl_->mono_start = MonoTime(std::chrono::hours(24));
}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wall_start + std::chrono::duration_cast<WallTime::duration>(impl_->elapsed);
}

MonoTime FakeClock::MonotonicNow() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mono_start + impl_->elapsed;
}

Result<std::shared_ptr<ScheduledCall>> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  if (d <= Duration::zero()) return NonPositive("AfterFunc", d);
  std::shared_ptr<Impl::Call> call;
  {
    std::lock_guard lock(impl_->mu);
    Impl::Key key{impl_->elapsed + d, impl_->next_seq++};
    call = std::make_shared<Impl::Call>(impl_, key, std::move(fn));
    impl_->calls.emplace(key, call);
  }
  // Wakes WaitForArmed, whose count can grow only here.
  impl_->armed_cv.notify_all();
  return std::shared_ptr<ScheduledCall>(std::move(call));
}

void FakeClock::Advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(impl_->mu);
    target = impl_->elapsed + d;
  }
  // Also runs calls scheduled by the callbacks when they fall within the target: advancing 30ms
  // over a 10ms ticker armed at the start fires it at 10, 20 and 30ms.
  while (impl_->RunNextDue(target)) {
  }
  std::lock_guard lock(impl_->mu);
  // A callback may have advanced the clock past the target itself; time must not go back.
  impl_->elapsed = std::max(impl_->elapsed, target);
}

// Runs a single call, so others with the same deadline stay pending for the next AdvanceToNext.
bool FakeClock::AdvanceToNext() {
  Duration target;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->calls.empty()) return false;
    target = impl_->calls.begin()->first.first;
  }
  return impl_->RunNextDue(target);
}

size_t FakeClock::Armed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls.size();
}

// The timeout is real time, not this clock's: it lets one thread wait until another has scheduled
// its calls before advancing. False when fewer than `n` are pending at the end.
bool FakeClock::WaitForArmed(size_t n, Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->armed_cv.wait_for(lock, timeout, [&] { return impl_->calls.size() >= n; });
}

}  // namespace fq
