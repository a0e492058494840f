// Counting over a sliding time window: the window is cut into buckets and a ticking task drops
// the oldest bucket at every tick. The task runs only while the window total is not zero, so an
// idle counter costs no task and no timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::metrics {

inline constexpr int kDefaultRateResolution = 20;

class RateWindow {
 public:
  // A window of `interval` in 20 buckets, ticking on `clock` (which must outlive it).
  explicit RateWindow(Duration interval, Clock& clock = SystemClock());
  ~RateWindow();
  RateWindow(const RateWindow&) = delete;
  RateWindow& operator=(const RateWindow&) = delete;

  // Sets the number of buckets; meant right after construction, before any increment. A count
  // below 1 is refused and the window keeps its buckets.
  Result<void> WithResolution(int buckets);

  // Adds n (which may be negative) to the window; starts the ticking task when it is idle.
  void Incr(int64_t n);
  // Adds na to `a` and nb to `b` as two Incr calls would, finding the counting thread's slot
  // once: what a meter of items and bytes pays per call.
  static void IncrPair(RateWindow& a, int64_t na, RateWindow& b, int64_t nb);
  // The window total.
  int64_t Rate() const;
  // Ends the ticking task and clears the window (total and buckets).
  void Stop();

  Duration interval() const { return interval_; }
  int resolution() const;
  // The tick period: interval / resolution, truncated to whole nanoseconds.
  Duration TickPeriod() const;
  // True while the ticking task runs.
  bool Running() const;

  struct State;

 private:
  Duration interval_;
  std::shared_ptr<State> state_;
};

}  // namespace fq::metrics
