/*
 * Maps the rule and threshold structs to the keys of the workflow document and checks the values
 * held in them. Checking has two levels. Rule::Validate goes through the rules one by one and
 * gives back the first failing rule's error, while AllProcessors, ValidateProcessingRuleNames and
 * ValidateAdvancedThresholds append what they find to the caller's multierr list. AllProcessors
 * returns the name set that ValidateProcessingRuleNames takes, so it has to run first. Rules held
 * by shared pointer may be null, and the loops over them skip such entries. No check changes a
 * rule; defaults are applied to local copies.
 */
#include "fq/config/v2/rules.h"

#include <algorithm>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/config/v2/describe.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/tables.h"
#include "fq/config/value_rules.h"

namespace fq::config::v2 {

// ---- descriptors ----------------------------------------------------------------------------

const codec::Record<AnomalySettings>& DescribeRecord(const AnomalySettings*) {
  using R = AnomalySettings;
  // The unnamed pointer parameter only selects the overload, so a typed null pointer will do. The
  // static is built on the first call, which C++ makes thread-safe, and the returned reference
  // stays valid until static objects are destroyed. The other descriptors follow the same pattern.
  static const auto r = codec::Record<R>("AnomalySettings")
                            .Field(FQ_F("anomaly_confidence_period", AnomalyConfidencePeriod))
                            .Field(FQ_F("anomaly_tolerance", AnomalyTolerance))
                            .Field(FQ_F("skip_empty_intervals", SkipEmptyIntervals))
                            .Field(FQ_F("anomaly_coefficient", AnomalyCoefficient))
                            .Field(FQ_F("only_report_nonzeros", OnlyReportNonZero))
                            .Done();
  return r;
}

const codec::Record<RuleCommons>& DescribeRecord(const RuleCommons*) {
  using R = RuleCommons;
  // The regex, ratio, trace, top-K and stat anomaly descriptors inline this record, so a key
  // renamed here changes in all five kinds. Their own keys must differ from these six.
  static const auto r = codec::Record<R>("RuleCommons")
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("description", Description))
                            .Field(FQ_F("trigger_thresholds", TriggerThresholds))
                            .Field(FQ_F("interval", Interval))
                            .Field(FQ_F("retention", Retention))
                            .Field(FQ_F("filters", Filters))
                            .Done();
  return r;
}

const codec::Record<DimGroup>& DescribeRecord(const DimGroup*) {
  using R = DimGroup;
  static const auto r = codec::Record<R>("DimGroup")
                            .Field(FQ_F("selected_dimensions", SelectedDimensions))
                            .Field(FQ_F("custom_suffix", CustomSuffix))
                            .Done();
  return r;
}

const codec::Record<ValueAdjustmentRule>& DescribeRecord(const ValueAdjustmentRule*) {
  using R = ValueAdjustmentRule;
  static const auto r = codec::Record<R>("ValueAdjustmentRule")
                            .Field(FQ_F("operator", Operator))
                            .Field(FQ_F("operand", Operand))
                            .Done();
  return r;
}

const codec::Record<RegexRule>& DescribeRecord(const RegexRule*) {
  using R = RegexRule;
  // The inlined records put their keys on the same level as the rule's own, so interval,
  // anomaly_tolerance and pattern are siblings in the document.
  static const auto r =
      codec::Record<R>("RegexRule")
          .Inline(FQ_I(RuleCommons))
          .Field(FQ_F("pattern", Pattern))
          .Field(FQ_F("dimensions", Dimensions))
          .Field(FQ_F("dimensions_as_attributes", DimensionsAsAttributes))
          .Field(FQ_F("disable_reporting_in_prometheus", DisableReportingInPrometheus))
          .Field(FQ_F("distinct_count_dimension", DistinctCountDimension))
          .Field(FQ_F("script", Script))
          .Field(FQ_F("open_tsdb_metric", OpenTSDBMetric))
          .Field(FQ_F("numeric_dimension", NumericDimension))
          .Field(FQ_F("enabled_stats", EnabledStats))
          .Inline(FQ_I(AnomalySettings))
          .Field(FQ_F("dimensions_groups", DimensionsGroup))
          .Field(FQ_F("value_adjustment_rules", ValueAdjustmentRules))
          .Field(FQ_F("granular_metrics", GranularMetrics))
          .Field(FQ_F("dimension_number_limit", DimensionNumberLimit))
          .Done();
  return r;
}

const codec::Record<RatioRule>& DescribeRecord(const RatioRule*) {
  using R = RatioRule;
  static const auto r = codec::Record<R>("RatioRule")
                            .Inline(FQ_I(RuleCommons))
                            .Field(FQ_F("success_pattern", SuccessPattern))
                            .Field(FQ_F("failure_pattern", FailurePattern))
                            .Done();
  return r;
}

const codec::Record<TraceRule>& DescribeRecord(const TraceRule*) {
  using R = TraceRule;
  static const auto r = codec::Record<R>("TraceRule")
                            .Inline(FQ_I(RuleCommons))
                            .Field(FQ_F("start_pattern", StartPattern))
                            .Field(FQ_F("finish_pattern", FinishPattern))
                            .Done();
  return r;
}

const codec::Record<TopKRule>& DescribeRecord(const TopKRule*) {
  using R = TopKRule;
  static const auto r = codec::Record<R>("TopKRule")
                            .Inline(FQ_I(RuleCommons))
                            .Field(FQ_F("pattern", Pattern))
                            .Field(FQ_F("k", K))
                            .Field(FQ_F("lower_limit", LowerLimit))
                            .Field(FQ_F("separator", Separator))
                            .Done();
  return r;
}

const codec::Record<ClusterRule>& DescribeRecord(const ClusterRule*) {
  using R = ClusterRule;
  // Name, retention and filters are listed here because this struct holds no RuleCommons; it has
  // no interval or trigger thresholds. Three keys differ from their members: num_of_clusters fills
  // TopLimit, samples_per_cluster fills SampleSize and reporting_frequency fills LoadFrequency.
  static const auto r =
      codec::Record<R>("ClusterRule")
          .Field(FQ_F("name", Name))
          .Field(FQ_F("num_of_clusters", TopLimit))
          .Field(FQ_F("samples_per_cluster", SampleSize))
          .Field(FQ_F("reporting_frequency", LoadFrequency))
          .Field(FQ_F("retention", Retention))
          .Field(FQ_F("cpu_friendly", CPUFriendly))
          .Field(FQ_F("throttle_limit_per_sec", ThrottleLimitPerSecond))
          .Field(FQ_F("filters", Filters))
          .Field(FQ_F("include_pattern_info_in_samples", IncludePatternInfoInSamples))
          .Field(
              FQ_F("enable_send_all_patterns_to_destinations", EnableSendAllPatternsToDestinations))
          .Done();
  return r;
}

const codec::Record<DetectionFilter>& DescribeRecord(const DetectionFilter*) {
  using R = DetectionFilter;
  static const auto r = codec::Record<R>("DetectionFilter")
                            .Field(FQ_F("field", Field))
                            .Field(FQ_F("match_pattern", MatchPattern))
                            .Field(FQ_F("threshold", Threshold))
                            .Field(FQ_F("window", Window))
                            .Field(FQ_F("signature_field", SignatureField))
                            .Done();
  return r;
}

const codec::Record<SecurityRule>& DescribeRecord(const SecurityRule*) {
  using R = SecurityRule;
  static const auto r = codec::Record<R>("SecurityRule")
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("pattern", Pattern))
                            .Field(FQ_F("detection_filter", DetectionFilter))
                            .Field(FQ_F("filters", Filters))
                            .Done();
  return r;
}

const codec::Record<StatAnomalyRule>& DescribeRecord(const StatAnomalyRule*) {
  using R = StatAnomalyRule;
  static const auto r = codec::Record<R>("StatAnomalyRule")
                            .Inline(FQ_I(RuleCommons))
                            .Field(FQ_F("metric_name", MetricName))
                            .Inline(FQ_I(AnomalySettings))
                            .Done();
  return r;
}

const codec::Record<ThresholdCondition>& DescribeRecord(const ThresholdCondition*) {
  using R = ThresholdCondition;
  static const auto r = codec::Record<R>("ThresholdCondition")
                            .Field(FQ_F("metric_name", MetricName))
                            .Field(FQ_F("metric_name_pattern", MetricNamePattern))
                            .Field(FQ_F("operator", Operator))
                            .Field(FQ_F("value", Value))
                            .Field(FQ_F("consecutive", Consecutive))
                            .Done();
  return r;
}

const codec::Record<AdvancedThreshold>& DescribeRecord(const AdvancedThreshold*) {
  using R = AdvancedThreshold;
  // Inlining the condition lets a threshold with a single condition write metric_name, operator
  // and value right beside its name, while several conditions go into the conditions list.
  // ValidateAdvancedThresholds looks at the list first and ignores the inlined condition when the
  // list has entries.
  static const auto r = codec::Record<R>("AdvancedThreshold")
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("type", Type))
                            .Field(FQ_F("interval", Interval))
                            .Inline(FQ_I(ThresholdCondition))
                            .Field(FQ_F("conditions", Conditions))
                            .Done();
  return r;
}

const codec::Record<Rule>& DescribeRecord(const Rule*) {
  using R = Rule;
  // The cluster key holds one object, whereas the other rule kinds are lists.
  static const auto r = codec::Record<R>("Rule")
                            .Field(FQ_F("description", Description))
                            .Field(FQ_F("regexes", RegexRules))
                            .Field(FQ_F("ratios", RatioRules))
                            .Field(FQ_F("traces", TraceRules))
                            .Field(FQ_F("top_ks", TopKRules))
                            .Field(FQ_F("cluster", ClusterRule))
                            .Field(FQ_F("security", SecurityRules))
                            .Field(FQ_F("anomaly_detectors", StatAnomalyRules))
                            .Field(FQ_F("heavy_aggregators", HeavyAggregateRules))
                            .Done();
  return r;
}

// ---- the checks of one rule -----------------------------------------------------------------

namespace {

// This interval and the retention below replace zero values in the multiple check. Three hours are
// 180 times one minute, so a rule that sets neither passes. AllProcessors also uses the interval
// as the one non-zero value allowed for rules that Prometheus scrapes.
constexpr Duration kRuleDefaultInterval = std::chrono::minutes(1);
constexpr Duration kRuleDefaultRetention = std::chrono::hours(3);
// The comparison in AllProcessors is strict, so exactly 5 seconds is still accepted.
constexpr Duration kMinProcessorInterval = std::chrono::seconds(5);

// Kinds whose limit must lie between 0 and 100, both ends included. The match is exact and
// case-sensitive.
bool IsPercentageKind(std::string_view k) {
  return k == "lower_limit_percentage" || k == "upper_limit_percentage" ||
         k == "anomaly_probability_percentage";
}

// Kinds taken with whatever value they carry. They are listed so that the remaining names can be
// reported as unknown: a new threshold kind has to be added here or to IsPercentageKind, or
// AppendCommonsProblems rejects it.
bool IsUncheckedKind(std::string_view k) {
  return k == "max_duration" || k == "lower_limit_absolute" || k == "upper_limit_absolute" ||
         k == "lower_limit_per_interval" || k == "upper_limit_per_interval";
}

bool IsNumber(const Value& v) {
  return v.WidenSigned().has_value() || v.WidenUnsigned().has_value() || v.WidenFloat().has_value();
}

}  // namespace

namespace {

// The problems of the common fields; an empty name hides every other one.
void AppendCommonsProblems(const RuleCommons& c, multierr::Error& errs) {
  const std::string& name = c.Name;
  if (name.empty()) {
    // The other messages identify the rule by its name, so without one they could not be traced to
    // a rule and the check ends here.
    errs.Append(Errorf(msg::kInvalidName, name));
    return;
  }
  // The map is walked in key order, so the messages come in a stable order. For example,
  // consecutive at -1 and upper_limit_percentage at 120 are reported, lower_limit_absolute at -5
  // passes, and a kind outside the known lists is reported without its value.
  for (const auto& [kind, value] : c.TriggerThresholds) {
    if (kind == "consecutive") {
      if (value < 0) errs.Append(Errorf(msg::kThresholdNegative, name, kind, value));
    } else if (IsPercentageKind(kind)) {
      if (value < 0 || value > 100)
        errs.Append(Errorf(msg::kThresholdPercentage, name, kind, value));
    } else if (!IsUncheckedKind(kind)) {
      errs.Append(Errorf(msg::kUnknownThresholdField, name, kind));
    }
  }
  // Zero must be replaced before the remainder is taken, as a remainder by a zero duration is
  // undefined.
  const Duration interval = c.Interval.count() == 0 ? kRuleDefaultInterval : c.Interval;
  const Duration retention = c.Retention.count() == 0 ? kRuleDefaultRetention : c.Retention;
  // An interval of 7 minutes with the default retention leaves 180 % 7 = 5 minutes and is
  // reported; 2 minutes leaves nothing and passes. The message shows the values after the defaults
  // were applied.
  if (retention % interval != Duration(0)) {
    errs.Append(Errorf(msg::kIntervalNotMultiplier, interval, retention, name));
  }
}

}  // namespace

std::optional<Error> RuleCommons::Validate() const {
  // Tested before the helper runs so that an empty name gives the plain error instead of a
  // multierr list. The helper's own name test still matters to RegexRule::Validate, which calls it
  // directly.
  if (Name.empty()) return Errorf(msg::kInvalidName, Name);
  multierr::Error errs;
  AppendCommonsProblems(*this, errs);
  return errs.ErrorOrNil();
}

// Each dimension is looked up in lower case, so its capitals do not affect the outcome, while the
// message keeps the document's spelling. A reserved word listed twice gives two errors.
std::vector<Error> RegexRule::ValidateDimensions() const {
  std::vector<Error> out;
  for (const auto& d : Dimensions) {
    if (config::IsInfluxDBReservedWord(ascii::ToLower(d))) {
      out.push_back(Errorf(msg::kReservedDimension, RuleCommons.Name, d));
    }
  }
  return out;
}

// Collects problems instead of stopping at the first. Those that do not depend on the compiled
// pattern are gathered before it is compiled, so a bad pattern does not hide them.
std::optional<Error> RegexRule::Validate() const {
  multierr::Error errs;
  AppendCommonsProblems(RuleCommons, errs);  // one list with the rule's own problems
  for (const auto& e : ValidateDimensions()) errs.Append(e);
  // 100 is the highest accepted limit, and the default of 0 passes.
  if (DimensionNumberLimit > 100) errs.Append(Errorf(msg::kDimensionLimit, DimensionNumberLimit));
  auto re = Regex::Compile(Pattern);
  if (!re) {
    // Without a compiled pattern there are no group names to compare with, and using re below
    // would dereference an empty result. The problems found so far are returned together with this
    // one.
    errs.Append(Errorf(msg::kInvalidRegexp, re.error()));
    return errs.ErrorOrNil();
  }
  // The names may belong to the compiled pattern, so re has to stay alive for as long as groups is
  // used.
  const std::vector<std::string>& groups = (*re)->GroupNames();
  if (!Dimensions.empty()) {
    for (const auto& d : Dimensions) {
      // The empty test has to come first: unnamed groups have empty names in the list, so an empty
      // dimension could match one of them. The search below starts at entry 1, which is the first
      // group; entry 0 is not a group of the pattern's own.
      if (d.empty()) {
        errs.Append(Errorf(msg::kEmptyDimension));
      } else if (std::find(groups.begin() + 1, groups.end(), d) == groups.end()) {
        errs.Append(Errorf(msg::kDimensionWithoutGroup, d));
      }
    }
    return errs.ErrorOrNil();
  }
  // Only the first group may be unnamed; groups are counted from 0 in the message.
  for (size_t g = 2; g < groups.size(); ++g) {
    // With the entries "", "value", "host" and "", only g = 3 is empty here, and the message gives
    // it as 2.
    if (groups[g].empty()) errs.Append(Errorf(msg::kUnnamedGroup, g - 1));
  }
  for (const auto& s : EnabledStats) {
    if (!config::IsStatType(s)) errs.Append(Errorf(msg::kInvalidStatType, s));
  }
  if (!DimensionsGroup.empty() && !DimensionsAsAttributes) {
    errs.Append(Errorf(msg::kGroupsNeedAttributes));
  }
  for (const auto& group : DimensionsGroup) {
    if (!group) continue;
    for (const auto& d : group->SelectedDimensions) {
      if (std::find(Dimensions.begin(), Dimensions.end(), d) == Dimensions.end()) {
        errs.Append(Errorf(msg::kUnknownAttribute, d));
      }
    }
  }
  // Operator and operand are tested separately, so one entry can give two errors under the same
  // key. The operator must be exactly one of the four signs, with no blanks around it.
  for (const auto& [key, rule] : ValueAdjustmentRules) {
    if (rule.Operator != "*" && rule.Operator != "/" && rule.Operator != "+" &&
        rule.Operator != "-") {
      errs.Append(Errorf(msg::kAdjustmentOperator, key));
    }
    if (!IsNumber(rule.Operand)) errs.Append(Errorf(msg::kAdjustmentOperand, key, rule.Operand));
  }
  return errs.ErrorOrNil();
}

// Stops at the common problems, so the pattern error appears only for a rule whose common fields
// pass. The patterns are compared as text and not compiled here; two empty ones are equal and
// therefore fail.
std::optional<Error> TraceRule::Validate() const {
  if (auto e = RuleCommons.Validate()) return e;
  if (StartPattern == FinishPattern) return Errorf(msg::kSamePatterns);
  return std::nullopt;
}

// Of the common fields only the name is tested here. K may run from 1 to 100000 inclusive; its
// default of 0 fails, so a rule has to set k.
std::optional<Error> TopKRule::Validate() const {
  if (RuleCommons.Name.empty()) return Errorf(msg::kInvalidName, RuleCommons.Name);
  if (K < 1 || K > 100000) return Errorf(msg::kBadK, K);
  return std::nullopt;
}

std::optional<Error> StatAnomalyRule::Validate() const {
  if (auto e = RuleCommons.Validate()) return e;
  multierr::Error errs;
  // This kind takes no interval of its own. The common check ran first, so with the default
  // retention 7 minutes already failed there as no divisor, while 2 minutes gets this far and is
  // reported here.
  if (RuleCommons.Interval.count() != 0) errs.Append(Errorf(msg::kAnomalyInterval));
  if (MetricName.empty()) errs.Append(Errorf(msg::kAnomalyMetricName));
  return errs.ErrorOrNil();
}

// Collects all problems of the rule. A default-constructed one gives two errors, as a zero
// LoadFrequency is below 30 seconds and a zero TopLimit is below 1; the zeros of the other checked
// fields pass.
std::optional<Error> ClusterRule::Validate() const {
  multierr::Error errs;
  if (LoadFrequency < std::chrono::seconds(30)) errs.Append(Errorf(msg::kClusterFrequency));
  if (TopLimit < 1) errs.Append(Errorf(msg::kClusterCount));
  if (SampleSize < 0) errs.Append(Errorf(msg::kClusterSamples));
  // Zero counts as unset. Other values below one minute, negative ones included, are reported.
  if (Retention.count() != 0 && Retention < std::chrono::minutes(1)) {
    errs.Append(Errorf(msg::kClusterRetention));
  }
  if (ThrottleLimitPerSecond < 0) errs.Append(Errorf(msg::kClusterThrottle));
  return errs.ErrorOrNil();
}

// Walks the kinds in a fixed order and returns at the first error, wrapped with the rule's name.
// That error may itself be a combined list, since several of the rule checks collect.
std::optional<Error> Rule::Validate() const {
  for (const auto& r : RegexRules) {
    if (!r) continue;
    if (auto e = r->Validate()) return Errorf(msg::kRegexRuleFailed, r->RuleCommons.Name, *e);
  }
  for (const auto& r : RatioRules) {
    if (!r) continue;
    // A ratio rule has no check of its own, so only its common fields are tested and its two
    // patterns are not compiled here.
    if (auto e = r->RuleCommons.Validate()) {
      return Errorf(msg::kRatioRuleFailed, r->RuleCommons.Name, *e);
    }
  }
  for (const auto& r : TraceRules) {
    if (!r) continue;
    if (auto e = r->Validate()) return Errorf(msg::kTraceRuleFailed, r->RuleCommons.Name, *e);
  }
  for (const auto& r : TopKRules) {
    if (!r) continue;
    if (auto e = r->Validate()) return Errorf(msg::kTopKRuleFailed, r->RuleCommons.Name, *e);
  }
  // These rules are stored by value, so there is no null entry to skip.
  for (const auto& r : StatAnomalyRules) {
    if (auto e = r.Validate()) return Errorf(msg::kAnomalyRuleFailed, r.RuleCommons.Name, *e);
  }
  // The cluster rule comes last and its result is passed on without a wrapping message.
  if (ClusterRule) return ClusterRule->Validate();
  return std::nullopt;
}

// Names are compared exactly, and if two rules share one, the first in the search order wins. The
// result points into this Rule and owns nothing, so it must not outlive the rule it refers to.
ProcessorRef Rule::GetProcessorByName(std::string_view name) const {
  for (const auto& r : RegexRules) {
    if (r && r->RuleCommons.Name == name) return r.get();
  }
  for (const auto& r : RatioRules) {
    if (r && r->RuleCommons.Name == name) return r.get();
  }
  for (const auto& r : TraceRules) {
    if (r && r->RuleCommons.Name == name) return r.get();
  }
  for (const auto& r : SecurityRules) {
    // This is the address of a vector element, so anything that reallocates SecurityRules leaves
    // it dangling. The same holds for StatAnomalyRules below; the other kinds live in objects of
    // their own.
    if (r.Name == name) return &r;
  }
  for (const auto& r : TopKRules) {
    if (r && r->RuleCommons.Name == name) return r.get();
  }
  for (const auto& r : StatAnomalyRules) {
    if (r.RuleCommons.Name == name) return &r;
  }
  if (ClusterRule && ClusterRule->Name == name) return ClusterRule.get();
  // The empty alternative lets a caller tell an unknown name from a found rule without testing
  // pointers for null.
  return std::monostate{};
}

// ---- the checks of the sections -------------------------------------------------------------

NameSet AllProcessors(const FilterMap& filters, const ValidationSwitches& switches,
                      bool rule_metrics_prom_stats_enabled, multierr::Error& errs,
                      const Rule& rules) {
  NameSet names;
  // The set is still empty, so no duplicate test is needed. A later rule with the same name is the
  // one that gets reported.
  if (rules.ClusterRule) names.insert(rules.ClusterRule->Name);
  // `interval` is null for the kinds whose interval is not checked; `prometheus` for regex
  // rules whose metrics Prometheus scrapes.
  auto visit = [&](const RuleCommons& c, const Duration* interval, bool prometheus,
                   std::string_view kind) {
    // The test must precede the insert at the end of the lambda, or each name would count as its
    // own duplicate. Three rules of one name give two errors.
    if (names.contains(c.Name)) errs.Append(Errorf(msg::kDuplicateProcessor, c.Name));
    // Only positive intervals are compared, since zero stands for the default: 3 seconds is
    // reported, 5 seconds and zero pass.
    if (interval != nullptr && interval->count() > 0 && *interval < kMinProcessorInterval) {
      errs.Append(Errorf(msg::kIntervalTooShort, c.Name, *interval, kMinProcessorInterval));
    }
    // The interval is dereferenced without a null test, so prometheus may be true only when an
    // interval is passed. The regex loop is the one that can pass true, and it does pass one.
    // There 30 seconds gives this error alone, 3 seconds gives this one and the one above.
    if (prometheus && interval->count() > 0 && *interval != kRuleDefaultInterval) {
      errs.Append(Errorf(msg::kPrometheusInterval, c.Name, *interval));
    }
    ValidateFiltersExists(filters, c.Filters, kind, false, switches, errs);
    names.insert(c.Name);
  };
  for (const auto& r : rules.RegexRules) {
    if (!r) continue;
    const bool prometheus = rule_metrics_prom_stats_enabled && !r->DisableReportingInPrometheus;
    visit(r->RuleCommons, &r->RuleCommons.Interval, prometheus, "regex rule");
  }
  for (const auto& r : rules.TraceRules) {
    if (r) visit(r->RuleCommons, &r->RuleCommons.Interval, false, "trace rule");
  }
  for (const auto& r : rules.RatioRules) {
    if (r) visit(r->RuleCommons, &r->RuleCommons.Interval, false, "ratio rule");
  }
  for (const auto& r : rules.SecurityRules) {
    // A security rule has a name and filters of its own, nothing else in common.
    RuleCommons c;
    c.Name = r.Name;
    c.Filters = r.Filters;
    visit(c, nullptr, false, "security rule");
  }
  for (const auto& r : rules.TopKRules) {
    if (r) visit(r->RuleCommons, &r->RuleCommons.Interval, false, "topk rule");
  }
  // The interval is left out because StatAnomalyRule::Validate reports a non-zero one.
  for (const auto& r : rules.StatAnomalyRules) {
    visit(r.RuleCommons, nullptr, false, "stat anomaly rule");
  }
  return names;
}

void ValidateProcessingRuleNames(const NameSet& names, multierr::Error& errs) {
  if (names.contains(kK8sTrafficProcessor)) {
    errs.Append(Errorf(msg::kReservedProcessor, kK8sTrafficProcessor));
  }
  // In sorted order every name that another one begins with comes right before the names that
  // begin with it, so each pair is met once, the prefix first.
  const std::vector<std::string> list(names.begin(), names.end());
  // The set has already sorted the names and removed duplicates. For "api", "api_errors",
  // "api_errors_5xx" and "db" the loops report api with both longer names and then api_errors with
  // api_errors_5xx; the inner loop ends at the first name without the prefix.
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size() && list[j].starts_with(list[i]); ++j) {
      errs.Append(Errorf(msg::kPrefixProcessor, list[i], list[j]));
    }
  }
}

void ValidateAdvancedThresholds(const std::vector<AdvancedThreshold>& thresholds,
                                multierr::Error& errs) {
  const AllowedSet& operators = ComparisonOperators();
  for (const auto& t : thresholds) {
    // A non-empty list makes this a joined threshold. Its type is compared in lower case, and the
    // continue at the end of the branch keeps the single-condition checks away from it.
    if (!t.Conditions.empty()) {
      if (!ThresholdJoinOperators().contains(ascii::ToLower(t.Type))) {
        errs.Append(Errorf(msg::kThresholdType, t.Name, t.Type, ThresholdJoinOperators()));
      }
      for (size_t i = 0; i < t.Conditions.size(); ++i) {
        const ThresholdCondition& c = t.Conditions[i];
        // Conditions in a list need an exact metric name, so one that has only a pattern gives two
        // errors, this and the next. The index in the messages counts from 0.
        if (!c.MetricNamePattern.empty()) errs.Append(Errorf(msg::kConditionPattern, i, t.Name));
        if (c.MetricName.empty()) errs.Append(Errorf(msg::kConditionMetricName, i, t.Name));
        if (c.Consecutive < 0) errs.Append(Errorf(msg::kConditionConsecutive, i, t.Name));
        if (!operators.contains(c.Operator)) {
          errs.Append(Errorf(msg::kConditionOperator, i, t.Name, c.Operator, operators));
        }
      }
      continue;
    }
    const ThresholdCondition& c = t.ThresholdCondition;
    // A single condition needs exactly one of the two, name or pattern.
    if (!c.MetricName.empty() && !c.MetricNamePattern.empty()) {
      errs.Append(Errorf(msg::kThresholdBothNames, t.Name));
    } else if (c.MetricName.empty() && c.MetricNamePattern.empty()) {
      errs.Append(Errorf(msg::kThresholdNoName, t.Name));
    }
    if (!c.MetricNamePattern.empty()) {
      // Compiled only to find out whether the pattern is valid; the result is dropped. This also
      // runs when both names are set, so a bad pattern then adds a second error.
      if (auto re = Regex::Compile(c.MetricNamePattern); !re) {
        errs.Append(Errorf(msg::kThresholdBadPattern, t.Name, c.MetricNamePattern, re.error()));
      }
    }
    if (c.Consecutive < 0) errs.Append(Errorf(msg::kThresholdConsecutive, t.Name));
    if (!operators.contains(c.Operator)) {
      errs.Append(Errorf(msg::kThresholdOperator, t.Name, c.Operator, operators));
    }
    // An interval is rejected only for single conditions, as joined thresholds have left the loop
    // body before this point.
    if (t.Interval.count() != 0) errs.Append(Errorf(msg::kThresholdInterval, t.Name));
  }
}

}  // namespace fq::config::v2
