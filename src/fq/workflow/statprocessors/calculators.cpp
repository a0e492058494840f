/*
 * Derives further metrics from maps of stats keyed by metric name. The anomaly calculator feeds
 * matching stats into one histogram per key, created on first use and dropped by an expiring
 * cache, and its results leave through the collector rather than the returned map. The ratio
 * calculator records a share of two fields in a single histogram and also returns it. The registry
 * snapshotter ignores its input and produces a fresh map from a registry, under "source|name"
 * keys. Values are kept by the anomaly calculator only between Start and Stop.
 */
#include "fq/workflow/statprocessors/calculators.h"

#include "fq/base/format.h"
#include "fq/metrics/names.h"

namespace fq::workflow::statprocessors {

namespace hist = metrics::histogram;

// The captures are copied into the calculator, so one option can be applied more than once.
// Without this option tc_ stays as constructed, and Record sets a threshold only when tc_ is
// non-null.
AnomalyOption WithThreshold(std::shared_ptr<ptypes::ThresholdChecker> tc,
                            model::RuleThreshold threshold) {
  return [tc = std::move(tc), threshold = std::move(threshold)](AnomalyCalculator& a) {
    a.tc_ = tc;
    a.threshold_ = threshold;
  };
}

AnomalyOption WithAnomalySettings(model::AnomalySettings settings) {
  return [settings](AnomalyCalculator& a) { a.settings_ = settings; };
}

AnomalyCalculator::AnomalyCalculator(const StatProcessorView& rt, std::string name, Duration interval,
                                     Duration retention, std::string metric_name,
                                     std::shared_ptr<hist::StatCollector> collector)
    : rt_(rt),
      logger_(rt.Logger()),
      name_(Sprintf("%s-anomaly-calculator", name)),
      interval_(interval),
      retention_(retention),
      metric_name_(std::move(metric_name)),
      collector_(std::move(collector)) {}

// The cache is moved out under mu_ but stopped after the lock is released, because its callback
// reaches Evicted, which takes mu_ itself. Stopping it with the lock held would deadlock.
AnomalyCalculator::~AnomalyCalculator() {
  std::unique_ptr<HistCache> cache;
  {
    std::lock_guard lock(mu_);
    cache = std::move(cache_);
  }
  if (cache) cache->Stop();
}

Result<std::shared_ptr<AnomalyCalculator>> NewAnomalyCalculator(
    const StatProcessorView& rt, std::string name, std::string /*tag*/, std::string /*logical_source*/,
    Duration interval, Duration retention, std::string metric_name,
    std::shared_ptr<hist::StatCollector> collector, std::vector<AnomalyOption> options) {
  // The interval also serves as the cache's sweep period and as the resolution of the rollup
  // layer, so zero or less is refused before anything is built.
  if (interval <= Duration::zero())
    return Errorf("anomaly calculator %s needs a positive interval, got %v", name, interval);
  auto a = std::make_shared<AnomalyCalculator>(rt, std::move(name), interval, retention,
                                               std::move(metric_name), std::move(collector));
  for (auto& o : options)
    if (o) o(*a);
  // Counts add up over an interval while other stats are averaged. For "errors.count", values 3
  // and 5 in one interval roll up to 8; for "latency.avg" the same values roll up to 4.
  a->rollup_ = a->metric_name_.ends_with(".count") ? hist::AggregateFn::kSum
                                                   : hist::AggregateFn::kAvg;
  return a;
}

Result<void> AnomalyCalculator::Start(const Context& ctx) {
  int32_t expected = 0;
  // Only the change from 0 to 1 does the work, so a repeated Start returns Ok and leaves the
  // running cache and context alone.
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  {
    std::lock_guard lock(mu_);
    // Kept because histograms are made later, in Record, and are started with this context. The
    // eviction deadline is cleared so that sweeps in this run do not use the one left by an
    // earlier Stop.
    run_ctx_ = ctx;
    evict_deadline_ = Context();
    if (!cache_) {
      // Three intervals after its last value a metric's histogram goes; a sweep every interval.
      auto made = HistCache::NewCache(
          3 * interval_, interval_,
          [this](const std::string& key, const cache::Item<std::shared_ptr<hist::Histogram>>& item) {
            if (item.Data) Evicted(key, *item.Data);
          },
          rt_.GetClock());
      if (!made) {
        // Clearing the flag lets a later Start try again.
        running_.store(0);
        return std::unexpected(made.error());
      }
      cache_ = std::move(*made);
    }
  }
  logger_.Debug("%s started with metric name: %v, interval: %v, retention: %v", name_,
                metric_name_, interval_, retention_);
  return Ok();
}

Result<void> AnomalyCalculator::Stop(const Context& deadline) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  std::unique_ptr<HistCache> cache;
  {
    // Taking the cache and setting the deadline under one lock means that Record drops values from
    // here on, and that the final evictions see the new deadline.
    std::lock_guard lock(mu_);
    cache = std::move(cache_);
    evict_deadline_ = deadline;
  }
  // Evicts (and so stops) every remaining histogram through the callback, which takes mu_.
  if (cache) cache->Stop();
  logger_.Debug("%s stopped", name_);
  return Ok();
}

fq::Health AnomalyCalculator::Health() {
  auto h = LifecycleHealth("anomaly_calculator", running_.load() == 1);
  h.Metrics["histograms"] = Value::Uint64(Histograms());
  return h;
}

size_t AnomalyCalculator::Histograms() const {
  std::lock_guard lock(mu_);
  return cache_ ? cache_->Size() : 0;
}

// Matching is by suffix, so with the metric name "errors.count" both "web|errors.count" and
// "db|errors.count" are recorded, each in its own histogram. Null stats are skipped.
ptypes::StatMap AnomalyCalculator::Process(const Context&, const ptypes::StatMap& stats) {
  for (const auto& [key, stat] : stats)
    if (stat && key.ends_with(metric_name_)) Record(key, stat->Value);
  return {};
}

// Holds mu_ from lookup to Put, so two callers cannot both create a histogram for the same key,
// and Stop cannot take the cache halfway through.
void AnomalyCalculator::Record(const std::string& key, double value) {
  std::lock_guard lock(mu_);
  // A stopped calculator holds no cache: a histogram made now would never be stopped.
  if (!cache_) return;
  std::shared_ptr<hist::Histogram> h;
  if (auto cached = cache_->Get(key)) {
    h = *cached;
  } else {
    // The histogram is named by the key without its last part: "web|errors.count" gives
    // "web|errors". A key with no dot is logged and its value dropped.
    auto dot = key.rfind('.');
    if (dot == std::string::npos) {
      logger_.Error("Failed to create histogram for metric %s, err: %v", key,
                    Errorf("invalid metric name %q. couldn't find last index of '.'", key));
      return;
    }
    // Layer 0 holds the recorded values for two intervals, so a full interval is still there when
    // layer 1 rolls it up; with a 10 s interval that is 20 s. Layer 1 keeps one point per interval
    // for the full retention and reports the anomaly stat.
    std::vector<hist::LayerDef> layers(2);
    layers[0].OnlyReportNonZero = settings_.OnlyReportNonZero;
    layers[0].Retention = 2 * interval_;
    layers[0].EnabledStats = layer0_stats_;
    layers[1].Resolution = interval_;
    layers[1].RollupFn = rollup_;
    layers[1].SkipRollupWhenNoData = settings_.SkipEmptyIntervals;
    layers[1].OnlyReportNonZero = settings_.OnlyReportNonZero;
    layers[1].Retention = retention_;
    layers[1].EnabledStats = {metrics::kAnomaly1};
    layers[1].AnomalyTolerance = settings_.AnomalyTolerance;
    layers[1].ConfidencePeriod = settings_.AnomalyConfidencePeriod;
    layers[1].AnomalyCoefficient = settings_.AnomalyCoefficient;
    auto made = hist::NewHistogram(rt_.HistogramRuntime(), key.substr(0, dot), std::move(layers),
                                   collector_);
    if (!made) {
      logger_.Error("Failed to create histogram for metric %s, err: %v", key, made.error());
      return;
    }
    h = *made;
    // A histogram that fails to start is not cached, so this value is lost and the next one for
    // the key tries again from the beginning.
    if (auto started = h->Start(run_ctx_); !started) {
      logger_.Error("Failed to create histogram for metric %s, err: %v", key, started.error());
      return;
    }
    // Runs only when a histogram is created, not for each value. A key that was evicted and comes
    // back has its threshold set again.
    if (tc_) {
      auto m = metrics::MetricFromPipedFormat(key);
      tc_->SetThreshold(m.Source, m.Name, false, threshold_);
    }
  }
  if (logger_.TraceOn()) logger_.Trace("Recording %.2f for key %s", value, key);
  h->RecordValue(value);
  cache_->Put(key, h);  // renews its expiry
}

// Called by the cache for sweeps and for its final stop. It takes mu_, so the cache must not be
// stopped by code that holds that lock.
void AnomalyCalculator::Evicted(const std::string& key,
                                const std::shared_ptr<hist::Histogram>& histogram) {
  std::lock_guard lock(mu_);
  (void)histogram->Stop(evict_deadline_);
  logger_.Debug("Histogram is evicted. key: %v", key);
}

// The first layer outlives the interval by two seconds, leaving the rollup time to read a whole
// interval before its oldest values go: 10 s gives 12 s. The second layer keeps the highest ratio
// of each interval.
std::vector<hist::LayerDef> RatioLayers(Duration interval, Duration retention) {
  return {
      {.Retention = interval + std::chrono::seconds(2), .EnabledStats = {metrics::kMax}},
      {.Resolution = interval,
       .RollupFn = hist::AggregateFn::kMax,
       .Retention = retention,
       .EnabledStats = {metrics::kAnomaly1}},
  };
}

Result<std::shared_ptr<hist::Histogram>> BuildRatioHistogram(
    const StatProcessorView& rt, Duration interval, Duration retention, const std::string& histogram_name,
    std::shared_ptr<hist::StatCollector> collector, const std::string& tag,
    const std::string& logical_source) {
  std::vector<hist::Option> options;
  // The option needs both values; if either is empty the histogram is built without them.
  if (!tag.empty() && !logical_source.empty())
    options.push_back(hist::WithTagAndLogicalSource(tag, logical_source));
  return hist::NewHistogram(rt.HistogramRuntime(), histogram_name,
                            RatioLayers(interval, retention), std::move(collector),
                            std::move(options));
}

RatioCalculator::RatioCalculator(const StatProcessorView& rt, std::string name, std::string field1,
                                 std::string field2, std::string histogram_name,
                                 std::shared_ptr<hist::Histogram> histogram)
    : logger_(rt.Logger()),
      name_(Sprintf("%s-ratio-calculator", name)),
      field1_(std::move(field1)),
      field2_(std::move(field2)),
      ratio_stat_name_(Sprintf("%s.ratio", histogram_name)),
      hist_(std::move(histogram)) {}

std::shared_ptr<RatioCalculator> NewRatioCalculator(
    const StatProcessorView& rt, std::string name, std::string tag, std::string logical_source,
    std::string field1, std::string field2, std::string histogram_name, Duration interval,
    Duration retention, std::shared_ptr<hist::StatCollector> collector) {
  auto h = BuildRatioHistogram(rt, interval, retention, histogram_name, std::move(collector), tag,
                               logical_source);
  // A failed build is logged and replaced by a no-op histogram, so Process still returns ratios
  // and needs no null check.
  if (!h)
    rt.Logger().Error("Unable to build histogram for ratio calculator %s, err: %v",
                      histogram_name, h.error());
  return std::make_shared<RatioCalculator>(rt, std::move(name), std::move(field1),
                                           std::move(field2), std::move(histogram_name),
                                           hist::OrNoOp(std::move(h)));
}

Result<void> RatioCalculator::Start(const Context& ctx) {
  // The exchange makes a repeated Start a no-op; Stop does the same in reverse, so the histogram
  // is not stopped twice in a row.
  if (running_.exchange(true)) return Ok();
  logger_.Debug("%s started for field1: %s, field2: %s", name_, field1_, field2_);
  return hist_->Start(ctx);
}

Result<void> RatioCalculator::Stop(const Context& deadline) {
  if (!running_.exchange(false)) return Ok();
  return hist_->Stop(deadline);
}

fq::Health RatioCalculator::Health() { return LifecycleHealth("ratio_calculator", running_); }

// A field missing from this batch keeps its last value. After field1=30 and field2=70 the ratio is
// 30/100 = 0.3; a batch with only field2=90 then gives 30/120 = 0.25. A ratio is recorded on every
// call, even when neither field is present.
ptypes::StatMap RatioCalculator::Process(const Context&, const ptypes::StatMap& stats) {
  if (auto it = stats.find(field1_); it != stats.end() && it->second)
    field1_last_ = it->second->Value;
  if (auto it = stats.find(field2_); it != stats.end() && it->second)
    field2_last_ = it->second->Value;
  double sum = field1_last_ + field2_last_;
  // Avoids dividing by zero before either field has a value, or when the two cancel out.
  double ratio = sum == 0 ? 0 : field1_last_ / sum;
  if (logger_.TraceOn())
    logger_.Trace("%s ratio=%v, field1=%v, field2=%v", name_, ratio, field1_last_, field2_last_);
  hist_->RecordValue(ratio);
  ptypes::StatMap out;
  out.emplace(ratio_stat_name_, std::make_shared<ptypes::Stat>(ptypes::Stat{ratio, {}}));
  return out;
}

RegistrySnapshotter::RegistrySnapshotter(const StatProcessorView& rt, std::string name,
                                         std::shared_ptr<metrics::R> registry)
    : logger_(rt.Logger()),
      name_(Sprintf("%s-registry-snapshotter", name)),
      registry_(std::move(registry)),
      attributes_(rt.GetAttributeProvider()) {}

std::shared_ptr<RegistrySnapshotter> NewRegistrySnapshotter(const StatProcessorView& rt, std::string name,
                                                            std::shared_ptr<metrics::R> registry) {
  return std::make_shared<RegistrySnapshotter>(rt, std::move(name), std::move(registry));
}

Result<void> RegistrySnapshotter::Start(const Context&) {
  running_ = true;
  return Ok();
}

Result<void> RegistrySnapshotter::Stop(const Context&) {
  running_ = false;
  return Ok();
}

fq::Health RegistrySnapshotter::Health() {
  return LifecycleHealth("registry_snapshotter", running_);
}

// Works whether or not Start was called, since running_ only feeds Health. A null registry or
// snapshot gives an empty map.
ptypes::StatMap RegistrySnapshotter::Process(const Context&, const ptypes::StatMap&) {
  ptypes::StatMap out;
  if (!registry_) return out;
  auto snapshot = registry_->Snapshot();
  if (!snapshot) return out;
  std::vector<std::string> keys;
  for (const auto& group : snapshot->Groups) {
    // The order matters: each test guards the dereference in the next. Only the first observation
    // of a group is used, and it must hold a float value; a value of 0 still counts as present.
    if (!group || group->Observations.empty() || !group->Observations.front() ||
        !group->Observations.front()->FloatValue || !group->Attributes)
      continue;
    const auto& attrs = *group->Attributes;
    std::string key = Sprintf("%s|%s", attrs.Source, attrs.Name);
    // Two groups with the same source and name share a key, and the later one wins.
    out.insert_or_assign(key, std::make_shared<ptypes::Stat>(
                                  ptypes::Stat{*group->Observations.front()->FloatValue, {}}));
    keys.push_back(key);
    // Tags are registered per source on each snapshot, and only for groups that passed the checks
    // above.
    if (attributes_)
      attributes_->RegisterCustomTags(attrs.Source,
                                      model::TagsData{attrs.CustomTags, attrs.TagsMetadata});
  }
  if (logger_.TraceOn())
    logger_.Trace("%s snapshotted registry %s and got following metrics: %v", name_,
                  registry_->Name(), keys);
  return out;
}

}  // namespace fq::workflow::statprocessors
