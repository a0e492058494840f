// The workflow's stat processors besides the threshold checker:
//   - AnomalyCalculator follows every metric whose key ends with a "<metric>.<stat>" suffix with
//     a two-layer histogram that scores anomalies, and registers its rule threshold with the
//     workflow's checker on each histogram's first value;
//   - the ratio calculator turns two counts into the first one's share and records it;
//   - the registry snapshotter turns a metric registry's counters and gauges into statistics.
//
//   auto a = NewAnomalyCalculator(rt, "wf-anomaly", "", "", 60s, 3h, "errors.count", dispatch,
//                                 {WithThreshold(tc, threshold), WithAnomalySettings(s)});
//   a->Start(ctx);  a->Process(ctx, peeked);  ...  a->Stop(deadline);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/expiring_cache.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/registry.h"
#include "fq/model/pipeline_def.h"
#include "fq/workflow/ptypes/contracts.h"
#include "fq/workflow/statprocessors/runtime.h"

namespace fq::workflow::statprocessors {

class AnomalyCalculator;
using AnomalyOption = std::function<void(AnomalyCalculator&)>;

// Registers `threshold` with `tc` for every new histogram.
AnomalyOption WithThreshold(std::shared_ptr<ptypes::ThresholdChecker> tc,
                            model::RuleThreshold threshold);
AnomalyOption WithAnomalySettings(model::AnomalySettings settings);

class AnomalyCalculator final : public ptypes::StatProcessor {
 public:
  using HistCache = cache::ExpiringCache<std::string, std::shared_ptr<metrics::histogram::Histogram>>;

  // Use NewAnomalyCalculator.
  AnomalyCalculator(const StatProcessorView& rt, std::string name, Duration interval, Duration retention,
                    std::string metric_name,
                    std::shared_ptr<metrics::histogram::StatCollector> collector);
  ~AnomalyCalculator() override;

  // "<name>-anomaly-calculator"
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Stops every histogram it still holds.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  // Records every statistic whose key ends with the metric name; returns nothing (the
  // histograms report to the collector).
  ptypes::StatMap Process(const Context& ctx, const ptypes::StatMap& stats) override;

  // The histograms alive now, for tests and health.
  size_t Histograms() const;
  metrics::histogram::AggregateFn RollupFn() const { return rollup_; }

 private:
  friend AnomalyOption WithThreshold(std::shared_ptr<ptypes::ThresholdChecker>,
                                     model::RuleThreshold);
  friend AnomalyOption WithAnomalySettings(model::AnomalySettings);
  friend Result<std::shared_ptr<AnomalyCalculator>> NewAnomalyCalculator(
      const StatProcessorView&, std::string, std::string, std::string, Duration, Duration, std::string,
      std::shared_ptr<metrics::histogram::StatCollector>, std::vector<AnomalyOption>);

  void Record(const std::string& key, double value);
  void Evicted(const std::string& key,
               const std::shared_ptr<metrics::histogram::Histogram>& histogram);

  const StatProcessorView& rt_;
  runtime::Logger& logger_;
  std::string name_;
  std::atomic<int32_t> running_{0};
  Duration interval_;
  Duration retention_;
  std::string metric_name_;
  std::shared_ptr<metrics::histogram::StatCollector> collector_;
  metrics::histogram::AggregateFn rollup_ = metrics::histogram::AggregateFn::kAvg;
  std::vector<metrics::StatType> layer0_stats_;
  std::shared_ptr<ptypes::ThresholdChecker> tc_;
  model::RuleThreshold threshold_;
  model::AnomalySettings settings_;
  // Guards the cache's contents and the histograms' creation, recording and eviction.
  mutable std::mutex mu_;
  std::unique_ptr<HistCache> cache_;
  // Start's context: a metric's histogram, made at its first value, starts with it.
  Context run_ctx_;
  // What an evicted histogram stops within: none while the calculator runs, then the deadline
  // its Stop was given (its Stop evicts the rest).
  Context evict_deadline_;
};

Result<std::shared_ptr<AnomalyCalculator>> NewAnomalyCalculator(
    const StatProcessorView& rt, std::string name, std::string tag, std::string logical_source,
    Duration interval, Duration retention, std::string metric_name,
    std::shared_ptr<metrics::histogram::StatCollector> collector,
    std::vector<AnomalyOption> options = {});

// The layers of a ratio histogram: the interval's maximum, then anomaly scores over `retention`.
std::vector<metrics::histogram::LayerDef> RatioLayers(Duration interval, Duration retention);
Result<std::shared_ptr<metrics::histogram::Histogram>> BuildRatioHistogram(
    const StatProcessorView& rt, Duration interval, Duration retention, const std::string& histogram_name,
    std::shared_ptr<metrics::histogram::StatCollector> collector, const std::string& tag,
    const std::string& logical_source);

class RatioCalculator final : public ptypes::StatProcessor {
 public:
  RatioCalculator(const StatProcessorView& rt, std::string name, std::string field1, std::string field2,
                  std::string histogram_name,
                  std::shared_ptr<metrics::histogram::Histogram> histogram);

  // "<name>-ratio-calculator"
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  // {"<histogram>.ratio": field1 / (field1 + field2)}, each count the last one seen; 0 while
  // both are 0.
  ptypes::StatMap Process(const Context& ctx, const ptypes::StatMap& stats) override;

 private:
  runtime::Logger& logger_;
  std::string name_;
  std::string field1_, field2_;
  double field1_last_ = 0, field2_last_ = 0;
  std::string ratio_stat_name_;
  std::shared_ptr<metrics::histogram::Histogram> hist_;
  std::atomic<bool> running_{false};
};

// A calculator whose histogram could not be built still returns ratios (and logs why).
std::shared_ptr<RatioCalculator> NewRatioCalculator(
    const StatProcessorView& rt, std::string name, std::string tag, std::string logical_source,
    std::string field1, std::string field2, std::string histogram_name, Duration interval,
    Duration retention, std::shared_ptr<metrics::histogram::StatCollector> collector);

class RegistrySnapshotter final : public ptypes::StatProcessor {
 public:
  RegistrySnapshotter(const StatProcessorView& rt, std::string name, std::shared_ptr<metrics::R> registry);

  // "<name>-registry-snapshotter"
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  // Ignores its input: "<source>|<name>" of every registry group with a numeric first value,
  // whose custom tags are registered with the attribute provider.
  ptypes::StatMap Process(const Context& ctx, const ptypes::StatMap& stats) override;

 private:
  runtime::Logger& logger_;
  std::string name_;
  std::shared_ptr<metrics::R> registry_;
  std::shared_ptr<model::AttributeProvider> attributes_;
  std::atomic<bool> running_{false};
};

std::shared_ptr<RegistrySnapshotter> NewRegistrySnapshotter(const StatProcessorView& rt, std::string name,
                                                            std::shared_ptr<metrics::R> registry);

}  // namespace fq::workflow::statprocessors
