// Filling a new histogram's layer 1 with the history the backend stored for its statistic, so
// that anomaly scoring need not wait for the layer's own window to fill.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/model/records.h"

namespace fq::metrics::histogram {

struct PreloadTarget {
  std::string name;          // the histogram's name: the metric prefix
  std::string display_name;  // "<owner>|<name>" or the name
  std::string tag;
  std::string logical_source;
};

// Loads every point into `layer1` or, when the history cannot be fetched or read, none (with a
// warning). Shortens layer 1's confidence period by the age of the oldest point.
void FetchStatsFromBackend(const HistogramRuntime& runtime, const PreloadTarget& target,
                           const std::vector<LayerDef>& defs, HistogramLayer& layer1);

// What is left of `period` after the oldest point's age (a point from the future counts as
// now); nothing without points.
std::optional<Duration> CalculateConfidencePeriod(Duration period,
                                                  const std::vector<model::DataPoint>& points,
                                                  WallTime now);

}  // namespace fq::metrics::histogram
