#include "fq/metrics/rate_window.h"

#include <cmath>
#include <vector>

#include "fq/base/format.h"

namespace fq::metrics {

struct RateWindow::State : std::enable_shared_from_this<RateWindow::State> {
  explicit State(Clock& c) : clock(c) {}

  Clock& clock;
  Duration period{0};
  // Fixed after WithResolution; read without a lock on the hot path. The window total is the
  // sum of the buckets, so an increment is one atomic add.
  std::unique_ptr<std::atomic<int64_t>[]> partials;
  int resolution = 0;
  std::atomic<int32_t> current{0};
  std::atomic<int32_t> running{0};

  // Guards the armed call and its generation: only the tick, Stop and a restart take it, never
  // a plain increment.
  std::mutex mu;
  uint64_t generation = 0;
  std::shared_ptr<ScheduledCall> call;

  int64_t Sum() const {
    int64_t sum = 0;
    for (int i = 0; i < resolution; ++i) sum += partials[i].load();
    return sum;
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
    const int32_t cur = current.load();
    const int32_t next = (cur + 1) % resolution;
    partials[next].exchange(0);
    int32_t expected = cur;
    current.compare_exchange_strong(expected, next);
    if (Sum() != 0) {
      Arm();
      return;
    }
    running.store(0);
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
    for (int i = 0; i < resolution; ++i) partials[i].store(0);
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
  state_->resolution = buckets;
  state_->partials = std::make_unique<std::atomic<int64_t>[]>(buckets);
  for (int i = 0; i < buckets; ++i) state_->partials[i].store(0);
  state_->current.store(0);
  state_->period = Duration(static_cast<Duration::rep>(
      std::trunc(static_cast<double>(interval_.count()) / static_cast<double>(buckets))));
  return Ok();
}

void RateWindow::Incr(int64_t n) {
  State& s = *state_;
  // Sequentially consistent on purpose: the tick stores `running` then reads the buckets, this
  // adds to a bucket then reads `running`; weaker orders could let both miss each other and
  // leave a count in the window with no task to expire it.
  s.partials[s.current.load(std::memory_order_relaxed)].fetch_add(n);
  if (s.running.load() == 0) s.Run();
}

int64_t RateWindow::Rate() const { return state_->Sum(); }

void RateWindow::Stop() { state_->Stop(); }

int RateWindow::resolution() const { return state_->resolution; }

Duration RateWindow::TickPeriod() const { return state_->period; }

bool RateWindow::Running() const { return state_->running.load() != 0; }

}  // namespace fq::metrics
