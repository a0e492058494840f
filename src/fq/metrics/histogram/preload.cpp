/*
 * Seeds a new histogram's layer 1 with stored points of one layer 0 statistic.
 * FetchStatsFromBackend drives the path: StatToFetch picks the statistic, FetchPreviousDatapoints
 * reads and checks its history, and the points are added one by one before the confidence period
 * is recomputed from their age. A failed, unreadable or empty history ends as an empty list and a
 * warning, so no error reaches the caller.
 */
#include "fq/metrics/histogram/preload.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "fq/base/context.h"
#include "fq/base/format.h"
#include "fq/metrics/names.h"

namespace fq::metrics::histogram {
namespace {

using namespace std::chrono_literals;

constexpr Duration kFetchTimeout = 5s;

bool Enabled(const LayerDef& def, const StatType& stat) {
  return std::find(def.EnabledStats.begin(), def.EnabledStats.end(), stat) !=
         def.EnabledStats.end();
}

// Picks the layer 0 statistic whose history matches what layer 1 rolls up: its rollup function
// decides, and the statistic must be enabled on layer 0. Reads defs[0] and defs[1], so the caller
// must have checked the size first.
std::optional<StatType> StatToFetch(const std::vector<LayerDef>& defs) {
  const LayerDef& lower = defs[0];
  switch (defs[1].RollupFn) {
    case AggregateFn::kAvg:
      if (Enabled(lower, kAvg)) return kAvg;
      return std::nullopt;
    case AggregateFn::kSum:
      if (Enabled(lower, kSum)) return kSum;
      // A sum rollup falls back to the count when layer 0 has no sum enabled; with both enabled
      // the sum wins.
      if (Enabled(lower, kCount)) return kCount;
      return std::nullopt;
    case AggregateFn::kMax:
      if (Enabled(lower, kMax)) return kMax;
      return std::nullopt;
  }
  return std::nullopt;
}

// A history that cannot be read whole is not loaded at all.
Result<void> CheckPoints(const std::vector<model::DataPoint>& points) {
  for (size_t i = 0; i < points.size(); ++i) {
    // NaN and both infinities fail here, and one such point rejects the whole series. The position
    // in the message counts from 1.
    if (!std::isfinite(points[i].Val)) {
      return Errorf("datapoint %d of %s has the value %v", i + 1, points[i].Name, points[i].Val);
    }
  }
  return Ok();
}

std::vector<model::DataPoint> FetchPreviousDatapoints(const HistogramRuntime& runtime,
                                                      const PreloadTarget& target,
                                                      const std::string& metric_name,
                                                      const LayerDef& layer1) {
  auto& logger = *runtime.Logger();
  const Metric metric = MetricFromPipedFormat(metric_name);
  auto client = runtime.FQClient();
  // Starting out as an error sends a missing client down the same warning path as a failed fetch.
  Result<std::vector<model::DataPoint>> points = Errorf("no backend API client");
  if (client) {
    auto [ctx, cancel] = WithTimeout(Background(runtime.GetClock()), kFetchTimeout);
    points = client->GetMetrics(ctx, target.tag, target.logical_source, metric.VisibleName,
                                layer1.Retention, layer1.Resolution);
    cancel();
  }
  if (points) {
    // Turning the result into an error lets a rejected history share the warning below with a
    // failed fetch.
    if (auto checked = CheckPoints(*points); !checked) points = std::unexpected(checked.error());
  }
  if (!points) {
    logger.Warn(
        "Failed to get previous datapoints for tag: %q, logical source: %q and metric %q. "
        "Histogram will not be initialized with past data and instead start from scratch, err: "
        "%v",
        target.tag, target.logical_source, metric_name, points.error());
    return {};
  }
  if (points->empty()) {
    logger.Warn(
        "No history found for tag: %q, logical source: %q and metric %v. Histogram will not be "
        "initialized with past data and instead start from scratch",
        target.tag, target.logical_source, metric.String());
    return {};
  }
  return std::move(*points);
}

}  // namespace

// With a period of 60 minutes and an oldest point 45 minutes old, 15 minutes remain; at 90 minutes
// old the result is zero, not negative.
std::optional<Duration> CalculateConfidencePeriod(Duration period,
                                                  const std::vector<model::DataPoint>& points,
                                                  WallTime now) {
  if (points.empty()) return std::nullopt;
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t oldest = points.front().Nanosec;
  // Looks at every point for the minimum, so the history need not be sorted.
  for (const auto& p : points) oldest = std::min(oldest, p.Nanosec);
  oldest = std::min(oldest, now_ns);
  const Duration remaining = period - Duration(now_ns - oldest);
  return remaining < Duration::zero() ? Duration::zero() : remaining;
}

void FetchStatsFromBackend(const HistogramRuntime& runtime, const PreloadTarget& target,
                           const std::vector<LayerDef>& defs, HistogramLayer& layer1) {
  auto& logger = *runtime.Logger();
  // Guards the indexing of defs[0] and defs[1] further down.
  if (defs.size() != 2) {
    logger.Debug(
        "Layer definitions count must be 2, found %d for tag: %q, logical source: %q and metric "
        "prefix %q, skipping fetching stats from backend",
        defs.size(), target.tag, target.logical_source, target.name);
    return;
  }
  auto stat = StatToFetch(defs);
  if (!stat) return;
  const std::string metric_name = Sprintf("%s.%s", target.name, stat->str());
  auto points = FetchPreviousDatapoints(runtime, target, metric_name, defs[1]);
  logger.Debug(
      "Initializing histogram datapoint reload for histogram %q, length of datapoints is %d",
      target.display_name, points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    logger.Trace("Datapoint no. %d | Value: %.2f, TS: %d, Metric Name: %s", i + 1, p.Val, p.Nanosec,
                 p.Name);
    // Each point keeps its own stored time instead of the time of loading, so it takes its
    // historical place in the layer.
    layer1.Add(p.Val, true, p.Nanosec, nullptr, nullptr);
  }
  // Without points this yields nothing and the layer keeps the confidence period it was defined
  // with.
  auto remaining =
      CalculateConfidencePeriod(layer1.Def().ConfidencePeriod, points, runtime.GetClock().Now());
  if (remaining) {
    logger.Debug("Setting confidence period to %s for histogram %q", FormatDuration(*remaining),
                 target.display_name);
    layer1.SetConfidencePeriod(*remaining);
  }
}

}  // namespace fq::metrics::histogram
