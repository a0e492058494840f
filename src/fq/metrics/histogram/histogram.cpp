#include "fq/metrics/histogram/histogram.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/format.h"
#include "fq/base/turn_pool.h"
#include "fq/base/utils.h"
#include "fq/metrics/histogram/layer.h"
#include "fq/metrics/histogram/preload.h"
#include "fq/metrics/histogram/value_ring.h"
#include "fq/metrics/percentile/percentile.h"
#include "fq/metrics/stats_server.h"
#include "fq/runtime/env.h"

namespace fq::metrics::histogram {

std::shared_ptr<rpc::v1::Aggregator> HistogramRuntime::GetAggregatorClient() const {
  static const auto noop = std::make_shared<rpc::v1::NoOpAggClient>();
  return noop;
}

std::shared_ptr<rpc::v2::Aggregator> HistogramRuntime::AggregatorClientV2() const {
  static const auto noop = std::make_shared<rpc::v2::NoOpAggClient>();
  return noop;
}

Option WithTagAndLogicalSource(std::string tag, std::string logical_source) {
  return [tag = std::move(tag), ls = std::move(logical_source)](HistogramSettings& s) {
    s.tag = tag;
    s.logical_source = ls;
  };
}
Option WithCustomAttrs(const std::map<std::string, std::string>& attrs) {
  return [attrs](HistogramSettings& s) {
    for (const auto& [k, v] : attrs) s.custom_attrs.push_back({k, v});
  };
}
Option WithSrcID(std::string src_id) {
  return [id = std::move(src_id)](HistogramSettings& s) { s.src_id = id; };
}
Option WithStatAggMeta(std::string key, std::vector<std::string> dimension_values) {
  return [key = std::move(key), dims = std::move(dimension_values)](HistogramSettings& s) {
    s.stat_agg_key = key;
    s.stat_agg_dimension_values = dims;
  };
}
Option WithOwner(std::string owner) {
  return [owner = std::move(owner)](HistogramSettings& s) { s.owner = owner; };
}
Option WithReporterAndGroupName(std::string reporter, std::string group) {
  return [r = std::move(reporter), g = std::move(group)](HistogramSettings& s) {
    s.reporter = r;
    s.group = g;
  };
}
Option WithInitialReport() {
  return [](HistogramSettings& s) { s.initial_report = true; };
}
Option WithReportingInPrometheus() {
  return [](HistogramSettings& s) { s.reporting_in_prometheus = true; };
}
Option WithRemoteAggregatorDisabled() {
  return [](HistogramSettings& s) { s.remote_aggregator_disabled = true; };
}
Option WithChildHistogram() {
  return [](HistogramSettings& s) { s.child = true; };
}
Option WithIdleRecord() {
  return [](HistogramSettings& s) { s.idle_record = true; };
}

Result<void> ValidateLayerDefs(const std::vector<LayerDef>& defs) {
  if (defs.size() < 2) return Errorf("should have at least 1 layers");
  if (defs[0].Resolution != Duration::zero()) {
    return Errorf("layer 0 should have 0 resolution for actual data points");
  }
  // A negative resolution would give a tick that cannot exist.
  if (defs[1].Resolution <= Duration::zero()) {
    return Errorf("layer 1 resolution should be greater than 0");
  }
  const Duration min = defs[1].Resolution;
  for (size_t i = 1; i < defs.size(); ++i) {
    if (defs[i].Retention % min != Duration::zero()) {
      return Errorf(
          "layer %d - retention: %v should be multiplier of histogram's minResolution: %v", i,
          defs[i].Retention, min.count());
    }
    if (defs[i].Resolution % min != Duration::zero()) {
      return Errorf(
          "layer %d - resolution: %v should be multiplier of histogram's minResolution: %v", i,
          defs[i].Resolution, min.count());
    }
  }
  return Ok();
}

Duration TickFor(const model::AgentMode& mode, bool remote_aggregator_disabled,
                 Duration layer1_resolution) {
  if (mode == model::kAgentModeProcessor && !remote_aggregator_disabled) {
    return utils::CalcProcessorReportInterval(
        5, std::chrono::duration<double>(layer1_resolution).count());
  }
  return layer1_resolution;
}

namespace {

// Values taken from the queue before the interval task looks at its ticker and stop signal.
constexpr size_t kDrainBatch = 128;
// Zeros an idle record counts before it makes its layers (which then take as many one by one).
constexpr double kIdleRecordMostZeros = 1024;

bool IsPlusZero(double v) { return std::bit_cast<uint64_t>(v) == 0; }

int64_t WallNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The statistics a plain local layer computes whatever it reports.
bool IsBasicStat(const StatType& s) {
  return s == kCount || s == kSum || s == kAvg || s == kMax || s == kMin;
}

// What both layers of a histogram with an idle record held while every value was +0: layer 0
// (the one that takes raw values and keeps four running numbers) its count since its last
// retirement and the count its statistics were last cached from; layer 1 the times of its
// points (each a roll-up's +0) and how its last roll-up went. Every other statistic of either
// layer is 0.
struct IdleLayers {
  // What making the layers reads of the histogram's settings besides its owner.
  std::string src_id;
  std::vector<KeyVal> custom_attrs;
  bool reporting_in_prometheus = false;
  bool remote_aggregator_disabled = false;

  double count0 = 0;
  double cached_count0 = 0;
  bool cached0 = false;
  bool cached1 = false;
  bool skipped1 = false;
  WallTime last_rollup1{};
  std::vector<int64_t> points1;
};

// The threads that roll the histograms up, however many there are: a roll-up is short.
TurnPool& IntervalPool() {
  static TurnPool* const pool =
      new TurnPool("histogram", std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 4));
  return *pool;
}

class LayeredHistogram;
class IntervalTurns;

// Every histogram's next interval end on one clock, in time order, behind one call armed on the
// clock for the earliest: the histograms whose ends fall due together are taken at one firing,
// and their turns run one after another in one job on the shared pool (each histogram's turns
// still one at a time, and each end no earlier than its own time). A clock's schedule goes once
// nothing is scheduled on it.
class IntervalSchedule final : public std::enable_shared_from_this<IntervalSchedule> {
 public:
  using Entries = std::multimap<MonoTime, std::weak_ptr<IntervalTurns>>;

  // The clock's schedule, made when none is.
  static std::shared_ptr<IntervalSchedule> For(Clock& clock) {
    std::lock_guard lock(RegistryMu());
    auto& slot = Registry()[&clock];
    if (!slot) slot = std::shared_ptr<IntervalSchedule>(new IntervalSchedule(clock));
    return slot;
  }

  Result<void> Add(const std::shared_ptr<IntervalTurns>& turns, MonoTime at);
  // `turns` is no longer scheduled (nor will be again).
  void Remove(IntervalTurns* turns);

 private:
  explicit IntervalSchedule(Clock& clock) : clock_(clock) {}

  static std::mutex& RegistryMu() {
    static auto* const mu = new std::mutex;
    return *mu;
  }
  static std::map<Clock*, std::shared_ptr<IntervalSchedule>>& Registry() {
    static auto* const registry = new std::map<Clock*, std::shared_ptr<IntervalSchedule>>;
    return *registry;
  }

  void Fire();
  // Arms the clock's call for the earliest entry unless it is armed for it (under mu_).
  Result<void> ArmLocked();
  // Drops the clock's call and this schedule once nothing is scheduled (under mu_).
  void ForgetIfEmptyLocked();

  Clock& clock_;
  std::mutex mu_;
  Entries entries_;
  std::shared_ptr<ScheduledCall> call_;
  MonoTime armed_for_{};
};

// When a histogram's intervals end and its interval work runs. Its next interval end is one
// entry in its clock's schedule: one period after the last, each histogram keeping its own phase;
// a histogram behind its ends (a long pause) skips the ones it missed. The work runs in turns on
// the histograms' shared pool, one turn of a histogram at a time; an interval end that falls
// while a turn runs is taken by one more turn, two such ends by one.
class IntervalTurns final : public std::enable_shared_from_this<IntervalTurns> {
 public:
  enum : unsigned { kStop = 1, kTick = 2, kInitial = 4 };

  IntervalTurns(Clock& clock, LayeredHistogram* owner) : clock_(clock), owner_(owner) {}

  // Schedules the first interval end, one period from now, and the initial report when asked.
  Result<void> Start(Duration period, bool initial_report) {
    std::lock_guard lock(mu_);
    period_ = period;
    next_ = clock_.MonotonicNow() + period;
    schedule_ = IntervalSchedule::For(clock_);
    if (auto armed = schedule_->Add(shared_from_this(), next_); !armed) {
      schedule_->Remove(this);
      schedule_.reset();
      return armed;
    }
    scheduled_ = true;
    started_ = true;
    if (initial_report) PostLocked(kInitial);
    return Ok();
  }

  // No interval ends any more; the stop's turn runs next, and `ended` receives once it is over.
  void RequestStop(std::shared_ptr<Channel<bool>> ended) {
    std::shared_ptr<IntervalSchedule> schedule;
    {
      std::lock_guard lock(mu_);
      scheduled_ = false;
      schedule = std::move(schedule_);
      ended_signal_ = std::move(ended);
      if (ended_ || !started_) {
        (void)ended_signal_->TrySend(true);
      } else {
        PostLocked(kStop);
      }
    }
    if (schedule) schedule->Remove(this);
  }

  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_ || !started_;
  }

  // Returns once the stop's turn is over (at once when the turns never started).
  void Join() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_ || !started_; });
  }

  // The schedule's firing at `now`: takes the interval end that fell due and gives the next one
  // (none once stopped); whether a turn must be run for it (false when one is posted or running,
  // which takes the end).
  bool TakeEnd(MonoTime now, std::optional<MonoTime>& next, bool& run) {
    std::lock_guard lock(mu_);
    run = false;
    if (ended_ || !scheduled_) return false;
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
    next = next_;
    pending_ |= kTick;
    if (!posted_) {
      posted_ = true;
      run = true;
    }
    return true;
  }

  // Runs the posted turn (and what falls due meanwhile) on the calling pool thread.
  void Run();

 private:
  friend class IntervalSchedule;

  void PostLocked(unsigned what) {
    pending_ |= what;
    if (posted_) return;
    posted_ = true;
    IntervalPool().Post([self = shared_from_this()] { self->Run(); });
  }

  Clock& clock_;
  LayeredHistogram* const owner_;  // outlives the turns: it joins them before it goes
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration period_{0};
  MonoTime next_;
  std::shared_ptr<IntervalSchedule> schedule_;
  std::shared_ptr<Channel<bool>> ended_signal_;
  unsigned pending_ = 0;
  bool posted_ = false;  // a turn is posted or running
  bool started_ = false;
  bool scheduled_ = false;  // its next end is (or is about to be) in the schedule
  bool ended_ = false;
  // Under the schedule's lock: its entry there, and whether it was removed for good.
  std::optional<IntervalSchedule::Entries::iterator> entry_;
  bool removed_ = false;
};

Result<void> IntervalSchedule::Add(const std::shared_ptr<IntervalTurns>& turns, MonoTime at) {
  std::lock_guard lock(mu_);
  if (turns->removed_) return Ok();
  turns->entry_ = entries_.emplace(at, turns);
  return ArmLocked();
}

void IntervalSchedule::Remove(IntervalTurns* turns) {
  std::lock_guard lock(mu_);
  turns->removed_ = true;
  if (turns->entry_) entries_.erase(*std::exchange(turns->entry_, std::nullopt));
  ForgetIfEmptyLocked();
}

Result<void> IntervalSchedule::ArmLocked() {
  if (entries_.empty()) return Ok();
  const MonoTime first = entries_.begin()->first;
  if (call_ && armed_for_ == first) return Ok();
  if (call_) call_->Stop();
  call_.reset();
  const Duration d = std::max<Duration>(first - clock_.MonotonicNow(), Duration(1));
  std::weak_ptr<IntervalSchedule> weak = weak_from_this();
  auto armed = clock_.AfterFunc(d, [weak] {
    if (auto self = weak.lock()) self->Fire();
  });
  if (!armed) return std::unexpected(armed.error());
  call_ = std::move(*armed);
  armed_for_ = first;
  return Ok();
}

void IntervalSchedule::ForgetIfEmptyLocked() {
  if (!entries_.empty()) return;
  if (call_) call_->Stop();
  call_.reset();
  std::lock_guard registry_lock(RegistryMu());
  auto it = Registry().find(&clock_);
  if (it != Registry().end() && it->second.get() == this) Registry().erase(it);
}

void IntervalSchedule::Fire() {
  const MonoTime now = clock_.MonotonicNow();
  std::vector<std::shared_ptr<IntervalTurns>> due;
  {
    std::lock_guard lock(mu_);
    call_.reset();
    while (!entries_.empty() && entries_.begin()->first <= now) {
      if (auto turns = entries_.begin()->second.lock()) {
        turns->entry_.reset();
        due.push_back(std::move(turns));
      }
      entries_.erase(entries_.begin());
    }
  }
  // Each histogram's own lock, outside the schedule's (a stop takes them the other way round).
  std::vector<std::shared_ptr<IntervalTurns>> run;
  std::vector<std::pair<MonoTime, std::shared_ptr<IntervalTurns>>> next_ends;
  next_ends.reserve(due.size());
  for (auto& turns : due) {
    std::optional<MonoTime> next;
    bool turn = false;
    if (!turns->TakeEnd(now, next, turn)) continue;
    if (turn) run.push_back(turns);
    next_ends.emplace_back(*next, std::move(turns));
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [at, turns] : next_ends) {
      if (!turns->removed_) turns->entry_ = entries_.emplace(at, turns);
    }
    (void)ArmLocked();
    ForgetIfEmptyLocked();
  }
  if (run.size() == 1) {
    IntervalPool().Post([turns = std::move(run.front())] { turns->Run(); });
  } else if (!run.empty()) {
    IntervalPool().Post([run = std::move(run)] {
      for (const auto& turns : run) turns->Run();
    });
  }
}

// The health manager's view: asks the histogram while it exists.
class HistogramReporter final : public model::Reporter {
 public:
  explicit HistogramReporter(std::weak_ptr<LayeredHistogram> h) : h_(std::move(h)) {}
  model::Health Health() override;
  std::optional<model::HealthSummary> Summary() override;

 private:
  std::weak_ptr<LayeredHistogram> h_;
};

class LayeredHistogram final : public Histogram,
                               public std::enable_shared_from_this<LayeredHistogram> {
  // A recorded value and, when layer 0 keeps its values, the Unix nanoseconds it was recorded at.
  struct Queued {
    double value;
    int64_t at_ns;
  };

 public:
  LayeredHistogram(const HistogramRuntime& runtime, std::string name,
                   std::shared_ptr<const std::vector<LayerDef>> defs, HistogramSettings settings)
      : runtime_(runtime),
        logger_(runtime.Logger()),
        clock_(runtime.GetClock()),
        name_(std::move(name)),
        defs_(std::move(defs)),
        owner_(settings.owner),
        initial_report_(settings.initial_report),
        child_(settings.child),
        making_(std::make_unique<HistogramSettings>(std::move(settings))) {
    display_name_ = owner_.empty() ? name_ : Sprintf("%s|%s", owner_, name_);
  }

  Context StopDeadline() {
    std::lock_guard lock(state_mu_);
    return stop_deadline_;
  }

  ~LayeredHistogram() override {
    (void)Stop(Background());
    if (turns_) turns_->Join();
    delete ring_.load();
  }

  Result<void> Init(std::shared_ptr<StatCollector> collector) {
    const std::vector<LayerDef>& defs = *defs_;
    min_resolution_ = TickFor(Mode(), making_->remote_aggregator_disabled, defs[1].Resolution);
    if (IdleRecordFits()) {
      // Layer 0 would keep four running numbers: no value needs its time.
      collector_ = std::move(collector);
      idle_ = std::make_unique<IdleLayers>();
      idle_on_.store(true, std::memory_order_release);
      return Ok();
    }
    auto layers = MakeLayers(collector, *making_);
    if (!layers) return std::unexpected(layers.error());
    layers_ = std::move(*layers);
    stamp_values_ = !layers_[0]->SingleIntervalOptimized();
    return Ok();
  }

  void Preload() {
    if (!WillPreload()) return;
    FetchStatsFromBackend(runtime_, {name_, display_name_, making_->tag, making_->logical_source},
                          *defs_, *layers_[1]);
  }

  const std::string& display_name() const { return display_name_; }

  // What only the making of the layers and the preload read, dropped once they are done: a
  // histogram per source keeps none of it, but for what an idle record's later making reads.
  void DropMakingSettings() {
    if (idle_) {
      idle_->src_id = std::move(making_->src_id);
      idle_->custom_attrs = std::move(making_->custom_attrs);
      idle_->reporting_in_prometheus = making_->reporting_in_prometheus;
      idle_->remote_aggregator_disabled = making_->remote_aggregator_disabled;
    } else {
      defs_.reset();
    }
    making_.reset();
  }

  // ---- Component ----

  std::string Name() const override { return display_name_; }

  Result<void> Start(const Context& ctx) override {
    int expected = 0;
    if (!running_.compare_exchange_strong(expected, 1)) return Ok();
    if (started_once_.exchange(true)) {
      running_ = 0;
      return Errorf("histogram %s cannot start again after it stopped", display_name_);
    }
    logger_->Debug("histogram %s started", display_name_);
    const auto layers = LayersNow();
    for (size_t i = 0; i < layers.size(); ++i) {
      if (auto started = layers[i]->Start(ctx); !started) {
        running_ = 0;
        for (size_t j = 0; j < i; ++j) (void)layers[j]->Stop(ctx);
        return Errorf("histogram %s could not start layer %d, err: %v", display_name_,
                      static_cast<int>(i), started.error());
      }
    }
    // The interval work runs in turns on the histograms' shared pool, not on a thread of its own.
    turns_ = std::make_shared<IntervalTurns>(clock_, this);
    if (auto armed = turns_->Start(min_resolution_, initial_report_); !armed) {
      running_ = 0;
      turns_.reset();
      for (auto& layer : layers) (void)layer->Stop(ctx);
      return Errorf("histogram %s could not start its ticker, err: %v", display_name_,
                    armed.error());
    }
    std::weak_ptr<LayeredHistogram> weak = weak_from_this();
    exp::Publish(Sprintf("histograms.%s", display_name_), [weak]() -> Value {
      if (auto self = weak.lock()) return self->PublishedStats();
      return Value(ValueMap{});
    });
    reporter_ = std::make_shared<HistogramReporter>(weak);
    runtime_.GetHealthManager()->Register(display_name_, reporter_);
    return Ok();
  }

  Result<void> Stop(const Context& deadline) override {
    int expected = 1;
    if (!running_.compare_exchange_strong(expected, 0)) return Ok();
    if (ValueRing<Queued>* ring = ring_.load()) ring->Close();
    {
      std::lock_guard lock(state_mu_);
      stop_deadline_ = deadline;
    }
    auto ended = std::make_shared<Channel<bool>>(1);
    turns_->RequestStop(ended);
    std::optional<bool> got;
    const bool in_time =
        Select({RecvCase(*ended, got), DoneCase(deadline)}) == 0 || turns_->Ended();
    exp::UnPublish(Sprintf("histograms.%s", display_name_));
    runtime_.GetHealthManager()->Deregister(display_name_);
    if (!in_time) {
      return Errorf("histogram %s did not stop within the deadline", display_name_);
    }
    turns_->Join();
    // Only what was recorded after the final roll-up can still be queued: it is dropped.
    if (ValueRing<Queued>* ring = ring_.load()) {
      while (ring->TryPop()) dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    logger_->Debug("histogram %s is stopped", display_name_);
    return Ok();
  }

  fq::Health Health() override {
    fq::Health h;
    const bool running = running_.load() == 1;
    h.Status = std::string(running ? kHealthOK : kHealthNOK);
    // In key order: every health report asks every histogram.
    h.Metrics.reserve(3);
    h.Metrics.AppendSorted("component", "histogram");
    h.Metrics.AppendSorted(
        "dropped_values",
        Value::Int64(static_cast<int64_t>(dropped_.load(std::memory_order_relaxed))));
    h.Metrics.AppendSorted("running", running);
    return h;
  }

  // ---- Histogram ----

  void AddBatch(const std::map<std::string, float>& stats,
                std::shared_ptr<const DDSketch> sketch) override {
    // An idle record stands for plain local layers.
    auto* merger = IdleOn() ? nullptr : dynamic_cast<RemoteStatsSink*>(layers_[0].get());
    if (merger == nullptr) {
      logger_->Error("Layer 0 of %s is not HistogramMergeLayer", name_);
      return;
    }
    merger->AddRemoteStats(stats, sketch.get());
  }

  void RecordValue(double value) override {
    // A layer 0 that keeps its values retires them by age, so each one carries the time it was
    // recorded, not the time a drain (often the roll-up that ends its interval) moves it on:
    // stamped at the drain, a value outlives the next roll-up's retirement and is reported in
    // two windows.
    const Queued queued{value, stamp_values_ ? NowNanos() : 0};
    if (running_.load(std::memory_order_acquire) != 1 ||
        !Ring().PushOrHelp(queued, [this](size_t shard) { DrainBatch(shard); })) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Straight into layer 0 under one lock while no roll-up runs (values recorded meanwhile
  // belong to the interval the next roll-up ends, as queued ones do); through the queue
  // otherwise, so that a recorder never waits for a roll-up.
  void RecordValues(std::span<const double> values) override {
    std::unique_lock lock(rollup_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      for (double v : values) RecordValue(v);
      return;
    }
    if (running_.load(std::memory_order_acquire) != 1) {
      dropped_.fetch_add(values.size(), std::memory_order_relaxed);
      return;
    }
    AddToLayer0(values, {});
  }

  // Values recorded while a roll-up runs belong to the interval the next one ends, as queued
  // ones do: here they reach layer 0 once it is over.
  void RecordValuesWaiting(std::span<const double> values) override {
    std::lock_guard lock(rollup_mu_);
    if (running_.load(std::memory_order_acquire) != 1) {
      dropped_.fetch_add(values.size(), std::memory_order_relaxed);
      return;
    }
    AddToLayer0(values, {});
  }

  void Rollup(bool force) override {
    std::lock_guard lock(rollup_mu_);
    // Values recorded before the roll-up belong to the interval it ends.
    DrainQueue();
    if (IdleOn()) {
      std::lock_guard idle_lock(state_mu_);
      if (idle_ && !logger_->TraceOn()) {
        IdleRollupLocked(force);
        return;
      }
      // The layers' own trace lines are wanted: from here on they are there to write them.
      if (idle_) MakeLayersLocked();
    }
    const WallTime now = clock_.Now();
    const Duration third = min_resolution_ / 3;
    for (size_t i = 0; i + 1 < layers_.size(); ++i) {
      HistogramLayer& lower = *layers_[i];
      HistogramLayer& upper = *layers_[i + 1];
      if (!force) {
        const WallTime due = upper.LastRollupTime() + upper.Def().Resolution - third;
        if (now < due) continue;
      }
      if (!lower.SingleIntervalOptimized()) lower.Retire();
      lower.CacheStats();
      lower.ReportStats();
      RollupToLayer(upper, lower, now);
      if (lower.SingleIntervalOptimized()) lower.Retire();
      if (static_cast<size_t>(upper.Idx()) + 1 == layers_.size()) {
        upper.Retire();
        upper.CacheStats();
        upper.ReportStats();
      }
    }
  }

  // For the reporter: what Health gives as status and kind.
  model::HealthSummary ModelSummary() const {
    return {.unhealthy = running_.load() != 1, .kind = "histogram"};
  }
  model::Health ModelHealth() {
    auto h = Health();
    return {std::move(h.Status), std::move(h.Metrics)};
  }

 private:
  model::AgentMode Mode() const {
    auto mode = runtime_.GetAgentMode();
    return mode.empty() ? model::AgentMode(model::kAgentModeStandalone) : mode;
  }

  int64_t NowNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
        .count();
  }

  bool WillPreload() const {
    return runtime::env::IsEnabled("FQ_INIT_HISTOGRAM_FROM_BACKEND") && !making_->tag.empty() &&
           !making_->logical_source.empty();
  }

  // Whether the layers can wait for a value other than +0: CreateLayer would make two plain
  // local layers (no labels, no sketch) whose statistics are those an idle record knows.
  bool IdleRecordFits() const {
    const std::vector<LayerDef>& defs = *defs_;
    const HistogramSettings& settings = *making_;
    if (!settings.idle_record || settings.child || defs.size() != 2 || WillPreload() ||
        logger_->TraceOn()) {
      return false;
    }
    const auto mode = Mode();
    const bool disabled = settings.remote_aggregator_disabled;
    const bool local = mode == model::kAgentModeStandalone || mode == model::kAgentModeArchiver ||
                       mode == model::kAgentModeCompactor ||
                       (mode == model::kAgentModeAggregator && disabled);
    if (!(local && !settings.reporting_in_prometheus) &&
        !(mode == model::kAgentModeProcessor && disabled)) {
      return false;
    }
    for (const auto& def : defs) {
      if (!std::ranges::all_of(def.EnabledStats, IsBasicStat)) return false;
    }
    const AggregateFn fn = defs[1].RollupFn;
    return fn == AggregateFn::kAvg || fn == AggregateFn::kSum || fn == AggregateFn::kMax;
  }

  Result<std::vector<std::shared_ptr<HistogramLayer>>> MakeLayers(
      const std::shared_ptr<StatCollector>& collector, const HistogramSettings& settings) {
    std::vector<std::shared_ptr<HistogramLayer>> layers;
    for (size_t i = 0; i < defs_->size(); ++i) {
      auto layer = CreateLayer(static_cast<int>(i), collector, settings);
      if (!layer) return std::unexpected(layer.error());
      layers.push_back(std::move(*layer));
    }
    return layers;
  }

  bool IdleOn() const { return idle_on_.load(std::memory_order_acquire); }

  // The value queue, made by the first recorder that needs it. One made after Stop closed the
  // queue (its recorder read running_ just before) is closed at once: Stop either sees it or
  // the recorder sees running_ gone (both sequentially consistent).
  ValueRing<Queued>& Ring() {
    ValueRing<Queued>* ring = ring_.load();
    if (ring != nullptr) return *ring;
    auto* made = new ValueRing<Queued>(kQueueCapacity);
    if (!ring_.compare_exchange_strong(ring, made)) {
      delete made;
      return *ring;
    }
    if (running_.load() != 1) made->Close();
    return *made;
  }

  // The layers as they are now (none while an idle record stands for them).
  std::vector<std::shared_ptr<HistogramLayer>> LayersNow() {
    if (!IdleOn()) return layers_;
    std::lock_guard lock(state_mu_);
    return layers_;
  }

  // Raw values into layer 0; an idle record counts zeros, and makes its layers at any other
  // value (or when the layers' trace lines are wanted) first.
  void AddToLayer0(std::span<const double> values, std::span<const int64_t> at_ns) {
    if (values.empty()) return;
    if (IdleOn()) {
      std::lock_guard lock(state_mu_);
      if (idle_) {
        if (!logger_->TraceOn() && std::ranges::all_of(values, IsPlusZero) &&
            idle_->count0 + static_cast<double>(values.size()) <= kIdleRecordMostZeros) {
          idle_->count0 += static_cast<double>(values.size());
          return;
        }
        MakeLayersLocked();
      }
    }
    if (layers_.empty()) {
      dropped_.fetch_add(values.size(), std::memory_order_relaxed);
      return;
    }
    layers_[0]->AddRaw(values, at_ns);
  }

  // The layers, made holding what the idle record stands for (under state_mu_): layer 0 caches
  // the count it last cached and retires it, then takes the zeros counted since; layer 1 takes
  // its points at their times, its last roll-up's time and outcome, and caches what it cached.
  void MakeLayersLocked() {
    HistogramSettings settings;
    settings.owner = owner_;
    settings.src_id = idle_->src_id;
    settings.custom_attrs = idle_->custom_attrs;
    settings.reporting_in_prometheus = idle_->reporting_in_prometheus;
    settings.remote_aggregator_disabled = idle_->remote_aggregator_disabled;
    auto made = MakeLayers(collector_, settings);
    // Plain local layers fail only for a sketch, which they do not keep: the record stays, and
    // what it cannot count is dropped and counted.
    if (!made) return;
    std::vector<std::shared_ptr<HistogramLayer>>& layers = *made;
    const IdleLayers& idle = *idle_;
    HistogramLayer& l0 = *layers[0];
    HistogramLayer& l1 = *layers[1];
    auto add_zeros = [&](double n) {
      if (n <= 0) return;
      const std::vector<double> zeros(static_cast<size_t>(n), 0.0);
      l0.AddRaw(zeros, {});
    };
    if (idle.cached0) {
      add_zeros(idle.cached_count0);
      l0.CacheStats();
      l0.Retire();
    }
    add_zeros(idle.count0);
    for (int64_t ts : idle.points1) l1.Add(0, false, ts, nullptr, nullptr);
    l1.SetLastRollupTime(idle.last_rollup1);
    l1.SetRollupSkipped(idle.skipped1);
    if (idle.cached1) l1.CacheStats();
    // Plain local layers have nothing to start or stop (they keep no labels).
    layers_ = std::move(layers);
    idle_.reset();
    collector_.reset();
    defs_.reset();
    idle_on_.store(false, std::memory_order_release);
  }

  // What a layer reports of its cached statistics when every value it holds is +0.
  std::map<std::string, double> IdleReport(const LayerDef& def, double count, bool skipped) const {
    std::map<std::string, double> report;
    for (const auto& stat : def.EnabledStats) {
      const double v = stat == kCount ? count : 0.0;
      if (v != 0 || !def.OnlyReportNonZero)
        report[LayerStatName(name_, def, stat)] = skipped ? 0 : v;
    }
    return report;
  }

  // Rollup for an idle record (under rollup_mu_ and state_mu_), as Rollup runs it on the layers.
  void IdleRollupLocked(bool force) {
    IdleLayers& idle = *idle_;
    const LayerDef& d0 = (*defs_)[0];
    const LayerDef& d1 = (*defs_)[1];
    const WallTime now = clock_.Now();
    if (!force && now < idle.last_rollup1 + d1.Resolution - min_resolution_ / 3) return;
    // Layer 0 caches and reports its count, rolls up into layer 1 and is retired.
    idle.cached_count0 = idle.count0;
    idle.cached0 = true;
    collector_->EnqueueAll(IdleReport(d0, idle.cached_count0, false), idle.custom_attrs);
    idle.last_rollup1 = now;
    idle.skipped1 = d1.SkipRollupWhenNoData && !(idle.cached_count0 > 0);
    if (!idle.skipped1) idle.points1.push_back(WallNanos(now));
    idle.count0 = 0;
    // Layer 1, the last, retires what is older than its retention, caches and reports.
    const int64_t cut_off = WallNanos(now) - d1.Retention.count();
    size_t old = 0;
    while (old < idle.points1.size() && idle.points1[old] < cut_off) ++old;
    idle.points1.erase(idle.points1.begin(), idle.points1.begin() + static_cast<ptrdiff_t>(old));
    if (idle.points1.empty()) std::vector<int64_t>().swap(idle.points1);
    idle.cached1 = true;
    collector_->EnqueueAll(IdleReport(d1, static_cast<double>(idle.points1.size()), idle.skipped1),
                           idle.custom_attrs);
  }

  // The statistics server's view of an idle record's layers (under state_mu_).
  Value IdlePublishedStatsLocked() const {
    const IdleLayers& idle = *idle_;
    ValueMap out;
    for (int idx = 0; idx < 2; ++idx) {
      const LayerDef& def = (*defs_)[idx];
      const bool cached = idx == 0 ? idle.cached0 : idle.cached1;
      const double count = idx == 0 ? idle.cached_count0 : static_cast<double>(idle.points1.size());
      ValueMap stats;
      if (cached) {
        // In the order the layers' statistics maps keep them.
        const Stats all{{kCount, count}, {kSum, 0}, {kAvg, 0}, {kMax, 0}, {kMin, 0}};
        for (const auto& [stat, v] : all) {
          std::string key = LayerStatName(name_, def, stat);
          if (!owner_.empty()) key = Sprintf("%s|%s", owner_, key);
          stats.Set(key, v);
        }
      }
      out.Set(LayerName(idx, def, owner_, name_), Value(std::move(stats)));
    }
    return Value(std::move(out));
  }

  Result<std::shared_ptr<HistogramLayer>> CreateLayer(int idx,
                                                      const std::shared_ptr<StatCollector>& sc,
                                                      const HistogramSettings& settings) {
    const auto mode = Mode();
    LayerParams p;
    p.idx = idx;
    p.stat_name_prefix = name_;
    p.owner = settings.owner;
    p.src_id = settings.src_id;
    p.def = (*defs_)[idx];
    p.collector = sc;
    p.custom_attrs = settings.custom_attrs;
    p.reports_in_prometheus = settings.reporting_in_prometheus;
    const bool disabled = settings.remote_aggregator_disabled;
    if (mode == model::kAgentModeStandalone || mode == model::kAgentModeArchiver ||
        mode == model::kAgentModeCompactor) {
      return NewLayer(runtime_, std::move(p));
    }
    if (mode == model::kAgentModeProcessor) {
      if (disabled) {
        p.reports_in_prometheus = false;
        return NewLayer(runtime_, std::move(p));
      }
      if (idx == 0) {
        // Its statistics and sketch go to the aggregator, which reports them.
        p.reports = false;
        p.reports_in_prometheus = false;
        p.keeps_sketch = true;
        return NewLayer(runtime_, std::move(p));
      }
      return NewRemoteLayer(runtime_,
                            {.idx = idx,
                             .def = (*defs_)[idx],
                             .stat_name_prefix = name_,
                             .reporter = settings.reporter,
                             .group = settings.group,
                             .stat_agg_key = settings.stat_agg_key,
                             .stat_agg_dimension_values = settings.stat_agg_dimension_values});
    }
    if (mode == model::kAgentModeAggregator) {
      if (disabled || idx > 0) return NewLayer(runtime_, std::move(p));
      return NewMergerLayer(runtime_, std::move(p));
    }
    return Errorf("agent mode %q is not supported by histogram factory", mode);
  }

  void RollupToLayer(HistogramLayer& upper, HistogramLayer& lower, WallTime now) {
    upper.SetLastRollupTime(now);
    // A copy of both, taken under the lower layer's lock: recorders may add to it meanwhile.
    lower.Lock();
    const Stats lower_stats = lower.CachedStats();
    std::optional<percentile::Client> lower_sketch;
    if (const percentile::Client* s = lower.PercentileSketch()) lower_sketch = *s;
    lower.Unlock();
    auto stat = [&](const StatType& s) {
      auto it = lower_stats.find(s);
      return it == lower_stats.end() ? 0.0 : it->second;
    };
    const LayerDef def = upper.Def();
    if (def.SkipRollupWhenNoData && !(stat(kCount) > 0)) {
      upper.SetRollupSkipped(true);
      logger_->Trace(
          "Skipping rollup to layer because SkipRollupWhenNoData: %v, lower.Count: %.2f. layer: %s",
          def.SkipRollupWhenNoData, stat(kCount), upper.Name());
      return;
    }
    upper.SetRollupSkipped(false);
    double value = 0;
    switch (def.RollupFn) {
      case AggregateFn::kAvg:
        value = stat(kAvg);
        break;
      case AggregateFn::kSum:
        value = stat(kSum);
        break;
      case AggregateFn::kMax:
        value = stat(kMax);
        break;
      default:
        logger_->Warn("no rollup function is provided for layer %d in histogram %s", upper.Idx(),
                      display_name_);
        return;
    }
    upper.Add(value, false, std::nullopt, &lower_stats, lower_sketch ? &*lower_sketch : nullptr);
  }

  // The initial report's turn.
  void InitialTurn() { Rollup(true); }

  // An interval end's turn.
  void TickTurn() {
    if (child_) {
      // Its parent rolls it up. Under the roll-up's lock, so a value this drain has taken
      // reaches layer 0 before a roll-up of its parent's begins, not in the next interval.
      std::lock_guard lock(rollup_mu_);
      DrainQueue();
    } else {
      Rollup(false);
    }
  }

  // The last turn, the stop's.
  void StopTurn() {
    // The interval cut short by the stop (or by a reload, which stops the previous run) is
    // reported as it stands, so what was recorded in it is not lost. A child's values are its
    // parent's to roll up, and the parent does so before it stops its children.
    if (!child_ || runtime_.GetRunningConfigTest()) Rollup(true);
    const Context deadline = StopDeadline();
    for (auto& layer : LayersNow()) (void)layer->Stop(deadline);
    logger_->Debug("histogram %s interval task is stopped", display_name_);
  }
  friend class IntervalTurns;

  // Everything recorded so far goes to layer 0 (bounded, so that recorders that never pause
  // cannot hold the caller here).
  void DrainQueue() {
    ValueRing<Queued>* ring = ring_.load();
    if (ring == nullptr) return;
    size_t total = 0;
    while (total < ring->total_capacity()) {
      const size_t n = DrainBatch();
      if (n == 0) break;
      total += n;
    }
  }

  // Moves at most one batch from the queue (or from one shard of it) into layer 0; how many
  // values it moved.
  size_t DrainBatch(std::optional<size_t> shard = std::nullopt) {
    ValueRing<Queued>* ring = ring_.load();
    if (ring == nullptr) return 0;
    std::array<double, kDrainBatch> batch;
    std::array<int64_t, kDrainBatch> at_ns;
    size_t n = 0;
    while (n < batch.size()) {
      auto v = shard ? ring->TryPopFrom(*shard) : ring->TryPop();
      if (!v) break;
      batch[n] = v->value;
      at_ns[n++] = v->at_ns;
    }
    if (n > 0) {
      AddToLayer0(
          std::span<const double>(batch.data(), n),
          stamp_values_ ? std::span<const int64_t>(at_ns.data(), n) : std::span<const int64_t>());
    }
    return n;
  }

  Value PublishedStats() {
    if (IdleOn()) {
      std::lock_guard lock(state_mu_);
      if (idle_) return IdlePublishedStatsLocked();
    }
    ValueMap out;
    for (auto& layer : layers_) {
      ValueMap stats;
      layer->Lock();
      for (const auto& [stat, v] : layer->CachedStats()) {
        std::string key = layer->StatName(stat);
        if (!owner_.empty()) key = Sprintf("%s|%s", owner_, key);
        stats.Set(key, v);
      }
      layer->Unlock();
      out.Set(layer->Name(), Value(std::move(stats)));
    }
    return Value(std::move(out));
  }

  const HistogramRuntime& runtime_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  std::string name_;
  std::string display_name_;
  // Kept after the making only by an idle record, until it makes its layers.
  std::shared_ptr<const std::vector<LayerDef>> defs_;
  const std::string owner_;
  const bool initial_report_;
  const bool child_;
  // Every setting, while the histogram is being made (NewHistogram drops it).
  std::unique_ptr<HistogramSettings> making_;
  Duration min_resolution_{0};
  // Empty while an idle record stands for them; once made, never changed.
  std::vector<std::shared_ptr<HistogramLayer>> layers_;
  // The idle record (under state_mu_) and the collector its layers will report to; idle_on_ tells
  // without the lock that it may still stand (once false, layers_ is made and stays). state_mu_
  // guards the stop deadline too.
  std::mutex state_mu_;
  std::unique_ptr<IdleLayers> idle_;
  std::shared_ptr<StatCollector> collector_;
  std::atomic<bool> idle_on_{false};

  bool stamp_values_ = false;  // set once by Init
  // Made at the first queued value (a histogram of a source that sends nothing makes none).
  std::atomic<ValueRing<Queued>*> ring_{nullptr};
  std::atomic<int> running_{0};
  std::atomic<bool> started_once_{false};
  std::atomic<uint64_t> dropped_{0};
  // The deadline Stop was given, for the loop to stop the layers within as it ends (under
  // state_mu_).
  Context stop_deadline_;
  std::mutex rollup_mu_;
  std::shared_ptr<HistogramReporter> reporter_;
  // When the interval work runs (last: its turns end before what they use goes).
  std::shared_ptr<IntervalTurns> turns_;
};

void IntervalTurns::Run() {
  std::unique_lock lock(mu_);
  while (!ended_) {
    const unsigned what = std::exchange(pending_, 0u);
    if (what == 0) {
      posted_ = false;
      return;
    }
    lock.unlock();
    // An interval end that fell before the stop is reported as its own interval first.
    if ((what & kInitial) != 0) owner_->InitialTurn();
    if ((what & kTick) != 0) owner_->TickTurn();
    if ((what & kStop) != 0) {
      owner_->StopTurn();
      lock.lock();
      ended_ = true;
      if (ended_signal_) (void)ended_signal_->TrySend(true);
      cv_.notify_all();
      return;
    }
    lock.lock();
  }
}

model::Health HistogramReporter::Health() {
  if (auto h = h_.lock()) return h->ModelHealth();
  return {std::string(model::kHealthOK), {}};
}

std::optional<model::HealthSummary> HistogramReporter::Summary() {
  if (auto h = h_.lock()) return h->ModelSummary();
  return model::HealthSummary{};
}

}  // namespace

Result<std::shared_ptr<Histogram>> NewHistogram(const HistogramRuntime& runtime, std::string name,
                                                std::vector<LayerDef> defs,
                                                std::shared_ptr<StatCollector> collector,
                                                std::vector<Option> options) {
  return NewHistogram(runtime, std::move(name),
                      std::make_shared<const std::vector<LayerDef>>(std::move(defs)),
                      std::move(collector), std::move(options));
}

Result<std::shared_ptr<Histogram>> NewHistogram(const HistogramRuntime& runtime, std::string name,
                                                std::shared_ptr<const std::vector<LayerDef>> defs,
                                                std::shared_ptr<StatCollector> collector,
                                                std::vector<Option> options) {
  if (!defs) return Errorf("should have at least 1 layers");
  if (auto valid = ValidateLayerDefs(*defs); !valid) return std::unexpected(valid.error());
  HistogramSettings settings;
  for (const auto& option : options) {
    if (option) option(settings);
  }
  if (!collector) collector = std::make_shared<NoOpStatCollector>();
  auto h = std::make_shared<LayeredHistogram>(runtime, std::move(name), std::move(defs),
                                              std::move(settings));
  if (auto made = h->Init(collector); !made) return std::unexpected(made.error());
  h->Preload();
  h->DropMakingSettings();
  runtime.Logger()->Debug("Created new histogram: %s", h->display_name());
  return h;
}

std::shared_ptr<Histogram> OrNoOp(Result<std::shared_ptr<Histogram>> built) {
  if (built) return std::move(*built);
  return std::make_shared<NoOpHistogram>();
}

}  // namespace fq::metrics::histogram
