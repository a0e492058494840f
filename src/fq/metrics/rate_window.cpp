#include "fq/metrics/rate_window.h"

#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/membarrier.h>
#endif

#include <cmath>
#include <vector>

#include "fq/base/format.h"

namespace fq::metrics {

namespace {

// Each thread that counts gets a slot of its own, given back when it ends, so that a window's
// shard for that slot has a single writer and an increment needs no locked instruction.
// Threads beyond the shards count into one shared total with an atomic add.
constexpr int kShards = 8;

class SlotPool {
 public:
  int Take() {
    std::lock_guard lock(mu_);
    for (int i = 0; i < kShards; ++i) {
      if (!used_[i]) {
        used_[i] = true;
        return i;
      }
    }
    return -1;
  }
  void Give(int slot) {
    std::lock_guard lock(mu_);
    used_[slot] = false;
  }

 private:
  std::mutex mu_;
  bool used_[kShards] = {};
};

SlotPool& Slots() {
  static SlotPool* pool = new SlotPool();  // outlives every thread's slot
  return *pool;
}

// Gives the slot back when its thread ends.
struct SlotReturn {
  int slot;
  ~SlotReturn() {
    if (slot >= 0) Slots().Give(slot);
  }
};

// 0 until the thread first counts, then its slot + 1 (or -1 without one): a plain thread-local
// integer, read without the guard a thread-local object with a destructor would need.
thread_local int my_slot = 0;

int TakeSlot() {
  thread_local SlotReturn give_back{Slots().Take()};
  my_slot = give_back.slot >= 0 ? give_back.slot + 1 : -1;
  return give_back.slot;
}

inline int MySlot() {
  const int s = my_slot;
  if (s > 0) return s - 1;
  if (s < 0) return -1;
  return TakeSlot();
}

// An increment stores its count and then reads whether the ticking task runs; the task ending
// stores that it does not and then reads the counts. Both orders must hold, or a count could
// stay in the window with no task to expire it. The increment, which is frequent, pays only a
// compiler barrier; the task ending, which is rare, makes every thread of the process pass a
// full barrier (membarrier). Where the kernel refuses that, both sides use a full fence.
bool HeavyBarrierWorks() {
#if defined(__linux__) && defined(SYS_membarrier)
  static const bool works =
      ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return works;
#else
  return false;
#endif
}

const bool kHeavyBarrier = HeavyBarrierWorks();

inline void LightBarrier() {
  if (kHeavyBarrier) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void HeavyBarrier() {
#if defined(__linux__) && defined(SYS_membarrier)
  if (kHeavyBarrier && ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
    return;
  }
#endif
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace

// The window keeps running totals instead of buckets: each thread slot's total only grows by
// that thread's increments, and at each tick the task notes the sum of all totals. A bucket is
// then the difference of two notes, and the window total is the sum now less the note taken
// when the oldest bucket began (`base`). Dropping a bucket is moving `base` to the next note.
struct RateWindow::State : std::enable_shared_from_this<RateWindow::State> {
  explicit State(Clock& c) : clock(c) {}

  struct alignas(64) Shard {
    std::atomic<int64_t> total{0};
  };

  Clock& clock;
  Duration period{0};
  Shard shards[kShards];
  Shard shared;  // threads without a slot
  std::atomic<int64_t> base{0};
  std::atomic<int32_t> running{0};

  // Guards the notes, the current bucket, the armed call and its generation: only the tick,
  // Stop, WithResolution and a restart take it, never a plain increment.
  std::mutex mu;
  std::vector<int64_t> notes;  // the sum when each bucket began
  int resolution = 0;
  int current = 0;
  uint64_t generation = 0;
  std::shared_ptr<ScheduledCall> call;

  void Add(int64_t n) { AddAt(MySlot(), n); }

  void AddAt(int slot, int64_t n) {
    if (slot >= 0) {
      std::atomic<int64_t>& t = shards[slot].total;
      t.store(t.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      shared.total.fetch_add(n, std::memory_order_relaxed);
    }
  }

  int64_t Total() const {
    int64_t sum = shared.total.load(std::memory_order_relaxed);
    for (const Shard& s : shards) sum += s.total.load(std::memory_order_relaxed);
    return sum;
  }

  int64_t Sum() const { return Total() - base.load(std::memory_order_relaxed); }

  void Reset(int buckets) {
    const int64_t now = Total();
    resolution = buckets;
    notes.assign(static_cast<size_t>(buckets), now);
    current = 0;
    base.store(now, std::memory_order_relaxed);
  }

  void Run() {
    int32_t idle = 0;
    if (!running.compare_exchange_strong(idle, 1)) return;
    std::lock_guard lock(mu);
    ++generation;
    Arm();
  }

  // Called with mu held and running set.
  void Arm() {
    std::weak_ptr<State> weak = weak_from_this();
    const uint64_t gen = generation;
    auto armed = clock.AfterFunc(period, [weak, gen] {
      if (auto self = weak.lock()) self->Tick(gen);
    });
    if (armed) {
      call = std::move(*armed);
    } else {
      // A period that rounds to zero cannot tick; leave the window counting without expiry
      // rather than spinning.
      call.reset();
    }
  }

  void Tick(uint64_t gen) {
    std::lock_guard lock(mu);
    if (gen != generation || running.load() == 0) return;  // stopped, or a newer task runs
    // The next bucket, the oldest, is dropped and begins again now.
    const int next = (current + 1) % resolution;
    notes[static_cast<size_t>(next)] = Total();
    current = next;
    base.store(notes[static_cast<size_t>((next + 1) % resolution)], std::memory_order_relaxed);
    if (Sum() != 0) {
      Arm();
      return;
    }
    running.store(0);
    HeavyBarrier();
    // An increment that found the task still running just before it ended did not start a new
    // one; pick its count up here so that it never stays in the window for good.
    if (Sum() != 0) {
      int32_t idle = 0;
      if (running.compare_exchange_strong(idle, 1)) {
        ++generation;
        Arm();
        return;
      }
    }
    call.reset();
  }

  void Stop() {
    std::lock_guard lock(mu);
    int32_t on = 1;
    if (!running.compare_exchange_strong(on, 0)) return;
    ++generation;  // a tick already under way sees the change and does nothing
    if (call) call->Stop();
    call.reset();
    Reset(resolution);
  }
};

RateWindow::RateWindow(Duration interval, Clock& clock)
    : interval_(interval), state_(std::make_shared<State>(clock)) {
  (void)WithResolution(kDefaultRateResolution);
}

RateWindow::~RateWindow() { state_->Stop(); }

Result<void> RateWindow::WithResolution(int buckets) {
  if (buckets < 1) {
    return Errorf("invalid rate window resolution %d, it must be at least 1", buckets);
  }
  std::lock_guard lock(state_->mu);
  state_->Reset(buckets);
  state_->period = Duration(static_cast<Duration::rep>(
      std::trunc(static_cast<double>(interval_.count()) / static_cast<double>(buckets))));
  return Ok();
}

void RateWindow::Incr(int64_t n) {
  State& s = *state_;
  s.Add(n);
  LightBarrier();  // the count before the look at `running`: see HeavyBarrier
  if (s.running.load(std::memory_order_relaxed) == 0) s.Run();
}

void RateWindow::IncrPair(RateWindow& a, int64_t na, RateWindow& b, int64_t nb) {
  const int slot = MySlot();
  State& sa = *a.state_;
  State& sb = *b.state_;
  sa.AddAt(slot, na);
  sb.AddAt(slot, nb);
  LightBarrier();  // both counts before either look at `running`: see HeavyBarrier
  if (sa.running.load(std::memory_order_relaxed) == 0) sa.Run();
  if (sb.running.load(std::memory_order_relaxed) == 0) sb.Run();
}

int64_t RateWindow::Rate() const { return state_->Sum(); }

void RateWindow::Stop() { state_->Stop(); }

int RateWindow::resolution() const { return state_->resolution; }

Duration RateWindow::TickPeriod() const { return state_->period; }

bool RateWindow::Running() const { return state_->running.load() != 0; }

}  // namespace fq::metrics
