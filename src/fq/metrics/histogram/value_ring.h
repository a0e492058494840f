// The histogram's value queue: a bounded lock-free ring that many tasks push into and its
// interval task drains. A push is one compare-and-swap on the write position while the ring
// has room; the interval task parks in Select beside its ticker and stop signal and is woken
// only when it is parked. A recorder that finds the ring full drains a batch itself (the
// caller's `help`) and tries again, so a slow or descheduled interval task slows the recorders
// down instead of growing memory or parking them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/wait_list.h"

namespace fq::metrics::histogram {

// Recorders are spread over a few shards by thread, so that concurrent pushes rarely meet on
// one write position; each shard has room for `capacity` values and keeps its values in the
// order they were pushed.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

inline size_t ThreadShardSeed() {
  static std::atomic<size_t> next{0};
  thread_local const size_t seed = next.fetch_add(1, std::memory_order_relaxed);
  return seed;
}

template <class T>
class ValueRing {
 public:
  explicit ValueRing(size_t capacity, size_t shards = 4)
      : capacity_(capacity == 0 ? 1 : capacity), shards_(shards == 0 ? 1 : shards) {
    for (auto& shard : shards_) {
      shard.cells.reset(new Cell[capacity_]);
      for (size_t i = 0; i < capacity_; ++i) shard.cells[i].seq.store(i, std::memory_order_relaxed);
    }
  }
  ValueRing(const ValueRing&) = delete;
  ValueRing& operator=(const ValueRing&) = delete;

  // Room per recorder.
  size_t capacity() const { return capacity_; }
  // Every value the ring can hold.
  size_t total_capacity() const { return capacity_ * shards_.size(); }

  // False when the ring is full or closed.
  bool TryPush(const T& value) {
    if (closed_.load(std::memory_order_acquire)) return false;
    if (!Enqueue(shards_[ThreadShardSeed() % shards_.size()], value)) return false;
    WakeDrainer();
    return true;
  }

  // Pushes, running `help(shard)` whenever the caller's shard is full: it should drain some of
  // that shard with TryPopFrom, where only the interval task competes with it. False (value
  // dropped) once the ring is closed.
  template <class Help>
  bool PushOrHelp(const T& value, Help&& help) {
    while (!TryPush(value)) {
      if (closed_.load(std::memory_order_acquire)) return false;
      help(ThreadShardSeed() % shards_.size());
    }
    return true;
  }

  std::optional<T> TryPopFrom(size_t shard) { return Dequeue(shards_[shard % shards_.size()]); }

  // Any task may pop. Takes the shards in turn.
  std::optional<T> TryPop() {
    const size_t start = next_pop_.load(std::memory_order_relaxed);
    for (size_t k = 0; k < shards_.size(); ++k) {
      const size_t i = (start + k) % shards_.size();
      if (auto v = Dequeue(shards_[i])) {
        if (k > 0) next_pop_.store(i, std::memory_order_relaxed);
        return v;
      }
    }
    return std::nullopt;
  }

  bool Empty() const {
    for (const auto& shard : shards_) {
      const size_t pos = shard.dequeue_pos.load(std::memory_order_relaxed);
      if (shard.cells[pos % capacity_].seq.load(std::memory_order_acquire) == pos + 1) return false;
    }
    return true;
  }

  // From now on pushes fail. Values already in the ring stay for TryPop.
  void Close() { closed_.store(true, std::memory_order_seq_cst); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // A Select case that fires while the ring holds a value (the drainer then takes it with
  // TryPop); `out` is unused.
  SelectCase ReadyCase() {
    return SelectCase{[](void* s, void*) {
                        auto* ring = static_cast<ValueRing*>(s);
                        std::atomic_thread_fence(std::memory_order_seq_cst);
                        return !ring->Empty();
                      },
                      [](void* s, internal::Wakeable* w) {
                        auto* ring = static_cast<ValueRing*>(s);
                        std::lock_guard lock(ring->waiters_mu_);
                        ring->waiters_.Add(w);
                        ring->wake_sent_.store(false, std::memory_order_relaxed);
                        ring->waiter_count_.fetch_add(1, std::memory_order_seq_cst);
                      },
                      [](void* s, internal::Wakeable* w) {
                        auto* ring = static_cast<ValueRing*>(s);
                        std::lock_guard lock(ring->waiters_mu_);
                        ring->waiters_.Remove(w);
                        ring->waiter_count_.fetch_sub(1, std::memory_order_relaxed);
                      },
                      this, nullptr};
  }

 private:
  struct Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };
  struct Shard {
    alignas(64) std::atomic<size_t> enqueue_pos{0};
    alignas(64) std::atomic<size_t> dequeue_pos{0};
    std::unique_ptr<Cell[]> cells;
  };

  bool Enqueue(Shard& shard, const T& value) {
    size_t pos = shard.enqueue_pos.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = shard.cells[pos % capacity_];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (shard.enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = value;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = shard.enqueue_pos.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> Dequeue(Shard& shard) {
    size_t pos = shard.dequeue_pos.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = shard.cells[pos % capacity_];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (shard.dequeue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T value = std::move(cell.value);
          cell.seq.store(pos + capacity_, std::memory_order_release);
          return value;
        }
      } else if (diff < 0) {
        return std::nullopt;  // empty
      } else {
        pos = shard.dequeue_pos.load(std::memory_order_relaxed);
      }
    }
  }

  void WakeDrainer() {
    // Pairs with the fence in ReadyCase: either the drainer sees the value or we see it parked.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiter_count_.load(std::memory_order_relaxed) == 0) return;
    // One wake-up per park is enough: the rest of the recorders need not queue on the lock.
    if (wake_sent_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(waiters_mu_);
    waiters_.WakeAll();
  }

  const size_t capacity_;
  std::vector<Shard> shards_;
  std::atomic<size_t> next_pop_{0};
  alignas(64) std::atomic<int> waiter_count_{0};
  std::atomic<bool> wake_sent_{false};
  std::atomic<bool> closed_{false};
  std::mutex waiters_mu_;
  internal::WaitList waiters_;
};

}  // namespace fq::metrics::histogram
