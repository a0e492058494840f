// The histogram's layers. The local layer keeps the values of its window (or, for a layer 0
// that needs neither quantiles nor a standard deviation, four running numbers), computes its
// statistics, scores each rolled-up value for anomaly against what it held before, and reports
// its enabled statistics to the collector and, when asked, to the Prometheus exposition; in
// processor mode layer 0 also keeps a sketch of each interval's values. The merger layer is layer
// 0 of an aggregator's histogram and merges what processors send; the remote layers are the
// upper layers of a processor's histogram and send layer 0's statistics and sketch to the
// aggregator.
#pragma once

#include <map>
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

// Layer 0 of an aggregator's histogram: takes the statistics and sketches processors send.
class RemoteStatsSink {
 public:
  virtual ~RemoteStatsSink() = default;
  // Merges one processor's batch into the current interval; a sketch that cannot be merged is
  // logged and the statistics stay.
  virtual void AddRemoteStats(const std::map<std::string, float>& stats,
                              const DDSketch* sketch) = 0;
};

// "count" and "sum" add up, "max" and "min" keep the extreme (starting from the first value),
// "avg" follows as sum / count; false (nothing merged) for any other statistic.
bool MergeStat(std::map<std::string, double>& into, const std::string& name, double value);

// Fails for enabled statistics it cannot merge ("stddev", anomaly scores) and when a needed
// sketch cannot be made. The layer is a RemoteStatsSink.
Result<std::shared_ptr<HistogramLayer>> NewMergerLayer(const HistogramRuntime& runtime,
                                                       LayerParams params);

struct RemoteLayerParams {
  int idx = 1;
  LayerDef def{};
  // The histogram's name.
  std::string stat_name_prefix{};
  // Both set: the second service version; otherwise the first.
  std::string reporter{};
  std::string group{};
  // The first version's statistics-histogram information; absent when the key is empty.
  std::string stat_agg_key{};
  std::vector<std::string> stat_agg_dimension_values{};
};

// Sends one request per roll-up into it through an asynchronous retry queue named
// "async_sender." + the histogram's name; requests older than the layer's resolution are
// dropped. Made stopped.
Result<std::shared_ptr<HistogramLayer>> NewRemoteLayer(const HistogramRuntime& runtime,
                                                       RemoteLayerParams params);

// The layer name: "layer-<idx> <resolution>:<retention> [<owner>|]<prefix>".
std::string LayerName(int idx, const LayerDef& def, std::string_view owner,
                      std::string_view prefix);

// A statistic's name in a layer's reports: "<prefix>[_<def.StatNamePrefix>].<stat>", `prefix`
// being the histogram's name.
std::string LayerStatName(std::string_view prefix, const LayerDef& def, const StatType& stat);

// Scores each value (zeros left out when `skip_zeros`) against the values before it: one map
// per kept value, holding for each of `stats` what the scratch layer cached (0 when absent).
Result<std::vector<Stats>> CalculateForAll(const HistogramRuntime& runtime,
                                           const std::vector<StatType>& stats,
                                           const std::vector<double>& values, bool skip_zeros,
                                           double tolerance, double coefficient);

}  // namespace fq::metrics::histogram
