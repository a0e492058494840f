// The local histogram layer: keeps the values of its window (or, for a layer 0 that needs
// neither quantiles nor a standard deviation, four running numbers), computes its statistics,
// scores each rolled-up value for anomaly against what it held before, and reports its enabled
// statistics to the collector and, when asked, to the Prometheus exposition.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/metrics/histogram/contracts.h"

namespace fq::metrics::histogram {

struct LayerParams {
  int idx = 0;
  // The histogram's name (without owner): the first part of every statistic name.
  std::string stat_name_prefix;
  std::string owner;
  // The source whose custom tags become Prometheus labels; may be empty.
  std::string src_id;
  LayerDef def;
  std::shared_ptr<StatCollector> collector;
  std::vector<KeyVal> custom_attrs;
  bool reports = true;
  bool reports_in_prometheus = false;
  bool keeps_sketch = false;
};

// Reads the runtime's logger, clock, attribute provider and event manager, which must outlive
// the layer. Fails only when asked for a sketch this build cannot keep.
Result<std::shared_ptr<HistogramLayer>> NewLayer(const HistogramRuntime& runtime,
                                                 LayerParams params);

// The layer name: "layer-<idx> <resolution>:<retention> [<owner>|]<prefix>".
std::string LayerName(int idx, const LayerDef& def, std::string_view owner,
                      std::string_view prefix);

// Scores each value (zeros left out when `skip_zeros`) against the values before it: one map
// per kept value, holding for each of `stats` what the scratch layer cached (0 when absent).
Result<std::vector<Stats>> CalculateForAll(const HistogramRuntime& runtime,
                                           const std::vector<StatType>& stats,
                                           const std::vector<double>& values, bool skip_zeros,
                                           double tolerance, double coefficient);

}  // namespace fq::metrics::histogram
