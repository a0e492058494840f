/*
 * Decides whether a log line passes and counts what passed and what was dropped. New picks the
 * limiter by strategy: a fixed budget per period, a random drop whose rate follows CPU use, or one
 * that passes everything. The static limiter only counts calls in Allow and leaves the reset and
 * the bookkeeping to a background task, so it needs Start. The CPU limiter has no task and adjusts
 * its rate from within Allow. Where Start and Stop do work, an atomic flag makes a repeated call a
 * no-op, and the destructor calls Stop.
 */
#include "fq/metrics/ratelimit/ratelimit.h"

#include <algorithm>

#include "fq/base/format.h"
#include "fq/metrics/registry.h"
#include "fq/model/contracts.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::metrics::ratelimit {

namespace {

// The recorder dereferences its counters unchecked, so it relies on a non-null result; the static
// limiter tests its own before use.
std::shared_ptr<Counter> MakeCounter(const LimiterView& rt, const std::string& name,
                                     std::string_view what) {
  auto built = BuildCounter(rt, {name, std::string(what)}).Build();
  return built ? *built : nullptr;  // a counter without a window always builds
}

// Without a registry the call does nothing and the instruments simply stay unregistered. The
// shared pointer in reg keeps the registry alive during the call.
void RegisterAll(const LimiterView& rt,
                 std::initializer_list<std::shared_ptr<Registerable>> items) {
  if (auto reg = rt.Registry()) reg->Register(items);
}
void DeregisterAll(const LimiterView& rt,
                   std::initializer_list<std::shared_ptr<Registerable>> items) {
  if (auto reg = rt.Registry()) reg->Deregister(items);
}

class NoOpLimiter final : public RateLimiter {
 public:
  explicit NoOpLimiter(std::string_view name) : name_(Sprintf("%s-noOp-RateLimiter", name)) {}
  bool Allow() override { return true; }
  std::optional<size_t> AllowFirst(size_t n) override { return n; }
  std::string Name() const override { return name_; }
  void Start() override {}
  void Stop() override {}

 private:
  std::string name_;
};

class StaticLimiter final : public RateLimiter {
 public:
  StaticLimiter(const LimiterView& rt, std::string_view name, int32_t limit, Duration period)
      : rt_(rt),
        name_(Sprintf("%s-static-rate-limiter", name)),
        limit_(limit),
        period_(period),
        pass_(MakeCounter(rt, name_, "total_pass_count")),
        drop_(MakeCounter(rt, name_, "total_drop_count")) {}
  ~StaticLimiter() override { Stop(); }

  bool Allow() override {
    // Each caller gets its own n even when threads race. With limit 3 the calls numbered 1 and 2
    // pass and the third is dropped. Relaxed order is enough because the count publishes no other
    // data.
    const int32_t n = total_in_period_.fetch_add(1, std::memory_order_relaxed) + 1;
    return n < CurrentLimit();
  }
  // The i-th of the calls counts before + i + 1 and passes below the limit.
  std::optional<size_t> AllowFirst(size_t n) override {
    const int64_t before =
        total_in_period_.fetch_add(static_cast<int32_t>(n), std::memory_order_relaxed);
    // With limit 200, 190 calls already counted and n = 20, room is 200 - 1 - 190 = 9, so the
    // first 9 pass. Once the budget is used up room is zero or negative and the clamp gives 0.
    const int64_t room = static_cast<int64_t>(CurrentLimit()) - 1 - before;
    return static_cast<size_t>(std::clamp<int64_t>(room, 0, static_cast<int64_t>(n)));
  }
  std::string Name() const override { return name_; }

  void Start() override {
    if (running_.exchange(true)) return;
    auto ticker = rt_.GetClock().NewTicker(period_);
    if (!ticker) {
      rt_.Logger().Error("%s could not start its period, err: %v", name_, ticker.error());
      return;
    }
    // The ticker must be in place before the task starts, since Run reads ticker_ at once.
    ticker_ = std::move(*ticker);
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = std::move(cancel);
    RegisterAll(rt_, {pass_, drop_});
    task_ = runtime::StartTask(rt_.Logger(), name_, [this, ctx = ctx] { Run(ctx); });
    rt_.Logger().Debug("%s started", name_);
  }

  void Stop() override {
    if (!running_.exchange(false)) return;
    DeregisterAll(rt_, {pass_, drop_});
    // Cancelling ends the Receive loop in Run, and Join waits until the task has left it. Only
    // then may the ticker be stopped, as Run uses it through this. The checks cover a Start that
    // returned early, with no ticker, cancel function or task.
    if (cancel_) cancel_();
    if (task_.joinable()) task_.Join();
    if (ticker_) ticker_->Stop();
    if (pass_) pass_->Stop();
    if (drop_) drop_->Stop();
    rt_.Logger().Debug("%s stopped", name_);
  }

 private:
  // Evaluated on each call, so a changed provider limit applies without a restart. The provider is
  // asked only during onboarding and by the full name_, suffix included; if it has no answer, the
  // constructor's limit holds.
  int32_t CurrentLimit() const {
    if (rt_.IsOnboarding()) {
      if (auto* provider = rt_.GetRateLimitProvider()) {
        if (auto v = provider->GetStaticRateLimit(name_)) return *v;
      }
    }
    return limit_;
  }

  void Run(const Context& ctx) {
    while (ticker_->C().Receive(ctx)) {
      // Reading and zeroing in one atomic step loses no call: one that arrives after it counts
      // toward the next period.
      const int32_t count = total_in_period_.exchange(0, std::memory_order_relaxed);
      // Book what Allow let through: the first limit - 1 lines of the period.
      const int32_t passed = std::clamp(CurrentLimit() - 1, 0, std::max(count, 0));
      // With limit 200, a count of 250 books 199 passed and 51 dropped, and a count of 50 books 50
      // and 0. A limit of 0 gives -1, which the clamp raises to 0.
      if (pass_) pass_->Add(passed);
      if (drop_) drop_->Add(count - passed);
    }
  }

  const LimiterView& rt_;
  // Must stay declared before pass_ and drop_, whose initializers read it.
  std::string name_;
  int32_t limit_;
  Duration period_;
  std::atomic<int32_t> total_in_period_{0};
  std::shared_ptr<Counter> pass_;
  std::shared_ptr<Counter> drop_;
  std::unique_ptr<Ticker> ticker_;
  CancelFunc cancel_;
  Task task_;
  std::atomic<bool> running_{false};
};

// The last step Refresh took. kNone also marks a hold, after which the next reading above the
// threshold may raise the rate again.
enum class DropRateOperation { kNone = 0, kIncrement = 1, kDecrement = 2 };

class CPULimiter final : public RateLimiter {
 public:
  CPULimiter(const LimiterView& rt, std::string_view name)
      : rt_(rt),
        name_(Sprintf("%s-cpu-RateLimiter", name)),
        rand_(static_cast<uint64_t>(rt.GetClock().Now().time_since_epoch().count())),
        gauge_(BuildGauge(rt, {Sprintf("%s.%s", name_, "drop_rate")}).Build()),
        cpu_threshold_(static_cast<int32_t>(rt.SoftCPULimit() * 100)) {}
  ~CPULimiter() override { Stop(); }

  bool Allow() override {
    // The lock covers the random generator as well as the rate, since drawing a number changes the
    // generator's state.
    std::lock_guard lock(mu_);
    Refresh();
    if (drop_rate_ == 0) return true;
    // The draw lies in 0 to 99, so at rate 5 the values 0 to 4 drop the line. At the maximum of 95
    // the values 95 to 99 still pass.
    return static_cast<int32_t>(rand_() % 100) >= drop_rate_;
  }
  std::string Name() const override { return name_; }
  void Start() override {
    if (running_.exchange(true)) return;
    RegisterAll(rt_, {gauge_});
    if (cpu_threshold_ > 0) rt_.SubscribeCPU(name_);
    rt_.Logger().Debug("%s started", name_);
  }
  void Stop() override {
    if (!running_.exchange(false)) return;
    if (cpu_threshold_ > 0) rt_.UnsubscribeCPU(name_);
    DeregisterAll(rt_, {gauge_});
    rt_.Logger().Debug("%s stopped", name_);
  }

  int32_t DropRate() {
    std::lock_guard lock(mu_);
    return drop_rate_;
  }

 private:
  // Moves the drop rate by at most one step per call. The caller must hold mu_.
  void Refresh() {
    if (cpu_threshold_ <= 0) return;
    const WallTime now = rt_.GetClock().Now();
    // The wait runs from the last change or hold, not from the last reading. At rate 0 with CPU
    // use under the threshold neither happens, so each call reads the CPU again.
    if (now - last_op_time_ < kCPURefreshInterval) return;
    const int32_t cpu = rt_.CPUUsage();
    const int32_t last = last_cpu_;
    last_cpu_ = cpu;
    auto& log = rt_.Logger();
    if (cpu <= cpu_threshold_) {
      if (drop_rate_ >= kDropRateStep) {
        drop_rate_ -= kDropRateStep;
        last_op_ = DropRateOperation::kDecrement;
        last_op_time_ = now;
        gauge_->Set(drop_rate_);
        log.Trace(
            "%s - CPU usage %d is lower than threshold %d and last measurement %d. So decreasing "
            "drop rate to %d",
            name_, cpu, cpu_threshold_, last, drop_rate_);
      }
      return;
    }
    // Raises the rate unless the previous step was an increase and CPU use has not risen since.
    // With threshold 80, a reading of 90 sets rate 5; a later 85 holds it and records kNone; a
    // following 84 is still too high and raises it to 10.
    if (last_op_ != DropRateOperation::kIncrement || last < cpu) {
      if (drop_rate_ < kMaxDropRate) {
        last_op_ = DropRateOperation::kIncrement;
        last_op_time_ = now;
        drop_rate_ += kDropRateStep;
        gauge_->Set(drop_rate_);
        log.Trace("%s - CPU usage is higher than threshold. %d > %d. So increasing drop rate to %d",
                  name_, cpu, cpu_threshold_, drop_rate_);
      } else {
        log.Trace(
            "%s is already dropping %d of logs but cpu usage is still higher than threshold. %d > "
            "%d",
            name_, drop_rate_, cpu, cpu_threshold_);
      }
      return;
    }
    log.Trace(
        "%s - drop rate was incremented and cpu usage is dropping. current cpu usage: %d. last cpu "
        "usage: %d. So keeping same drop rate %d",
        name_, cpu, last, drop_rate_);
    last_op_ = DropRateOperation::kNone;
    last_op_time_ = now;
  }

  const LimiterView& rt_;
  std::string name_;
  std::mutex mu_;
  std::mt19937_64 rand_;
  int32_t drop_rate_ = 0;
  std::shared_ptr<Gauge> gauge_;
  DropRateOperation last_op_ = DropRateOperation::kNone;
  WallTime last_op_time_{};
  // Higher than any real reading, so the first one never looks like a rise; the first increase
  // comes from last_op_ being kNone.
  int32_t last_cpu_ = INT32_MAX;
  int32_t cpu_threshold_;
  std::atomic<bool> running_{false};
};

class DefaultRecorder final : public DropRateRecorder {
 public:
  DefaultRecorder(const LimiterView& rt, std::string_view name)
      : rt_(rt),
        name_(Sprintf("%s-drop-rate-recorder", name)),
        dropped_(MakeCounter(rt, name_, "clustering_dropped_lines_total")),
        passed_(MakeCounter(rt, name_, "clustering_passed_lines_total")) {}
  ~DefaultRecorder() override { Stop(); }

  void Add(bool passed) override { (passed ? passed_ : dropped_)->Add(1); }
  // Replaces the base class loop with at most one addition per counter.
  void AddMany(size_t passed, size_t dropped) override {
    if (passed > 0) passed_->Add(static_cast<double>(passed));
    if (dropped > 0) dropped_->Add(static_cast<double>(dropped));
  }
  double GetDropCount() const override { return dropped_->Get(); }
  double GetPassCount() const override { return passed_->Get(); }
  void Start() override {
    if (running_.exchange(true)) return;
    RegisterAll(rt_, {dropped_, passed_});
  }
  void Stop() override {
    if (!running_.exchange(false)) return;
    dropped_->Stop();
    passed_->Stop();
    rt_.Logger().Debug("%s stopped", name_);
    DeregisterAll(rt_, {dropped_, passed_});
  }

 private:
  const LimiterView& rt_;
  std::string name_;
  std::shared_ptr<Counter> dropped_;
  std::shared_ptr<Counter> passed_;
  std::atomic<bool> running_{false};
};

class NoOpRecorderImpl final : public DropRateRecorder {
 public:
  void Add(bool) override {}
  void AddMany(size_t, size_t) override {}
  double GetDropCount() const override { return 0; }
  double GetPassCount() const override { return 0; }
  void Start() override {}
  void Stop() override {}
};

}  // namespace

std::unique_ptr<RateLimiter> New(const LimiterView& rt, std::string_view name, int strategy,
                                 int32_t limit, Duration period) {
  switch (strategy) {
    case kStrategyCPU:
      return std::make_unique<CPULimiter>(rt, name);
    case kStrategyStatic:
      return std::make_unique<StaticLimiter>(rt, name, limit, period);
    default:
      return std::make_unique<NoOpLimiter>(name);
  }
}

std::unique_ptr<DropRateRecorder> NewRecorder(const LimiterView& rt, std::string_view name) {
  return std::make_unique<DefaultRecorder>(rt, name);
}

// One instance serves the whole process; it holds no state, so callers can share it.
DropRateRecorder& NoOpRecorder() {
  static NoOpRecorderImpl recorder;
  return recorder;
}

}  // namespace fq::metrics::ratelimit
