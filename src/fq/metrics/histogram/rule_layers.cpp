/*
 * Turns a rule's settings into the pair of layer definitions a histogram is built from.
 * SplitRuleStats first sorts statistic names by layer, and RuleLayerDefs then converts those names
 * and copies the settings across.
 */
#include "fq/metrics/histogram/rule_layers.h"

namespace fq::metrics::histogram {
namespace {

std::vector<StatType> ToStats(const std::vector<std::string>& names) {
  std::vector<StatType> out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(n);
  return out;
}

}  // namespace

bool IsSecondLayerStat(std::string_view stat) {
  return stat == "anomaly1" || stat == "anomaly2" || stat == "anomalymin";
}

RuleStats SplitRuleStats(const std::vector<std::string>& enabled,
                         const std::vector<std::string>& default_layer0,
                         const std::vector<std::string>& default_layer1) {
  if (enabled.empty()) return {default_layer0, default_layer1};
  RuleStats out;
  // {"count", "anomaly1"} gives layer 0 "count" and layer 1 "anomaly1".
  for (const auto& s : enabled) (IsSecondLayerStat(s) ? out.layer1 : out.layer0).push_back(s);
  return out;
}

std::vector<LayerDef> RuleLayerDefs(const RuleLayerSettings& s) {
  LayerDef l0;
  l0.Resolution = Duration::zero();
  l0.RollupFn = AggregateFn::kAvg;
  l0.OnlyReportNonZero = s.only_report_non_zero;
  // An interval of 60 s keeps raw values for 62 s.
  l0.Retention = s.interval + std::chrono::seconds(2);
  l0.EnabledStats = ToStats(s.layer0);
  LayerDef l1;
  l1.Resolution = s.interval;
  // The rule's rollup belongs to layer 1; layer 0 has a fixed average.
  l1.RollupFn = s.rollup;
  l1.SkipRollupWhenNoData = s.skip_empty_intervals;
  l1.OnlyReportNonZero = s.only_report_non_zero;
  l1.Retention = s.retention;
  l1.EnabledStats = ToStats(s.layer1);
  l1.AnomalyTolerance = s.anomaly_tolerance;
  l1.ConfidencePeriod = s.confidence_period;
  l1.AnomalyCoefficient = s.anomaly_coefficient;
  // Order matters: the position is the layer's index.
  return {l0, l1};
}

}  // namespace fq::metrics::histogram
