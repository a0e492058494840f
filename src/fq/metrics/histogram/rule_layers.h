// The two layers of a rule metric: layer 0 takes the raw values of one interval, layer 1 one
// rolled-up value per interval, kept for the retention to score anomalies. The workflow's rule
// generators and the graph's log-to-metric processor build their histograms from these.
//
//   auto split = SplitRuleStats(rule.enabled_stats, {"count"}, {"anomaly1"});
//   auto defs = RuleLayerDefs({.layer0 = split.layer0, .layer1 = split.layer1,
//                              .interval = 1min, .retention = 3h,
//                              .rollup = AggregateFn::kSum});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fq/metrics/histogram/contracts.h"

namespace fq::metrics::histogram {

// The statistics a layer 1 computes; every other one belongs to layer 0.
bool IsSecondLayerStat(std::string_view stat);

struct RuleStats {
  std::vector<std::string> layer0;
  std::vector<std::string> layer1;
};

// Splits the enabled statistics by layer, in their order and without validating them. Only an
// empty list takes the defaults: anomaly statistics alone leave layer 0 empty.
RuleStats SplitRuleStats(const std::vector<std::string>& enabled,
                         const std::vector<std::string>& default_layer0,
                         const std::vector<std::string>& default_layer1);

struct RuleLayerSettings {
  std::vector<std::string> layer0;
  std::vector<std::string> layer1;
  Duration interval{0};
  Duration retention{0};
  AggregateFn rollup = AggregateFn::kSum;
  bool skip_empty_intervals = false;
  bool only_report_non_zero = false;
  double anomaly_tolerance = 0;
  Duration confidence_period{0};
  double anomaly_coefficient = 0;
};

// Layer 0 keeps the interval plus 2 s of raw values; layer 1 ticks at the interval.
std::vector<LayerDef> RuleLayerDefs(const RuleLayerSettings& s);

}  // namespace fq::metrics::histogram
