// The "processors" and "thresholds" sections of a workflow document: log-to-metric, ratio,
// trace, security and top-K rules, anomaly detectors, the clustering rule and the threshold
// rules, with their checks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/base/value.h"
#include "fq/codec/record_fwd.h"
#include "fq/config/v2/filters.h"

namespace fq::config::v2 {

// Anomaly scoring of a rule's metrics; an absent value takes the agent settings' one.
struct AnomalySettings {
  std::optional<Duration> AnomalyConfidencePeriod;
  std::optional<double> AnomalyTolerance;
  std::optional<bool> SkipEmptyIntervals;
  std::optional<double> AnomalyCoefficient;
  std::optional<bool> OnlyReportNonZero;
};

struct RuleCommons {
  std::string Name;
  std::string Description;
  // "consecutive", "max_duration", "lower_limit_absolute", ... -> limit.
  std::map<std::string, double> TriggerThresholds;
  Duration Interval{0};   // zero means 1 minute
  Duration Retention{0};  // zero means 3 hours
  std::vector<std::string> Filters;

  // "invalid name: %q" at once for an empty name; otherwise the threshold and interval
  // problems combined, or nothing.
  std::optional<Error> Validate() const;
};

struct DimGroup {
  std::vector<std::string> SelectedDimensions;
  std::string CustomSuffix;
};

struct ValueAdjustmentRule {
  std::string Operator;  // "*", "/", "+" or "-"
  Value Operand;         // a whole or real number
};

struct RegexRule {
  v2::RuleCommons RuleCommons;  // inline
  std::string Pattern;
  std::vector<std::string> Dimensions;
  bool DimensionsAsAttributes = false;
  bool DisableReportingInPrometheus = false;
  std::string DistinctCountDimension;
  std::string Script;
  bool OpenTSDBMetric = false;
  std::string NumericDimension;
  std::vector<std::string> EnabledStats;
  v2::AnomalySettings AnomalySettings;                     // inline
  std::vector<std::shared_ptr<DimGroup>> DimensionsGroup;  // entries may be absent
  std::map<std::string, ValueAdjustmentRule> ValueAdjustmentRules;
  bool GranularMetrics = false;
  int64_t DimensionNumberLimit = 0;

  std::optional<Error> Validate() const;
  std::vector<Error> ValidateDimensions() const;
};

struct RatioRule {
  v2::RuleCommons RuleCommons;  // inline
  std::string SuccessPattern;
  std::string FailurePattern;
};

struct TraceRule {
  v2::RuleCommons RuleCommons;  // inline
  std::string StartPattern;
  std::string FinishPattern;

  std::optional<Error> Validate() const;
};

struct TopKRule {
  v2::RuleCommons RuleCommons;  // inline
  std::string Pattern;
  int64_t K = 0;
  int64_t LowerLimit = 0;
  std::string Separator;

  std::optional<Error> Validate() const;
};

struct ClusterRule {
  std::string Name;
  int64_t TopLimit = 0;
  int64_t SampleSize = 0;
  Duration LoadFrequency{0};
  Duration Retention{0};
  bool CPUFriendly = false;
  int64_t ThrottleLimitPerSecond = 0;
  std::vector<std::string> Filters;
  bool IncludePatternInfoInSamples = false;
  bool EnableSendAllPatternsToDestinations = false;

  std::optional<Error> Validate() const;
};

struct DetectionFilter {
  std::string Field;
  std::string MatchPattern;
  int64_t Threshold = 0;
  Duration Window{0};
  std::string SignatureField;
};

struct SecurityRule {
  std::string Name;
  std::string Pattern;
  v2::DetectionFilter DetectionFilter;
  std::vector<std::string> Filters;
};

struct StatAnomalyRule {
  v2::RuleCommons RuleCommons;  // inline
  std::string MetricName;
  v2::AnomalySettings AnomalySettings;  // inline

  std::optional<Error> Validate() const;
};

struct ThresholdCondition {
  std::string MetricName;
  std::string MetricNamePattern;
  std::string Operator;  // "==", ">", ">=", "<", "<="
  double Value = 0;
  int64_t Consecutive = 0;
};

struct AdvancedThreshold {
  std::string Name;
  std::string Type;  // "and" in any case, for several conditions
  Duration Interval{0};
  v2::ThresholdCondition ThresholdCondition;  // inline: the single condition
  std::vector<v2::ThresholdCondition> Conditions;
};

// One processing rule of any kind; empty when no rule has the name.
using ProcessorRef =
    std::variant<std::monostate, const RegexRule*, const RatioRule*, const TraceRule*,
                 const SecurityRule*, const TopKRule*, const StatAnomalyRule*, const ClusterRule*>;

struct Rule {
  std::string Description;
  std::vector<std::shared_ptr<RegexRule>> RegexRules;  // entries may be absent
  std::vector<std::shared_ptr<RatioRule>> RatioRules;
  std::vector<std::shared_ptr<TraceRule>> TraceRules;
  std::vector<std::shared_ptr<TopKRule>> TopKRules;
  std::shared_ptr<v2::ClusterRule> ClusterRule;
  std::vector<SecurityRule> SecurityRules;
  std::vector<StatAnomalyRule> StatAnomalyRules;
  std::vector<Value> HeavyAggregateRules;  // kept and written back; nothing reads it

  // The first failing rule's error, named by the rule; later faulty rules are not reached.
  std::optional<Error> Validate() const;
  // Searches regexes, ratios, traces, security, top-K, anomaly detectors, then the cluster rule.
  ProcessorRef GetProcessorByName(std::string_view name) const;
};

using NameSet = std::set<std::string, std::less<>>;

// ---- checks of the sections -----------------------------------------------------------------

// Every rule's name (the cluster rule's first), its interval and its filter references.
NameSet AllProcessors(const FilterMap& filters, const ValidationSwitches& switches,
                      bool rule_metrics_prom_stats_enabled, multierr::Error& errs,
                      const Rule& rules);
// The reserved name and names that are prefixes of others.
void ValidateProcessingRuleNames(const NameSet& names, multierr::Error& errs);
void ValidateAdvancedThresholds(const std::vector<AdvancedThreshold>& thresholds,
                                multierr::Error& errs);

const codec::Record<AnomalySettings>& DescribeRecord(const AnomalySettings*);
const codec::Record<RuleCommons>& DescribeRecord(const RuleCommons*);
const codec::Record<DimGroup>& DescribeRecord(const DimGroup*);
const codec::Record<ValueAdjustmentRule>& DescribeRecord(const ValueAdjustmentRule*);
const codec::Record<RegexRule>& DescribeRecord(const RegexRule*);
const codec::Record<RatioRule>& DescribeRecord(const RatioRule*);
const codec::Record<TraceRule>& DescribeRecord(const TraceRule*);
const codec::Record<TopKRule>& DescribeRecord(const TopKRule*);
const codec::Record<ClusterRule>& DescribeRecord(const ClusterRule*);
const codec::Record<DetectionFilter>& DescribeRecord(const DetectionFilter*);
const codec::Record<SecurityRule>& DescribeRecord(const SecurityRule*);
const codec::Record<StatAnomalyRule>& DescribeRecord(const StatAnomalyRule*);
const codec::Record<ThresholdCondition>& DescribeRecord(const ThresholdCondition*);
const codec::Record<AdvancedThreshold>& DescribeRecord(const AdvancedThreshold*);
const codec::Record<Rule>& DescribeRecord(const Rule*);

}  // namespace fq::config::v2
