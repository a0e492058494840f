// Counting over a sliding time window: the window is cut into buckets and a ticking task drops
// the oldest bucket at every tick. The task runs only while the window total is not zero, so an
// idle counter costs no task and no timer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::metrics {

inline constexpr int kDefaultRateResolution = 20;

namespace rate_window_internal {
// Threads that count each get a slot of their own while there are some left.
inline constexpr int kSlots = 8;
// The counting thread's slot + 1: 0 until it first counts, -1 when no slot was left for it.
extern constinit thread_local int my_slot;
// The counting thread's row in the tables of counts the inline increments index: its slot + 1
// once it has one, else 0, the row that is always empty (so those take the slow way, which
// finds the slot).
extern constinit thread_local int my_row;
int TakeSlot();
// The thread's slot, -1 for none.
[[gnu::always_inline]] inline int Slot() {
  const int s = my_slot;
  if (s > 0) return s - 1;
  if (s < 0) return -1;
  return TakeSlot();
}
// Whether an increment's look at the ticking task needs only a compiler barrier.
bool LightBarrierSuffices();
// Adds n to a count only the calling thread writes: no locked instruction. On x86-64 it is one
// add to memory, whose store is the plain aligned store the relaxed one below is; readers load
// the count relaxed.
[[gnu::always_inline]] inline void Bump(std::atomic<int64_t>& cell, int64_t n) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  asm("addq %1, %0" : "+m"(cell) : "er"(n));
#else
  cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
#endif
}
}  // namespace rate_window_internal

class RateWindowGroup;

class RateWindow {
 public:
  // A window of `interval` in 20 buckets, ticking on `clock` (which must outlive it).
  explicit RateWindow(Duration interval, Clock& clock = SystemClock());
  // The same, counting in the next free column of `group`; on its own when the group is full.
  RateWindow(Duration interval, Clock& clock, RateWindowGroup& group);
  ~RateWindow();
  RateWindow(const RateWindow&) = delete;
  RateWindow& operator=(const RateWindow&) = delete;

  // Sets the number of buckets; meant right after construction, before any increment. A count
  // below 1 is refused and the window keeps its buckets.
  Result<void> WithResolution(int buckets);

  // Adds n (which may be negative) to the window; starts the ticking task when it is idle.
  // Inline: a processor pays it for every hit it counts. The thread's cell is found by its slot
  // and written without a locked instruction; the look at the task needs only a compiler
  // barrier where the ending task pays the full one.
  [[gnu::always_inline]] void Incr(int64_t n) {
    std::atomic<int64_t>* cell = cells_[rate_window_internal::my_row];
    if (cell == nullptr) [[unlikely]] {
      IncrSlow(n);
      return;
    }
    rate_window_internal::Bump(*cell, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if ((running_->load(std::memory_order_relaxed) & bit_) == 0) [[unlikely]]
      StartIdle();
  }
  // Adds na to `a` and nb to `b` as two Incr calls would, finding the counting thread's slot
  // once: what a meter of items and bytes pays per call.
  static void IncrPair(RateWindow& a, int64_t na, RateWindow& b, int64_t nb);
  // The window's column in the group it counts in; -1 for a window on its own.
  int column() const;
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
  struct Cells;

 private:
  void IncrSlow(int64_t n);
  void StartIdle();
  // Notes where the window's counts and task bit lie, for the inline increment.
  void FindCells();

  Duration interval_;
  std::shared_ptr<State> state_;
  // Each slot's count of this window at the slot's row (my_row; row 0 null); all null where an
  // increment needs more than a compiler barrier before its look at the task, so that Incr
  // takes the slow way.
  std::atomic<int64_t>* cells_[rate_window_internal::kSlots + 1] = {};
  const std::atomic<uint64_t>* running_ = nullptr;
  uint64_t bit_ = 0;
};

// Windows that keep their counts side by side: each counting thread writes one block of its
// own holding a count of every window of the group, and whether each window's ticking task
// runs is one bit of one word. An increment of several windows of a group then finds the
// thread's block once and checks their tasks with one load; each window still ticks, expires
// and stops on its own, exactly as a window on its own would.
class RateWindowGroup {
 public:
  static constexpr int kMaxColumns = 32;
  // Room for `columns` windows (at most kMaxColumns).
  explicit RateWindowGroup(int columns);
  ~RateWindowGroup();
  RateWindowGroup(const RateWindowGroup&) = delete;
  RateWindowGroup& operator=(const RateWindowGroup&) = delete;

  // Adds n0 to n3 to the windows of this group in columns[0] to columns[3], as Incr on each
  // would; `want` has the bits of the four columns. The thread's counts are found once and the
  // four tasks checked with one load; inline, since a node pays it for every call.
  [[gnu::always_inline]] void Add(const int (&columns)[4], int64_t n0, int64_t n1, int64_t n2,
                                  int64_t n3, uint64_t want) {
    using rate_window_internal::Bump;
    std::atomic<int64_t>* row = rows_[rate_window_internal::my_row];
    if (row == nullptr) [[unlikely]] {
      AddSlow(columns, {n0, n1, n2, n3}, want);
      return;
    }
    Bump(row[columns[0]], n0);
    Bump(row[columns[1]], n1);
    Bump(row[columns[2]], n2);
    Bump(row[columns[3]], n3);
    // The counts before the look at the tasks; the task ending pays the full barrier.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if ((running_->load(std::memory_order_relaxed) & want) != want) StartIdle(columns, want);
  }
  // For a caller that adds on the columns 0 to 3 of several groups in one step (a run of nodes
  // called one after another on one thread): the calling thread's row, 0 where an add must take
  // AddFirstFour's way. At any other row every group has its counts in place where
  // RowsInPlace() says so (it does not change while the process runs).
  [[gnu::always_inline]] static int ThreadRow() { return rate_window_internal::my_row; }
  static bool RowsInPlace() { return rate_window_internal::LightBarrierSuffices(); }
  // AddFirstFour's counts at `row` (a ThreadRow() that is not 0, where RowsInPlace()), without
  // its look at the tasks: once every group's counts are in, the caller passes a compiler
  // barrier (std::atomic_signal_fence) and starts each group whose FirstFourRunning() is false
  // with StartIdleFirstFour().
  [[gnu::always_inline]] void BumpFirstFourAt(int row, int64_t n0, int64_t n1, int64_t n2,
                                              int64_t n3) {
    using rate_window_internal::Bump;
    std::atomic<int64_t>* cells = rows_[row];
    Bump(cells[0], n0);
    Bump(cells[1], n1);
    Bump(cells[2], n2);
    Bump(cells[3], n3);
  }
  // The tasks' bits (read relaxed), which have those of the columns 0 to 3 (kFirstFourBits)
  // while they all run; the word stays where it is for the group's life.
  const std::atomic<uint64_t>& RunningBits() const { return *running_; }
  bool FirstFourRunning() const {
    return (running_->load(std::memory_order_relaxed) & kFirstFourBits) == kFirstFourBits;
  }
  void StartIdleFirstFour();
  static constexpr uint64_t kFirstFourBits = 0xF;

  // Add on the columns 0 to 3: what a node meters on most calls. Its look at the tasks needs
  // no columns at hand, so none are set up where they are running.
  [[gnu::always_inline]] void AddFirstFour(int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    using rate_window_internal::Bump;
    std::atomic<int64_t>* row = rows_[rate_window_internal::my_row];
    if (row == nullptr) [[unlikely]] {
      AddSlow(kFirstFour, {n0, n1, n2, n3}, kFirstFourBits);
      return;
    }
    Bump(row[0], n0);
    Bump(row[1], n1);
    Bump(row[2], n2);
    Bump(row[3], n3);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if ((running_->load(std::memory_order_relaxed) & kFirstFourBits) != kFirstFourBits) {
      StartIdleFirstFour();
    }
  }

 private:
  friend class RateWindow;
  static constexpr int kFirstFour[4] = {0, 1, 2, 3};
  void AddSlow(const int (&columns)[4], const int64_t (&counts)[4], uint64_t want);
  void StartIdle(const int (&columns)[4], uint64_t want);

  std::shared_ptr<RateWindow::Cells> cells_;
  // Each slot's row of the cells at the slot's my_row (row 0 null); all null where an increment
  // needs more than a compiler barrier before its look at the tasks, so that Add takes the
  // slow way.
  std::atomic<int64_t>* rows_[rate_window_internal::kSlots + 1] = {};
  std::atomic<uint64_t>* running_;
};

}  // namespace fq::metrics
