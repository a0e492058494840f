// Pipeline definitions of the workflow generation: one workflow's rules and filters on one
// source, the rule kinds with their thresholds, the configuration's thresholds and notifier
// settings, and the settings records the pipeline engine builds per processor kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/value.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/filter_def.h"
#include "fq/base/regex.h"
#include "fq/model/source_def.h"
#include "fq/model/log.h"
#include "fq/model/observation.h"

namespace fq::model {

using WorkflowTriggerCondition = std::string;
inline constexpr std::string_view kTriggerOnDemand = "on_demand";
inline constexpr std::string_view kTriggerSourceVersionChange = "source_version_change";

struct WorkflowConditionDef {
  std::string Name;
  WorkflowTriggerCondition Type;
  const std::string& GetName() const { return Name; }
  const WorkflowTriggerCondition& GetType() const { return Type; }
};
const codec::Record<WorkflowConditionDef>& DescribeRecord(const WorkflowConditionDef*);

// Alert limits of a rule; an absent limit was not configured.
struct RuleThreshold {
  std::optional<double> AnomalyScoreLimit;
  std::optional<double> MaxDuration;
  std::optional<double> IntervalUpperLimit;
  std::optional<double> IntervalLowerLimit;
  std::optional<double> AbsoluteUpperLimit;
  std::optional<double> AbsoluteLowerLimit;
  int64_t Consecutive = 0;

  // Absent limits print as -1.00; the absolute limits are not printed.
  std::string String() const;
};

struct AnomalySettings {
  Duration AnomalyConfidencePeriod{0};
  double AnomalyTolerance = 0;
  bool SkipEmptyIntervals = false;
  bool OnlyReportNonZero = false;
  double AnomalyCoefficient = 0;
};

struct DimGroup {
  std::vector<std::string> SelectedDimensions;
  std::string CustomSuffix;
};

struct ValueAdjustmentRule {
  std::string Operator;
  fq::Value Operand;
};

struct RegexRule : AnomalySettings {
  std::string Name;
  RegexPtr Pattern;
  RuleThreshold Threshold;
  std::vector<std::string> Dimensions;
  bool DimensionsAsAttributes = false;
  bool DisableReportingInPrometheus = false;
  std::string DistinctCountDimension;
  std::string Script;
  bool OpenTSDBMetric = false;
  bool GranularMetrics = false;
  int64_t DimensionNumberLimit = 0;
  std::string NumericDimension;
  std::vector<std::shared_ptr<const DimGroup>> DimensionsGroup;
  Duration Interval{0};
  Duration Retention{0};
  std::vector<std::string> EnabledStats;
  std::vector<FilterDef> FilterDefs;
  std::string Description;
  std::optional<std::map<std::string, std::shared_ptr<const ValueAdjustmentRule>>>
      ValueAdjustmentRules;
};

struct RatioRule {
  std::string Name;
  RegexPtr SuccessPattern;
  RegexPtr FailurePattern;
  RuleThreshold Threshold;
  Duration Interval{0};
  Duration Retention{0};
  std::vector<FilterDef> FilterDefs;
};

struct TraceRule {
  std::string Name;
  RegexPtr Start;
  RegexPtr Finish;
  RuleThreshold Threshold;
  Duration Interval{0};
  Duration Retention{0};
  std::vector<FilterDef> FilterDefs;
};

struct DetectionFilter {
  std::string Field;
  RegexPtr MatchPattern;
  int64_t Threshold = 0;
  Duration Window{0};
  std::string SignatureField;
  std::vector<FilterDef> FilterDefs;
};

struct SecurityRule {
  std::string Name;
  RegexPtr Pattern;
  model::DetectionFilter DetectionFilter;
  std::vector<FilterDef> FilterDefs;
};

struct TopKRule {
  std::string Name;
  RegexPtr Pattern;
  int64_t K = 0;
  int64_t LowerLimit = 0;
  std::string Separator;
  Duration Interval{0};
  std::vector<FilterDef> FilterDefs;
};

struct StatAnomalyRule : AnomalySettings {
  std::string Name;
  Duration Retention{0};
  std::string MetricName;
  RuleThreshold Threshold;
};

struct ClusterRule {
  std::string Name;
  int64_t TopLimit = 0;
  int64_t SampleSize = 0;
  Duration LoadFrequency{0};
  Duration Retention{0};
  bool CPUFriendly = false;
  int64_t ThrottleLimitPerSecond = 0;
  bool EnableSendAllPatternsToDestinations = false;
  std::vector<FilterDef> FilterDefs;
};
inline constexpr int64_t kDefaultClusterThrottleLimit = 200;
// 200 lines per second unless a limit or the CPU-friendly mode is configured.
int64_t ClusterThrottleLimit(int64_t configured, bool cpu_friendly);
// The rule taken while the agent onboards and a workflow has none.
ClusterRule OnboardingClusterRule();

struct RuleDef {
  std::string Name;
  std::vector<TraceRule> Traces;
  std::vector<RegexRule> Regexes;
  std::vector<RatioRule> Ratios;
  std::shared_ptr<const ClusterRule> Cluster;
  std::vector<SecurityRule> Securities;
  std::vector<TopKRule> TopKs;
  std::vector<StatAnomalyRule> StatAnomalies;
};

struct PipelineDef {
  std::string Workflow;
  std::vector<WorkflowConditionDef> WorkflowConditions;
  std::vector<FilterDef> Filters;
  SourceDef Source;
  RuleDef Rule;
  std::map<std::string, FilterDef> AllFilterDefs;
  std::shared_ptr<const SourceDef> ParentSource;

  // The source's group name, "-" and the rule's name.
  std::string Name() const;
};

// An add, remove or stop operation on a definition, which it holds by value.
struct PipelineOp : PipelineDef {
  std::string Operation;  // "Add", "Remove" or "Stop"
};
inline constexpr std::string_view kPipelineOpAdd = "Add";
inline constexpr std::string_view kPipelineOpRemove = "Remove";
inline constexpr std::string_view kPipelineOpStop = "Stop";

struct ThresholdCondition {
  std::string MetricName;
  RegexPtr MetricNameRegex;  // the empty pattern matches every name
  std::string Operator;      // "==", ">", ">=", "<", "<="
  double Value = 0;
  int64_t Consecutive = 0;

  // "error.count > 10.00"
  std::string String() const;
};

struct ThresholdDef : ThresholdCondition {
  std::string Name;
  std::string Type;  // lower-cased; "and" combines several conditions
  Duration Interval{0};
  std::vector<ThresholdCondition> Conditions;
};

// ---- the pipeline engine's records ---------------------------------------------------------

enum class Scope : int {
  kRuleSourceScope = 0,
  kWorkflowSourceScope = 1,
  kSourceScope = 2,
  kWorkflowScope = 3,
};
std::string_view ScopeString(int scope);
inline std::string_view ScopeString(Scope scope) { return ScopeString(static_cast<int>(scope)); }

// What a log processor returns for one line.
struct LogProcessResult {
  std::optional<fq::Error> Error;
  bool StopProcessing = false;
  std::vector<model::Log> MultiLog;
};

// The statistic kinds named in settings records ("count", "avg", "p95" ...).
using StatKind = std::string;

struct NumericCaptureDef {
  std::string FieldPath;
  std::string GeneratedMetricPrefix;
  std::vector<StatKind> EnabledStats;
  model::AnomalySettings AnomalySettings;
  std::shared_ptr<const model::ValueAdjustmentRule> ValueAdjustmentRule;
  int64_t MaxHistogramsAllowed = 0;
};

struct DimensionCaptureDef {
  std::string FieldPath;
  std::string GeneratedMetricPrefix;
  std::string OriginalShortMetricPrefix;
  bool PopulateDimensionsAsAttributes = false;
  std::vector<StatKind> EnabledStats;
  model::AnomalySettings AnomalySettings;
  int64_t MaxHistogramsAllowed = 0;
};

struct MultiDimsCaptureDef {
  std::vector<std::string> FieldPaths;
  std::string MultiDimsMetricPrefix;
  std::string OriginalShortMetricPrefix;
  bool PopulateDimensionsAsAttributes = false;
  std::vector<StatKind> EnabledStats;
  model::AnomalySettings AnomalySettings;
  std::shared_ptr<const model::ValueAdjustmentRule> ValueAdjustmentRule;
  std::string NumericDimension;
  int64_t MaxHistogramsAllowed = 0;
  std::string CustomSuffix;
};

struct ClusterDef {
  std::string ClusterFieldPath;
  model::SourceDef SourceDef;
  std::shared_ptr<const ClusterRule> Rule;
};

struct TraceCaptureDef {
  std::vector<std::string> IDFieldPaths;
  std::string IsStartedFieldPath;
  std::string IsFinishedFieldPath;
  std::string GeneratedMetricPrefix;
  std::vector<StatKind> DisableStats;
  std::shared_ptr<const ObservationAttributes> Attributes;
  Duration MaxDuration{0};
};

struct TopKDef {
  std::shared_ptr<const ObservationAttributes> Attributes;
  RegexPtr Pattern;
  int64_t K = 0;
  int64_t LowerLimit = 0;
  std::string Separator;
  Duration Interval{0};
};

struct LogBufferedPusherDef {
  int64_t MaxSize = 0;
  std::shared_ptr<const ObservationAttributes> Attributes;
  Duration FlushInterval{0};
};

struct DetectorFilterDef {
  std::string IsOffendFieldPath;
  uint64_t OffendingThreshold = 0;
  std::string CaptureKeyFieldPath;
  Duration DetectionWindow{0};
};

struct BufferedTraceProcessorDef {
  RegexPtr TraceIDPattern;
  RegexPtr FailurePattern;
  RegexPtr LatencyPattern;
  std::optional<double> LatencyThreshold;
  double SuccessSampleRate = 0;
  Duration TraceDeadline{0};
};

struct BufferedOTLPTraceProcessorDef {
  Duration TraceDeadline{0};
  bool ShouldFilterTraces = false;
  std::string FailurePath;
  RegexPtr FailureValuePattern;
  std::optional<double> LatencyThreshold;
  double SuccessSampleRate = 0;
};

struct BufferedElasticAPMProcessorDef {
  std::string PayloadSeparator;
  std::set<ElasticApmLogType> EnabledTypes;
  std::set<ElasticApmLogType> OptimizeTypes;
  Duration TraceDeadline{0};
  bool ShouldFilterTraces = false;
  std::string FailurePath;
  RegexPtr FailureValuePattern;
  std::optional<std::string> TransactionLatencyPath;
  std::optional<std::string> SpanLatencyPath;
  std::optional<double> LatencyThreshold;
  double SuccessSampleRate = 0;
};

}  // namespace fq::model
