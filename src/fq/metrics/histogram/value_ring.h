// The histogram's value queue: a bounded lock-free ring that many tasks push into and one
// task drains. A push is one compare-and-swap on the write position while the ring has room;
// the draining task parks in Select beside its ticker and stop signal and is woken only when
// it is parked. A push into a full ring waits for room (yielding first, then parking), so a
// slow drainer slows the recorders down instead of growing memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fq/base/channel.h"
#include "fq/base/wait_list.h"

namespace fq::metrics::histogram {

template <class T>
class ValueRing {
 public:
  explicit ValueRing(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  ValueRing(const ValueRing&) = delete;
  ValueRing& operator=(const ValueRing&) = delete;

  size_t capacity() const { return capacity_; }

  // False when the ring is full or closed.
  bool TryPush(const T& value) {
    if (closed_.load(std::memory_order_acquire)) return false;
    if (!Enqueue(value)) return false;
    WakeDrainer();
    return true;
  }

  // Waits while the ring is full; false (value dropped) once the ring is closed.
  bool Push(const T& value) {
    if (TryPush(value)) return true;
    for (int i = 0; i < kYields; ++i) {
      std::this_thread::yield();
      if (closed_.load(std::memory_order_acquire)) return false;
      if (TryPush(value)) return true;
    }
    for (;;) {
      const uint32_t epoch = space_epoch_.load(std::memory_order_acquire);
      space_waiters_.fetch_add(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (closed_.load(std::memory_order_acquire)) {
        space_waiters_.fetch_sub(1, std::memory_order_relaxed);
        return false;
      }
      if (TryPush(value)) {
        space_waiters_.fetch_sub(1, std::memory_order_relaxed);
        return true;
      }
      space_epoch_.wait(epoch, std::memory_order_acquire);
      space_waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Drainer only.
  std::optional<T> TryPop() {
    const size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos % capacity_];
    if (cell.seq.load(std::memory_order_acquire) != pos + 1) return std::nullopt;
    T value = std::move(cell.value);
    cell.seq.store(pos + capacity_, std::memory_order_release);
    dequeue_pos_.store(pos + 1, std::memory_order_relaxed);
    return value;
  }

  // Drainer only: after a run of TryPop, lets producers waiting for room retry.
  void ReleaseSpace() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (space_waiters_.load(std::memory_order_relaxed) > 0) {
      space_epoch_.fetch_add(1, std::memory_order_release);
      space_epoch_.notify_all();
    }
  }

  bool Empty() const {
    const size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    return cells_[pos % capacity_].seq.load(std::memory_order_acquire) != pos + 1;
  }

  // From now on pushes fail; producers waiting for room give up. Values already in the ring
  // stay for TryPop.
  void Close() {
    closed_.store(true, std::memory_order_seq_cst);
    space_epoch_.fetch_add(1, std::memory_order_release);
    space_epoch_.notify_all();
  }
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
  static constexpr int kYields = 8;

  struct Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };

  bool Enqueue(const T& value) {
    size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = value;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  void WakeDrainer() {
    // Pairs with the fence in ReadyCase: either the drainer sees the value or we see it parked.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiter_count_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(waiters_mu_);
    waiters_.WakeAll();
  }

  const size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enqueue_pos_{0};
  alignas(64) std::atomic<size_t> dequeue_pos_{0};
  alignas(64) std::atomic<int> waiter_count_{0};
  std::atomic<int> space_waiters_{0};
  std::atomic<uint32_t> space_epoch_{0};
  std::atomic<bool> closed_{false};
  std::mutex waiters_mu_;
  internal::WaitList waiters_;
};

}  // namespace fq::metrics::histogram
