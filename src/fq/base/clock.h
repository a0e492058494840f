// The injectable clock: wall and monotonic time, one-shot calls, timers, tickers and sleeping.
// Time-driven code takes a Clock& (SystemClock() in production, a FakeClock in tests), so tests
// advance time by hand and never sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// A call scheduled on a clock.
class ScheduledCall {
 public:
  virtual ~ScheduledCall() = default;
  // True when this prevented the call; false when it already ran or was stopped.
  virtual bool Stop() = 0;
};

class Timer;
class Ticker;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime MonotonicNow() const = 0;
  // Runs `fn` once, `d` from now, on the clock's own thread (keep it short: signal, don't
  // work). A zero or negative `d` is refused rather than spinning.
  virtual Result<std::shared_ptr<ScheduledCall>> AfterFunc(Duration d,
                                                           std::function<void()> fn) = 0;

  // A timer whose channel receives the firing time once, `d` from now.
  Result<std::unique_ptr<Timer>> NewTimer(Duration d);
  // A ticker whose channel receives the time every `period`; ticks that the reader is not
  // ready for are dropped.
  Result<std::unique_ptr<Ticker>> NewTicker(Duration period);
  // Waits `d`, or until `ctx` is done, whichever comes first; ctx's error in the second case.
  // A zero or negative `d` returns at once.
  Result<void> Sleep(const Context& ctx, Duration d);
  Duration Since(MonoTime t) const { return MonotonicNow() - t; }
};

// The process's real clock (one timer thread serves every scheduled call).
Clock& SystemClock();

class Timer {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Channel<WallTime>& C() { return *channel_; }
  // True when the timer was stopped before it fired. A value not yet received is dropped.
  bool Stop();
  // Re-arms the timer `d` from now, dropping a value not yet received.
  Result<void> Reset(Duration d);

 private:
  friend class Clock;
  explicit Timer(Clock& clock);
  Clock& clock_;
  std::shared_ptr<Channel<WallTime>> channel_;
  std::mutex mu_;
  std::shared_ptr<ScheduledCall> call_;
};

class Ticker {
 public:
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<WallTime>& C();
  void Stop();
  // Restarts ticking with a new period, the first tick one period from now.
  Result<void> Reset(Duration period);

  struct State;

 private:
  friend class Clock;
  explicit Ticker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A clock that moves only when told. Scheduled calls run in the thread that advances it, in
// deadline order, each seeing Now() equal to its deadline.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() const override;
  MonoTime MonotonicNow() const override;
  Result<std::shared_ptr<ScheduledCall>> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by `d`, running every call that falls due on the way.
  void Advance(Duration d);
  // Advances to the next armed call's deadline and runs it; false when nothing is armed.
  bool AdvanceToNext();
  // Number of calls armed and not yet run or stopped.
  size_t Armed() const;
  // Blocks (in real time, at most `timeout`) until at least `n` calls are armed: lets a test
  // wait until the code under test is parked on the clock before advancing it.
  bool WaitForArmed(size_t n, Duration timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fq
