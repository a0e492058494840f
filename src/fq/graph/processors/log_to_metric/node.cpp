/*
 * Turns a configured node into a running log-to-metric processor and describes the node type to
 * the graph. LogToMetricNodeType registers CreateProcessor as the factory; that calls DefFromNode,
 * which checks and compiles the pattern, fills in defaults and copies the dimension groups, and
 * hands the definition to NewProcessor. Anomaly keys left out are resolved here against the run's
 * settings, while a group's zero interval or retention is passed on for the processor to fill. The
 * form and the listed defaults describe the same keys for display and take no part in building the
 * processor.
 */
#include "fq/graph/processors/log_to_metric/node.h"

#include "fq/base/format.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/runtime/env.h"

namespace fq::graph::processors::log_to_metric {
namespace {

// Falls back to the run's setting when a key is absent, not when it is zero or false: a configured
// AnomalyTolerance of 0 stays 0 here even if the agent-wide value is 0.5. The node and its
// dimension groups both go through this.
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
  // Refused before compiling, in the wording a compile error gets, so a caller sees one kind of
  // failure for an unusable pattern.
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
  // May be empty; Processor::BaseMetricName then uses the node's name.
  def.GeneratedMetricName = node.MetricName;
  def.Pattern = std::move(*pattern);
  // Zero and negative durations both count as not set, so the definition gets the default rather
  // than an interval that cannot advance.
  def.Interval =
      node.RuleCommons.Interval > Duration::zero() ? node.RuleCommons.Interval : kDefaultInterval;
  def.Retention = node.RuleCommons.Retention > Duration::zero() ? node.RuleCommons.Retention
                                                                : kDefaultRetention;
  def.AnomalySettings = Anomaly(node.AnomalySettings, agent);
  def.DimensionsAsAttributes = node.LogToMetric.DimensionsAsAttributes;
  def.EnabledStats = node.LogToMetric.EnabledStats;
  def.EnableReportingInPrometheus = node.EnableReportingInPrometheus;
  // The order is kept on purpose: when two rules name the same numeric dimension, the processor
  // takes the first.
  for (const auto& r : node.LogToMetric.ValueAdjustmentRules) {
    def.ValueAdjustmentRules.push_back({r.NumericDimension, r.Expression});
  }
  for (const auto& g : node.LogToMetric.DimensionGroups) {
    DimensionGroup group;
    group.Dimensions = g.Dimensions;
    group.NumericDimension = g.NumericDimension;
    // Copied as written, zero included. NewProcessor replaces a zero with the node's interval,
    // which it may have shortened by then, so filling in the node's value here would bypass that.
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
  // Zero or less picks the default here, although Processor::LimitApplies reads such a value as no
  // limit at all. Writing 0 in a node therefore does not ask for unlimited histograms.
  def.MaxHistogramsAllowed = node.HistogramLimit > 0 ? node.HistogramLimit : kDefaultHistogramLimit;
  def.HistogramEvictionInterval = kDefaultHistogramEvictionInterval;
  // Text that does not parse is ignored and the default stays, so a mistyped setting does not keep
  // the node from starting. Text that parses to zero does replace the default, and NewProcessor
  // then passes the reporters no eviction interval.
  if (!eviction_interval_text.empty()) {
    if (auto d = ParseDuration(eviction_interval_text)) def.HistogramEvictionInterval = *d;
  }
  return def;
}

// `runtime` must not be null, as its settings are read before NewProcessor gets to check it. Those
// settings are copied into the definition, so changing them later does not reach a processor
// already built. A definition error is returned unchanged because it names the node already; a
// construction error gets the name added.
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

namespace {

// The field names are configuration keys, so renaming one here without the configuration would
// leave the form describing a key nobody reads.
nodespec::Component LogToMetricForm() {
  namespace f = nodespec::forms;
  using f::Row;
  f::FormBuilder b("Log To Metric", "Turns matching lines into metrics.", false);
  b.WithDocLink("log_to_metric")
      .Field({.name = "pattern",
              .type = "text",
              .marks = f::kRequired,
              .placeholder = "(?i)error",
              .help = "Pattern of the lines to count; named groups become dimensions."});
  f::Rows(b, f::AnomalyRows())
      .Field({.name = "metric_name", .type = "text", .help = "Name of the reported metric."})
      .Field(f::kDimensionsAsAttributes)
      .Field(f::kReportInPrometheus)
      .Field(f::kEnabledStatsRow)
      .Field({.name = "value_adjustment_rules",
              .type = "[]ValueAdjustmentRule",
              .marks = f::kHidden,
              .help = "Expressions that adjust numeric dimensions before they are recorded.",
              .sub = {{.name = "numeric_dimension",
                       .type = "text",
                       .marks = f::kHidden,
                       .help = "Numeric dimension the rule adjusts."},
                      {.name = "expression",
                       .type = "text",
                       .marks = f::kHidden,
                       .help = "Expression of the adjusted value."}}})
      .Field(f::kGroupBy);
  // The rows of one group are gathered in a vector first, because the shared anomaly rows have to
  // go between the group's own rows. The finished list then becomes the `sub` of dimension_groups.
  std::vector<Row> group = {
      {.name = "dimensions", .type = "[]text", .help = "Dimensions of the group."},
      {.name = "numeric_dimension",
       .type = "text",
       .help = "Numeric dimension whose values are recorded."}};
  for (auto& r : f::AnomalyRows()) group.push_back(r);
  for (auto r : std::vector<Row>{
           {.name = "custom_suffix", .type = "text", .help = "Suffix of the group's metric names."},
           f::kDimensionsAsAttributes,
           f::kReportInPrometheus,
           f::kEnabledStatsRow,
           {.name = "value_adjustment_rule",
           .type = "text",
           .marks = f::kHidden,
           .help = "Expression that adjusts the numeric dimension."},
           {.name = "histogram_limit",
           .type = "int",
           .marks = f::kAdvanced,
           .help = "Most histograms the group keeps."}}) {
    group.push_back(r);
  }
  b.Field({.name = "dimension_groups",
           .type = "[]DimensionGroup",
           .marks = f::kAdvanced,
           .help = "Groups of dimensions reported as metrics of their own.",
           .sub = group});
  return b.Done();
}

}  // namespace

// Entries with `.value` use the constants DefFromNode applies, so the listed defaults follow a
// change of the constant. Entries with `.words` describe values worked out later from the node,
// such as the metric name. The anomaly defaults are listed twice, the second time under the prefix
// of the dimension groups' keys.
NodeType LogToMetricNodeType() {
  return MakeNodeType(std::string(kNodeType), Kind::kProcessor, KeepNode, CreateProcessor)
      .Listed({.subcategories = {"analytics", "optimizations"},
               .in = {"log"},
               .out = {"metric"},
               .release = "released"})
      .WithForm(LogToMetricForm)
      .Defaulted(AnomalyDefaults())
      .Defaulted(AnomalyDefaults("dimension_groups[]."))
      .Defaulted({{.key = "interval", .value = DurationValue(kDefaultInterval)},
                  {.key = "retention", .value = DurationValue(kDefaultRetention)},
                  {.key = "histogram_limit", .value = std::to_string(kDefaultHistogramLimit)},
                  {.key = "metric_name", .words = "the node's name"},
                  {.key = "enabled_stats",
                   .words = "the usual statistics: count, sum, averages and percentiles"},
                  {.key = "dimension_groups[].interval", .words = "the node's `interval`"},
                  {.key = "dimension_groups[].retention", .words = "the node's `retention`"}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateLogToMetricNode>)
      .Aggregating();
}

}  // namespace fq::graph::processors::log_to_metric
