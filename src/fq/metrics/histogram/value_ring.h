// The histogram's value queue: a bounded lock-free ring that recorders push into. A push is one
// compare-and-swap on the write position of the recorder's shard and a store; nobody is woken.
// Values are taken out in batches: by the interval task before each roll-up, and by a recorder
// that finds its shard full (the caller's `help`), so a busy histogram slows its recorders down
// by the work of the batch instead of growing memory or parking them.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace fq::metrics::histogram {

// Room for values per shard of a histogram's queue between two drains.
inline constexpr size_t kQueueCapacity = 100;

// Recorders are spread over a few shards by thread, so that concurrent pushes rarely meet on
// one write position; each shard has room for `capacity` values and keeps its values in the
// order they were pushed. A shard's cells are made at its first push: a histogram recorded from
// one thread (or never, as most of the many per-source ones of idle files are after their first
// value) holds one shard's cells, not every shard's.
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
      : capacity_(capacity == 0 ? 1 : capacity),
        slots_(std::bit_ceil(capacity_)),
        shard_count_(std::bit_ceil(shards == 0 ? size_t{1} : shards)) {}
  ~ValueRing() {
    Shard* shards = shards_.load(std::memory_order_acquire);
    if (shards == nullptr) return;
    for (size_t i = 0; i < shard_count_; ++i) {
      delete[] shards[i].cells.load(std::memory_order_acquire);
    }
    delete[] shards;
  }
  ValueRing(const ValueRing&) = delete;
  ValueRing& operator=(const ValueRing&) = delete;

  // Room per recorder.
  size_t capacity() const { return capacity_; }
  // Every value the ring can hold.
  size_t total_capacity() const { return capacity_ * shard_count_; }

  // False when the ring is full or closed.
  bool TryPush(const T& value) {
    if (closed_.load(std::memory_order_acquire)) return false;
    return Enqueue(ShardsMade()[ThreadShardSeed() & (shard_count_ - 1)], value);
  }

  // Pushes, running `help(shard)` whenever the caller's shard is full: it should drain some of
  // that shard with TryPopFrom, where only the interval task competes with it. False (value
  // dropped) once the ring is closed.
  template <class Help>
  bool PushOrHelp(const T& value, Help&& help) {
    while (!TryPush(value)) {
      if (closed_.load(std::memory_order_acquire)) return false;
      help(ThreadShardSeed() & (shard_count_ - 1));
    }
    return true;
  }

  std::optional<T> TryPopFrom(size_t shard) {
    Shard* shards = shards_.load(std::memory_order_acquire);
    if (shards == nullptr) return std::nullopt;  // never pushed to
    return Dequeue(shards[shard % shard_count_]);
  }

  // Any task may pop. Takes the shards in turn.
  std::optional<T> TryPop() {
    Shard* shards = shards_.load(std::memory_order_acquire);
    if (shards == nullptr) return std::nullopt;  // never pushed to
    const size_t start = next_pop_.load(std::memory_order_relaxed);
    for (size_t k = 0; k < shard_count_; ++k) {
      const size_t i = (start + k) % shard_count_;
      if (auto v = Dequeue(shards[i])) {
        if (k > 0) next_pop_.store(i, std::memory_order_relaxed);
        return v;
      }
    }
    return std::nullopt;
  }

  bool Empty() const {
    const Shard* shards = shards_.load(std::memory_order_acquire);
    if (shards == nullptr) return true;
    for (size_t i = 0; i < shard_count_; ++i) {
      const Shard& shard = shards[i];
      const Cell* cells = shard.cells.load(std::memory_order_acquire);
      if (cells == nullptr) continue;
      const size_t pos = shard.dequeue_pos.load(std::memory_order_relaxed);
      if (cells[pos & (slots_ - 1)].seq.load(std::memory_order_acquire) == pos + 1) {
        return false;
      }
    }
    return true;
  }

  // From now on pushes fail. Values already in the ring stay for TryPop.
  void Close() { closed_.store(true, std::memory_order_seq_cst); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };
  struct Shard {
    alignas(64) std::atomic<size_t> enqueue_pos{0};
    std::atomic<Cell*> cells{nullptr};  // made at the first push, kept until the ring goes
    alignas(64) std::atomic<size_t> dequeue_pos{0};
  };

  // The shards, made at the first push (most histograms of idle sources never queue a value);
  // the first of two racing pushes wins, the other's are freed.
  Shard* ShardsMade() {
    Shard* shards = shards_.load(std::memory_order_acquire);
    if (shards != nullptr) [[likely]]
      return shards;
    auto* made = new Shard[shard_count_];
    if (shards_.compare_exchange_strong(shards, made, std::memory_order_acq_rel)) return made;
    delete[] made;
    return shards;
  }

  // The shard's cells, made now when no push has made them yet (the first of two racing pushes
  // wins, the other's are freed).
  Cell* CellsOf(Shard& shard) {
    Cell* cells = shard.cells.load(std::memory_order_acquire);
    if (cells != nullptr) [[likely]]
      return cells;
    auto* made = new Cell[slots_];
    for (size_t i = 0; i < slots_; ++i) made[i].seq.store(i, std::memory_order_relaxed);
    if (shard.cells.compare_exchange_strong(cells, made, std::memory_order_acq_rel)) return made;
    delete[] made;
    return cells;
  }

  bool Enqueue(Shard& shard, const T& value) {
    Cell* const cells = CellsOf(shard);
    size_t pos = shard.enqueue_pos.load(std::memory_order_relaxed);
    for (;;) {
      // Room for `capacity_` values although the slots are a power of two, for the mask.
      if (pos - shard.dequeue_pos.load(std::memory_order_acquire) >= capacity_) return false;
      Cell& cell = cells[pos & (slots_ - 1)];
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
    Cell* const cells = shard.cells.load(std::memory_order_acquire);
    if (cells == nullptr) return std::nullopt;  // never pushed to
    size_t pos = shard.dequeue_pos.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells[pos & (slots_ - 1)];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (shard.dequeue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T value = std::move(cell.value);
          cell.seq.store(pos + slots_, std::memory_order_release);
          return value;
        }
      } else if (diff < 0) {
        return std::nullopt;  // empty
      } else {
        pos = shard.dequeue_pos.load(std::memory_order_relaxed);
      }
    }
  }

  const size_t capacity_;
  const size_t slots_;
  const size_t shard_count_;
  std::atomic<Shard*> shards_{nullptr};
  alignas(64) std::atomic<bool> closed_{false};  // read by every push
  alignas(64) std::atomic<size_t> next_pop_{0};
};

}  // namespace fq::metrics::histogram
