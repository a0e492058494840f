#include "fq/graph/processors/log_to_metric/node.h"

#include "fq/base/format.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/runtime/env.h"

namespace fq::graph::processors::log_to_metric {
namespace {

AnomalySettings Anomaly(const config::v3::AnomalySettings& a, const model::RunSettings& agent) {
  return AnomalySettings{
      .AnomalyConfidencePeriod = a.AnomalyConfidencePeriod.value_or(agent.AnomalyConfidencePeriod),
      .AnomalyTolerance = a.AnomalyTolerance.value_or(agent.AnomalyTolerance),
      .SkipEmptyIntervals = a.SkipEmptyIntervals.value_or(agent.SkipEmptyIntervals),
      .OnlyReportNonZero = a.OnlyReportNonZero.value_or(agent.OnlyReportNonZero),
      .AnomalyCoefficient = a.AnomalyCoefficient.value_or(agent.AnomalyCoefficient),
  };
}

}  // namespace

Result<OccurrenceProcessorDef> DefFromNode(const config::v3::Node& node,
                                           const model::RunSettings& agent,
                                           std::string_view eviction_interval_text) {
  if (node.Pattern.empty()) {
    return Errorf("failed to compile pattern: %s for processor: %s, err: %v", node.Pattern,
                  node.Name, "pattern is required");
  }
  auto pattern = text::patterns::NewPatternManager(node.Pattern);
  if (!pattern) {
    return Errorf("failed to compile pattern: %s for processor: %s, err: %v", node.Pattern,
                  node.Name, pattern.error());
  }
  OccurrenceProcessorDef def;
  def.GeneratedMetricName = node.MetricName;
  def.Pattern = std::move(*pattern);
  def.Interval =
      node.RuleCommons.Interval > Duration::zero() ? node.RuleCommons.Interval : kDefaultInterval;
  def.Retention = node.RuleCommons.Retention > Duration::zero() ? node.RuleCommons.Retention
                                                                : kDefaultRetention;
  def.AnomalySettings = Anomaly(node.AnomalySettings, agent);
  def.DimensionsAsAttributes = node.LogToMetric.DimensionsAsAttributes;
  def.EnabledStats = node.LogToMetric.EnabledStats;
  def.EnableReportingInPrometheus = node.EnableReportingInPrometheus;
  for (const auto& r : node.LogToMetric.ValueAdjustmentRules) {
    def.ValueAdjustmentRules.push_back({r.NumericDimension, r.Expression});
  }
  for (const auto& g : node.LogToMetric.DimensionGroups) {
    DimensionGroup group;
    group.Dimensions = g.Dimensions;
    group.NumericDimension = g.NumericDimension;
    group.Interval = g.RuleCommons.Interval;
    group.Retention = g.RuleCommons.Retention;
    group.AnomalySettings = Anomaly(g.AnomalySettings, agent);
    group.CustomSuffix = g.CustomSuffix;
    group.DimensionsAsAttributes = g.DimensionsAsAttributes;
    group.EnableReportingInPrometheus = g.EnableReportingInPrometheus;
    group.EnabledStats = g.EnabledStats;
    group.ValueAdjustmentRule = g.ValueAdjustmentRule;
    def.DimensionGroups.push_back(std::move(group));
  }
  def.GroupBy = node.GroupBy;
  def.MaxHistogramsAllowed = node.HistogramLimit > 0 ? node.HistogramLimit : kDefaultHistogramLimit;
  def.HistogramEvictionInterval = kDefaultHistogramEvictionInterval;
  if (!eviction_interval_text.empty()) {
    if (auto d = ParseDuration(eviction_interval_text)) def.HistogramEvictionInterval = *d;
  }
  return def;
}

Result<std::shared_ptr<Processor>> CreateProcessor(
    const std::shared_ptr<reporters::RunReporterRuntime>& runtime, const config::v3::Node& node) {
  auto def =
      DefFromNode(node, runtime->Settings(), runtime::env::Get("FQ_HISTOGRAM_EVICTION_INTERVAL"));
  if (!def) return std::unexpected(def.error());
  auto p = NewProcessor(runtime, node.Name, std::move(*def));
  if (!p) {
    return Errorf("failed to create log-to-metric processor for: %s, err: %v", node.Name,
                  p.error());
  }
  return p;
}

NodeType LogToMetricNodeType() {
  return MakeNodeType(std::string(kNodeType), Kind::kProcessor, KeepNode, CreateProcessor);
}

}  // namespace fq::graph::processors::log_to_metric
