// Where the agent's tasks wait and contend, for the "block" and "mutex" profiles. The base
// primitives report here: a Channel send or receive, a Select or a context's done signal that
// had to wait reports the wait, and a Mutex that a thread had to wait for reports, at its
// unlock, the holder's stack with how long the oldest waiter waited. Nothing is measured until
// a profile asks (one relaxed load on a path that is about to sleep anyway); then waits are
// sampled by length (on average one per 10 ms spent waiting; every wait of 10 ms or more) and
// contended unlocks one in five, and the counts are scaled back up.
//
//   StartRecording(ContentionKind::kMutex);    // counted: one Stop for each Start
//   auto records = ContentionRecords(ContentionKind::kMutex);
//   StopRecording(ContentionKind::kMutex);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fq/base/stack.h"

namespace fq {

enum class ContentionKind { kBlock = 0, kMutex = 1 };

inline constexpr std::chrono::nanoseconds kBlockSampleRate = std::chrono::milliseconds(10);
inline constexpr int kMutexSampleFraction = 5;

void StartRecording(ContentionKind kind);
void StopRecording(ContentionKind kind);
bool Recording(ContentionKind kind);

// What was recorded since the process started (counts and delays scaled for the sampling).
std::vector<StackRecord> ContentionRecords(ContentionKind kind);

namespace internal {

extern std::atomic<int> g_contention_users[2];

inline bool RecordingWaits() { return g_contention_users[0].load(std::memory_order_relaxed) > 0; }
inline bool RecordingLocks() { return g_contention_users[1].load(std::memory_order_relaxed) > 0; }
// Steady-clock nanoseconds.
inline int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// A wait of `delay_ns` that just ended, in the caller's stack; sampled by its length.
void RecordWait(int64_t delay_ns);
// An unlock that made others wait `delay_ns`, in the caller's stack; sampled one in five.
void RecordContendedUnlock(int64_t delay_ns);

// Times one wait when waits are recorded: made before the wait, reported when it ends.
class WaitTimer {
 public:
  WaitTimer() : start_(RecordingWaits() ? MonotonicNanos() : 0) {}
  ~WaitTimer() {
    if (start_ != 0) RecordWait(MonotonicNanos() - start_);
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

 private:
  int64_t start_;
};

}  // namespace internal

// A mutex whose contention the "mutex" profile sees. Uncontended it costs what std::mutex
// costs; condition variables wait on `native()` (those waits are the block profile's).
class Mutex {
 public:
  void lock() {
    if (!mu_.try_lock()) LockContended();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    if (waiting_since_.load(std::memory_order_relaxed) != 0) {
      UnlockContended();
      return;
    }
    mu_.unlock();
  }
  std::mutex& native() { return mu_; }

 private:
  void LockContended();
  void UnlockContended();

  std::mutex mu_;
  // While threads wait for the lock: when the oldest of them began; 0 otherwise.
  std::atomic<int64_t> waiting_since_{0};
  std::atomic<int32_t> waiters_{0};
};

}  // namespace fq
