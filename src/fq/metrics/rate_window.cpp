#include "fq/metrics/rate_window.h"

#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/membarrier.h>
#endif

#include <algorithm>
#include <cmath>
#include <vector>

#include "fq/base/format.h"

namespace fq::metrics {

namespace {

// Each thread that counts gets a slot of its own, given back when it ends, so that a window's
// shard for that slot has a single writer and an increment needs no locked instruction.
// Threads beyond the shards count into one shared total with an atomic add.
constexpr int kShards = rate_window_internal::kSlots;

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

}  // namespace

namespace rate_window_internal {

constinit thread_local int my_slot = 0;
constinit thread_local int my_row = 0;

int TakeSlot() {
  thread_local SlotReturn give_back{Slots().Take()};
  my_slot = give_back.slot >= 0 ? give_back.slot + 1 : -1;
  my_row = give_back.slot >= 0 ? give_back.slot + 1 : 0;
  return give_back.slot;
}

}  // namespace rate_window_internal

namespace {

inline int MySlot() { return rate_window_internal::Slot(); }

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

}  // namespace

namespace rate_window_internal {
bool LightBarrierSuffices() { return kHeavyBarrier; }
}  // namespace rate_window_internal

namespace {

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

// The counts of one or more windows: a row per thread slot (and one for threads without a
// slot), each on cache lines of its own so that a slot's row has a single writer, holding one
// running total per window (its column); and a bit per column that says whether that window's
// ticking task runs.
struct RateWindow::Cells {
  static constexpr int kPerLine = 64 / sizeof(int64_t);

  explicit Cells(int cols)
      : columns(cols),
        stride((cols + kPerLine - 1) / kPerLine * kPerLine),
        storage(new std::atomic<int64_t>[static_cast<size_t>(stride) * (kShards + 1) + kPerLine]()),
        row0(Aligned(storage.get())) {}

  // Row 0 is the threads without a slot; slot s writes row s + 1. Rows start on cache lines.
  std::atomic<int64_t>* Row(int row) { return row0 + static_cast<ptrdiff_t>(row) * stride; }
  const std::atomic<int64_t>* Row(int row) const {
    return row0 + static_cast<ptrdiff_t>(row) * stride;
  }
  std::atomic<int64_t>& At(int row, int column) { return Row(row)[column]; }
  const std::atomic<int64_t>& At(int row, int column) const { return Row(row)[column]; }

  static std::atomic<int64_t>* Aligned(std::atomic<int64_t>* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    const uintptr_t skip = ((64 - address % 64) % 64) / sizeof(int64_t);
    return p + skip;
  }

  const int columns;
  const int stride;  // counts per row, a whole number of cache lines
  std::unique_ptr<std::atomic<int64_t>[]> storage;
  std::atomic<int64_t>* const row0;
  alignas(64) std::atomic<uint64_t> running{0};  // bit c: the task of the window in column c runs
  std::atomic<State*> members[RateWindowGroup::kMaxColumns] = {};
  std::mutex mu;  // guards `used`
  int used = 0;
};

// The window keeps running totals instead of buckets: each thread slot's total only grows by
// that thread's increments, and at each tick the task notes the sum of all totals. A bucket is
// then the difference of two notes, and the window total is the sum now less the note taken
// when the oldest bucket began (`base`). Dropping a bucket is moving `base` to the next note.
struct RateWindow::State : std::enable_shared_from_this<RateWindow::State> {
  State(Clock& c, std::shared_ptr<Cells> counts, int col, bool in_group)
      : clock(c),
        cells(std::move(counts)),
        column(col),
        bit(uint64_t{1} << col),
        grouped(in_group) {}

  Clock& clock;
  Duration period{0};
  std::shared_ptr<Cells> cells;
  const int column;
  const uint64_t bit;
  const bool grouped;  // counts in a group's cells, beside other windows
  std::atomic<int64_t> base{0};

  // Guards the notes, the current bucket, the armed call and its generation: only the tick,
  // Stop, WithResolution and a restart take it, never a plain increment.
  std::mutex mu;
  std::vector<int64_t> notes;  // the sum when each bucket began
  int resolution = 0;
  int current = 0;
  uint64_t generation = 0;
  std::shared_ptr<ScheduledCall> call;

  bool IsRunning() const { return (cells->running.load() & bit) != 0; }
  // Marks the task running; true when it was not.
  bool MarkRunning() { return (cells->running.fetch_or(bit) & bit) == 0; }
  // Marks the task ended; true when it ran.
  bool MarkEnded() { return (cells->running.fetch_and(~bit) & bit) != 0; }

  void Add(int64_t n) { AddAt(MySlot(), n); }

  void AddAt(int slot, int64_t n) {
    if (slot >= 0) {
      std::atomic<int64_t>& t = cells->At(slot + 1, column);
      t.store(t.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      cells->At(0, column).fetch_add(n, std::memory_order_relaxed);
    }
  }

  int64_t Total() const {
    int64_t sum = 0;
    for (int row = 0; row <= kShards; ++row) {
      sum += cells->At(row, column).load(std::memory_order_relaxed);
    }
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
    if (!MarkRunning()) return;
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
    if (gen != generation || !IsRunning()) return;  // stopped, or a newer task runs
    // The next bucket, the oldest, is dropped and begins again now.
    const int next = (current + 1) % resolution;
    notes[static_cast<size_t>(next)] = Total();
    current = next;
    base.store(notes[static_cast<size_t>((next + 1) % resolution)], std::memory_order_relaxed);
    if (Sum() != 0) {
      Arm();
      return;
    }
    MarkEnded();
    HeavyBarrier();
    // An increment that found the task still running just before it ended did not start a new
    // one; pick its count up here so that it never stays in the window for good.
    if (Sum() != 0) {
      if (MarkRunning()) {
        ++generation;
        Arm();
        return;
      }
    }
    call.reset();
  }

  void Stop() {
    std::lock_guard lock(mu);
    if (!MarkEnded()) return;
    ++generation;  // a tick already under way sees the change and does nothing
    if (call) call->Stop();
    call.reset();
    Reset(resolution);
  }
};

namespace {

// The column a new window of `cells` takes; -1 when they are full.
int TakeColumn(RateWindow::Cells& cells) {
  std::lock_guard lock(cells.mu);
  if (cells.used >= cells.columns) return -1;
  return cells.used++;
}

}  // namespace

RateWindowGroup::RateWindowGroup(int columns)
    : cells_(std::make_shared<RateWindow::Cells>(std::clamp(columns, 1, kMaxColumns))),
      running_(&cells_->running) {
  if (!kHeavyBarrier) return;
  for (int slot = 0; slot < kShards; ++slot) rows_[slot + 1] = cells_->Row(slot + 1);
}

RateWindowGroup::~RateWindowGroup() = default;

RateWindow::RateWindow(Duration interval, Clock& clock, RateWindowGroup& group)
    : interval_(interval) {
  const int column = TakeColumn(*group.cells_);
  state_ = column >= 0 ? std::make_shared<State>(clock, group.cells_, column, true)
                       : std::make_shared<State>(clock, std::make_shared<Cells>(1), 0, false);
  (void)WithResolution(kDefaultRateResolution);
  FindCells();
  if (column >= 0) group.cells_->members[column].store(state_.get(), std::memory_order_release);
}

RateWindow::RateWindow(Duration interval, Clock& clock)
    : interval_(interval),
      state_(std::make_shared<State>(clock, std::make_shared<Cells>(1), 0, false)) {
  (void)WithResolution(kDefaultRateResolution);
  FindCells();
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

void RateWindow::FindCells() {
  State& s = *state_;
  running_ = &s.cells->running;
  bit_ = s.bit;
  if (!kHeavyBarrier) return;
  for (int slot = 0; slot < kShards; ++slot) cells_[slot + 1] = &s.cells->At(slot + 1, s.column);
}

void RateWindow::StartIdle() {
  if ((running_->load(std::memory_order_relaxed) & bit_) == 0) state_->Run();
}

void RateWindow::IncrSlow(int64_t n) {
  State& s = *state_;
  s.Add(n);
  LightBarrier();  // the count before the look at `running`: see HeavyBarrier
  if ((s.cells->running.load(std::memory_order_relaxed) & s.bit) == 0) s.Run();
}

void RateWindow::IncrPair(RateWindow& a, int64_t na, RateWindow& b, int64_t nb) {
  const int slot = MySlot();
  State& sa = *a.state_;
  State& sb = *b.state_;
  sa.AddAt(slot, na);
  sb.AddAt(slot, nb);
  LightBarrier();  // both counts before either look at `running`: see HeavyBarrier
  if ((sa.cells->running.load(std::memory_order_relaxed) & sa.bit) == 0) sa.Run();
  if ((sb.cells->running.load(std::memory_order_relaxed) & sb.bit) == 0) sb.Run();
}

int64_t RateWindow::Rate() const { return state_->Sum(); }

void RateWindow::Stop() { state_->Stop(); }

int RateWindow::column() const { return state_->grouped ? state_->column : -1; }

void RateWindowGroup::AddSlow(const int (&columns)[4], const int64_t (&counts)[4], uint64_t want) {
  RateWindow::Cells& cells = *cells_;
  const int slot = MySlot();
  for (int i = 0; i < 4; ++i) {
    if (slot >= 0) {
      std::atomic<int64_t>& t = cells.At(slot + 1, columns[i]);
      t.store(t.load(std::memory_order_relaxed) + counts[i], std::memory_order_relaxed);
    } else {
      cells.At(0, columns[i]).fetch_add(counts[i], std::memory_order_relaxed);
    }
  }
  LightBarrier();  // every count before any look at `running`: see HeavyBarrier
  StartIdle(columns, want);
}

void RateWindowGroup::StartIdle(const int (&columns)[4], uint64_t want) {
  RateWindow::Cells& cells = *cells_;
  const uint64_t running = cells.running.load(std::memory_order_relaxed);
  if ((running & want) == want) return;
  for (int c : columns) {
    if ((running & (uint64_t{1} << c)) == 0) {
      cells.members[c].load(std::memory_order_acquire)->Run();
    }
  }
}

void RateWindowGroup::StartIdleFirstFour() { StartIdle(kFirstFour, kFirstFourBits); }

int RateWindow::resolution() const { return state_->resolution; }

Duration RateWindow::TickPeriod() const { return state_->period; }

bool RateWindow::Running() const { return state_->IsRunning(); }

}  // namespace fq::metrics
