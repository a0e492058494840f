#include "fq/base/contention.h"

namespace fq {

namespace internal {
std::atomic<int> g_contention_users[2];
}  // namespace internal

namespace {

StackTable& ContentionTable(ContentionKind kind) {
  // Kept for the life of the process: tasks may still report while statics go.
  static StackTable* const tables = new StackTable[2];
  return tables[static_cast<int>(kind)];
}

// A per-thread xorshift: sampling needs no shared state.
uint64_t NextRandom() {
  thread_local uint64_t state = 0;
  if (state == 0) {
    state = static_cast<uint64_t>(internal::MonotonicNanos()) ^
            reinterpret_cast<uintptr_t>(&state) ^ 0x9e3779b97f4a7c15ull;
    if (state == 0) state = 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

void StartRecording(ContentionKind kind) {
  internal::g_contention_users[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}

void StopRecording(ContentionKind kind) {
  auto& users = internal::g_contention_users[static_cast<int>(kind)];
  int n = users.load(std::memory_order_relaxed);
  while (n > 0 && !users.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

bool Recording(ContentionKind kind) {
  return internal::g_contention_users[static_cast<int>(kind)].load(std::memory_order_relaxed) > 0;
}

std::vector<StackRecord> ContentionRecords(ContentionKind kind) {
  return ContentionTable(kind).Records();
}

namespace internal {

void RecordWait(int64_t delay_ns) {
  if (delay_ns <= 0 || !RecordingWaits()) return;
  const int64_t rate = kBlockSampleRate.count();
  int64_t count = 1;
  int64_t delay = delay_ns;
  if (delay_ns < rate) {
    // Kept with the chance delay/rate, and then stands for rate/delay such waits.
    if (static_cast<int64_t>(NextRandom() % static_cast<uint64_t>(rate)) >= delay_ns) return;
    count = rate / delay_ns;
    delay = rate;
  }
  StackTrace stack;
  CaptureStack(stack, 1);
  ContentionTable(ContentionKind::kBlock).Add(stack, count, delay);
}

void RecordContendedUnlock(int64_t delay_ns) {
  if (delay_ns <= 0 || !RecordingLocks()) return;
  if (NextRandom() % kMutexSampleFraction != 0) return;
  StackTrace stack;
  CaptureStack(stack, 2);
  ContentionTable(ContentionKind::kMutex)
      .Add(stack, kMutexSampleFraction, delay_ns * kMutexSampleFraction);
}

}  // namespace internal

void Mutex::LockContended() {
  if (!internal::RecordingLocks()) {
    mu_.lock();
    return;
  }
  const int64_t now = internal::MonotonicNanos();
  waiters_.fetch_add(1, std::memory_order_relaxed);
  int64_t none = 0;
  waiting_since_.compare_exchange_strong(none, now, std::memory_order_relaxed);
  mu_.lock();
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void Mutex::UnlockContended() {
  const int64_t now = internal::MonotonicNanos();
  const int64_t since = waiting_since_.load(std::memory_order_relaxed);
  // Whoever still waits is counted from now on, against the next holder.
  waiting_since_.store(waiters_.load(std::memory_order_relaxed) > 0 ? now : 0,
                       std::memory_order_relaxed);
  mu_.unlock();
  // The mutex may be gone once unlocked: only locals from here.
  if (since != 0) internal::RecordContendedUnlock(now - since);
  // Not a tail call: the recorder leaves out this frame, which must then be there.
  __asm__ __volatile__("" ::: "memory");
}

}  // namespace fq
