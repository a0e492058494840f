// What the layered histogram and its layers meet through: the layer definition callers write,
// the Histogram callers hold, the runtime view the histogram needs, the layer contract and the
// stat collector layers report to.
//
//   auto h = NewHistogram(runtime, "svc|errors", {
//       {.EnabledStats = {kCount}},
//       {.StatNamePrefix = "1h", .Resolution = 1min, .RollupFn = AggregateFn::kSum,
//        .Retention = 1h, .EnabledStats = {kAvg, kAnomaly1}}}, collector);
//   if (!h) log error;            // OrNoOp(std::move(h)) gives a histogram that ignores all
//   (*h)->Start(ctx);  (*h)->RecordValue(1);  ...  (*h)->Stop(deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/duration.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/names.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/logger.h"

// The DDSketch protobuf message of proto/ddsketch.proto; here it is only passed on.
class DDSketch;

namespace fq::metrics::percentile {
// The percentile sketch a layer may keep and pass upward.
class Client;
}  // namespace fq::metrics::percentile

namespace fq::metrics::histogram {

// Which statistic of the layer below becomes an upper layer's value. Any other value makes
// the roll-up into that layer log a warning and add nothing.
enum class AggregateFn : int { kAvg = 0, kSum = 1, kMax = 2 };

using Stats = std::map<StatType, double>;

struct LayerDef {
  // Optional prefix of the layer's statistic names ("10s", "30m").
  std::string StatNamePrefix{};
  // 0 for layer 0, which takes raw values.
  Duration Resolution{0};
  AggregateFn RollupFn = AggregateFn::kAvg;
  bool SkipRollupWhenNoData = false;
  bool OnlyReportNonZero = false;
  Duration Retention{0};
  // Reported in this order.
  std::vector<StatType> EnabledStats{};
  // Carried for the callers' collectors; the histogram does not read it.
  bool SendStatsToFQBackend = false;
  // Floor of the anomaly spread as a fraction of the centre; 0 or less: no floor.
  double AnomalyTolerance = 0;
  // After the layer's creation, anomaly scores are 0 for this long.
  Duration ConfidencePeriod{0};
  // Multiplier of the anomaly scores; 0 or less: 10.
  double AnomalyCoefficient = 0;
};

struct KeyVal {
  std::string Key;
  std::string Val;
  friend bool operator==(const KeyVal&, const KeyVal&) = default;
};

// The custom attribute whose value renames the reported metric instead of labelling it.
inline constexpr std::string_view kMetricNameOverrideKey = "##metric-name-override##";

struct Item {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;  // Unix nanoseconds
};

struct Stat {
  double Value = 0;
  std::vector<KeyVal> Attrs;
};

// Where layers report; layers call only EnqueueAll.
class StatCollector {
 public:
  virtual ~StatCollector() = default;
  virtual void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) = 0;
  virtual void EnqueueAll(const std::map<std::string, double>& stats,
                          const std::vector<KeyVal>& attrs) = 0;
  // What was reported since the last Peek; absent when the collector keeps nothing.
  virtual std::optional<std::map<std::string, std::shared_ptr<Stat>>> Peek() = 0;
  // A collector that can tell when it holds something for Peek again calls `ready` each time
  // it comes to hold something after holding nothing (at once when it holds something
  // already), and returns true; a reader of many collectors then peeks only at those that
  // called. The default cannot tell: false, and `ready` is never called.
  virtual bool TellWhenReady(std::function<void()> ready) {
    (void)ready;
    return false;
  }
};

class NoOpStatCollector final : public StatCollector {
 public:
  void Enqueue(const Item&, const std::vector<KeyVal>&) override {}
  void EnqueueAll(const std::map<std::string, double>&, const std::vector<KeyVal>&) override {}
  std::optional<std::map<std::string, std::shared_ptr<Stat>>> Peek() override {
    return std::nullopt;
  }
};

// What callers hold. Start and Stop follow the component lifecycle: both idempotent, Stop
// waits for the interval task until the deadline.
class Histogram : public Component {
 public:
  // Aggregator mode: merges one processor's statistics and sketch into layer 0 (logged and
  // dropped when layer 0 is not a merger layer).
  virtual void AddBatch(const std::map<std::string, float>& stats,
                        std::shared_ptr<const DDSketch> sketch) = 0;
  // Queues one raw value; waits while the queue is full. Dropped (and counted) when the
  // histogram is not running.
  virtual void RecordValue(double value) = 0;
  // Records the values as RecordValue would one by one, for a caller that gathered them (the
  // lines of a batch).
  virtual void RecordValues(std::span<const double> values) {
    for (double v : values) RecordValue(v);
  }
  // As RecordValues, for a caller that may wait for a roll-up in progress (a new group's first
  // value): nothing is queued, so a histogram that takes no other value never makes its queue.
  virtual void RecordValuesWaiting(std::span<const double> values) { RecordValues(values); }
  // Runs the roll-up pass now on the caller's task; `force` ignores whether pairs are due.
  virtual void Rollup(bool force) = 0;
};

// Ignores everything: what a caller holds when its histogram could not be made.
class NoOpHistogram final : public Histogram {
 public:
  std::string Name() const override { return "NoOpHistogram"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  void AddBatch(const std::map<std::string, float>&, std::shared_ptr<const DDSketch>) override {}
  void RecordValue(double) override {}
  void Rollup(bool) override {}
};

// What the histogram needs of the agent. The tag comes from GaugeRuntime.
class HistogramRuntime : public GaugeRuntime {
 public:
  // The backend API client, for the history preload.
  virtual std::shared_ptr<model::AdminClient> FQClient() const = 0;
  // Chooses the tick and the layer kinds; "" reads as standalone.
  virtual model::AgentMode GetAgentMode() const = 0;
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  // A configuration test rolls every pair up once more when the histogram stops.
  virtual bool GetRunningConfigTest() const = 0;
  virtual std::shared_ptr<runtime::Logger> Logger() const = 0;
  // Every time the histogram and its layers read.
  virtual Clock& GetClock() const = 0;
  // What the remote layers of a processor's histogram send through: the first service version
  // for workflow histograms, the second for those with a reporter and group. No-op clients
  // unless the agent sets them.
  virtual std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const;
  virtual std::shared_ptr<rpc::v2::Aggregator> AggregatorClientV2() const;
};

// The contract between the histogram and each of its layers.
class HistogramLayer {
 public:
  virtual ~HistogramLayer() = default;
  // A raw value comes with skip_anomalies true and nothing else; a rolled-up value with
  // skip_anomalies false, the lower layer's cached statistics and its sketch.
  virtual void Add(double value, bool skip_anomalies, std::optional<int64_t> timestamp_ns,
                   const Stats* lower_stats, const percentile::Client* lower_sketch) = 0;
  // Raw values in one call (what Add does with skip_anomalies true for each, in order): the
  // interval task hands over what it drained from the queue. `at_ns` is empty (the values are
  // stamped now) or holds the Unix nanoseconds at which each value was recorded.
  virtual void AddRaw(std::span<const double> values, std::span<const int64_t> at_ns) {
    for (size_t i = 0; i < values.size(); ++i) {
      Add(values[i], true, at_ns.empty() ? std::nullopt : std::optional<int64_t>(at_ns[i]), nullptr,
          nullptr);
    }
  }
  virtual int64_t ByteSize() const = 0;
  virtual void CacheStats() = 0;
  // The cache itself: read it between Lock and Unlock.
  virtual const Stats& CachedStats() const = 0;
  virtual LayerDef Def() const = 0;
  virtual int Idx() const = 0;
  virtual WallTime LastRollupTime() const = 0;
  virtual void Lock() = 0;
  virtual std::string Name() const = 0;
  virtual const percentile::Client* PercentileSketch() const = 0;
  virtual void ReportStats() = 0;
  virtual const std::set<StatType>& RequiredOtherStats() const = 0;
  virtual const std::vector<StatType>& RequiredQuantiles() const = 0;
  virtual void Retire() = 0;
  virtual void SetConfidencePeriod(Duration d) = 0;
  virtual void SetLastRollupTime(WallTime t) = 0;
  virtual void SetRollupSkipped(bool skipped) = 0;
  virtual bool ShouldReport() const = 0;
  virtual bool SingleIntervalOptimized() const = 0;
  // Started with its histogram, on the histogram's context; a layer that cannot start fails
  // the histogram's start.
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual std::string StatName(const StatType& stat) const = 0;
  // Stopped with its histogram, within the deadline the histogram's Stop was given.
  virtual Result<void> Stop(const Context& deadline) = 0;
  virtual void Unlock() = 0;
};

}  // namespace fq::metrics::histogram
