// Checks of the aggregating processor nodes.
#include <set>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/config/v3/messages.h"
#include "fq/config/v3/rules.h"
#include "fq/config/value_rules.h"
#include "fq/text/patterns/named_groups.h"
#include "fq/base/regex.h"

namespace fq::config::v3::rules {
namespace {

// Replaces an interval left at zero. With both defaults, 3 hours hold exactly 180 intervals of 1
// minute, so a node that sets neither passes.
constexpr Duration kDefaultInterval = std::chrono::minutes(1);
constexpr Duration kDefaultRetention = std::chrono::hours(3);

// The interval and retention of a node (empty list key) or of one dimension group.
void ValidateRuleCommon(const Node& n, ValidationError& r, std::string_view list_key, size_t number,
                        Duration interval, Duration retention) {
  // Zero means unset. The default has to be in place before the remainder below is taken, because
  // a zero interval would be a division by zero.
  if (interval.count() == 0) interval = kDefaultInterval;
  if (retention.count() == 0) retention = kDefaultRetention;
  // For example, an interval of 7m with no retention gives 180m % 7m = 5m and is reported, while
  // 6m leaves no remainder. A retention shorter than the interval also fails, since the remainder
  // is then the retention itself.
  if (retention % interval == Duration(0)) return;
  auto key = [&](std::string_view name) {
    // The group number stays zero-based: the third group gives "dimension_groups.2.interval",
    // while a node's own setting is plain "interval".
    return list_key.empty() ? std::string(name) : Sprintf("%s.%d.%s", list_key, number, name);
  };
  // Either setting may be the one to change, so both get an error. The values shown are those
  // after defaulting, so a message can quote 3 hours that the user never wrote.
  r.AddNodeError(n.Name, key("interval"), Sprintf(msg::kFactorOfRetention, retention));
  r.AddNodeError(n.Name, key("retention"), Sprintf(msg::kMultipleOfInterval, interval));
}

void ValidateGroupBy(const Node& n, ValidationError& r) {
  for (size_t i = 0; i < n.GroupBy.size(); ++i) {
    // Checking goes on after a bad expression, so one run reports them all.
    if (auto e = ExpressionError(n.GroupBy[i])) {
      r.AddNodeError(n.Name, "group_by", Sprintf(msg::kGroupByInvalid, i + 1, n.GroupBy[i], *e));
    }
  }
}

void ValidateDimension(const Node& n, ValidationError& r, std::string_view name,
                       const std::vector<std::string>& group_names, size_t group, bool numeric) {
  std::string key = Sprintf("dimension_groups.%d.dimensions", group);
  if (name.empty()) r.AddNodeError(n.Name, key, msg::kDimensionRequired);
  // Compared in lower case, so the spelling of a reserved word does not matter, while the message
  // keeps the user's own spelling. The numeric dimension is exempt from this check.
  if (!numeric && config::IsInfluxDBReservedWord(ascii::ToLower(name))) {
    r.AddNodeError(n.Name, key, Sprintf(msg::kReservedDimension, name));
  }
  bool found = false;
  // The comparison is exact, including case: a dimension "Host" is not matched by a group named
  // "host".
  for (const auto& g : group_names) found = found || g == name;
  if (!found) {
    r.AddNodeError(n.Name, key, Sprintf(msg::kDimensionWithoutGroup, name));
  }
}

}  // namespace

void ValidateTopKProcessorNode(const Node& n, ValidationError& r) {
  if (n.Pattern.empty()) {
    r.AddNodeError(n.Name, "pattern", msg::kRequired);
  } else {
    if (auto e = RegexError(n.Pattern)) r.AddNodeError(n.Name, "pattern", *e);
    // Independent of the compile check above, so one pattern can get both errors. With
    // ExcludeCaptureNames set, unnamed groups are accepted.
    if (!n.TopK.ExcludeCaptureNames && !text::patterns::ContainsOnlyNamedGroups(n.Pattern)) {
      r.AddNodeError(n.Name, "pattern", Sprintf(msg::kNamedGroupsOnly, n.Pattern));
    }
  }
  // The node runs without k, and every report then holds no value.
  if (n.TopK.K == 0) {
    // A warning rather than an error, placed at the line of "k".
    r.AddWarning(n.Position.LineOf("k"),
                 Sprintf("node %s: without k the node reports nothing; set k to the number of "
                         "values to report",
                         n.Name));
  }
  constexpr Duration kMinInterval = std::chrono::seconds(5);
  Duration interval = n.RuleCommons.Interval;
  // Zero counts as unset and is not compared with the minimum. An interval of 4s is reported and
  // one of exactly 5s passes.
  if (interval.count() > 0 && interval < kMinInterval) {
    r.AddNodeError(n.Name, "interval",
                   Sprintf(msg::kIntervalAtLeast, FormatDuration(kMinInterval)));
  }
  ValidateGroupBy(n, r);
}

void ValidateLogToMetricNode(const Node& n, ValidationError& r) {
  ValidateRuleCommon(n, r, "", 0, n.RuleCommons.Interval, n.RuleCommons.Retention);
  auto re = RequiredPattern(n, r);
  // The dimension checks below need the group names of a compiled pattern. RequiredPattern has
  // already reported the reason, and the remaining settings are not checked until the pattern
  // compiles.
  if (!re) return;
  const std::vector<std::string>& names = re->GroupNames();
  // Index 1 is the first capture group, which may stay unnamed, so the check starts at 2. In
  // "(a)(?P<b>b)(c)" only group 3 is reported.
  for (size_t g = 2; g < names.size(); ++g) {
    if (names[g].empty()) {
      r.AddNodeError(n.Name, "pattern", Sprintf(msg::kUnnamedGroup, g, n.Pattern));
    }
  }
  for (const auto& s : n.LogToMetric.EnabledStats) {
    if (!config::IsStatType(s)) {
      r.AddNodeError(n.Name, "enabled_stats", Sprintf(msg::kInvalidStatType, s));
    }
  }
  for (const auto& rule : n.LogToMetric.ValueAdjustmentRules) {
    if (rule.Expression.find("value") == std::string::npos) {
      r.AddNodeError(n.Name, "value_adjustment_rules",
                     Sprintf(msg::kAdjustmentWithoutValue, rule.NumericDimension));
    }
    // Not an else branch: a rule that lacks 'value' and is also invalid gets both errors. The rule
    // of a dimension group below gets only the first that applies.
    if (auto e = ExpressionError(rule.Expression)) {
      r.AddNodeError(n.Name, "value_adjustment_rules",
                     Sprintf(msg::kAdjustmentInvalid, rule.NumericDimension, *e));
    }
  }
  const auto& groups = n.LogToMetric.DimensionGroups;
  for (size_t i = 0; i < groups.size(); ++i) {
    const DimGroup& g = groups[i];
    ValidateRuleCommon(n, r, "dimension_groups", i, g.RuleCommons.Interval,
                       g.RuleCommons.Retention);
    for (const auto& d : g.Dimensions) ValidateDimension(n, r, d, names, i, false);
    // The numeric dimension is optional, so an empty one is skipped here, whereas an empty entry
    // in Dimensions is reported as missing.
    if (!g.NumericDimension.empty()) ValidateDimension(n, r, g.NumericDimension, names, i, true);
    for (const auto& s : g.EnabledStats) {
      if (!config::IsStatType(s)) {
        r.AddNodeError(n.Name, Sprintf("dimension_groups.%d.enabled_stats", i),
                       Sprintf(msg::kInvalidStatType, s));
      }
    }
    if (!g.ValueAdjustmentRule.empty()) {
      std::string key = Sprintf("dimension_groups.%d.value_adjustment_rule", i);
      if (g.ValueAdjustmentRule.find("value") == std::string::npos) {
        r.AddNodeError(n.Name, key, msg::kGroupAdjustmentWithoutValue);
      } else if (auto e = ExpressionError(g.ValueAdjustmentRule)) {
        r.AddNodeError(n.Name, key, Sprintf(msg::kGroupAdjustmentInvalid, *e));
      }
    }
  }
  ValidateGroupBy(n, r);
  if (n.HistogramLimit < 0) r.AddNodeError(n.Name, "histogram_limit", msg::kNegative);
}

void ValidateLogToPatternNode(const Node& n, ValidationError& r) {
  const LogToPattern& p = n.LogToPattern;
  if (p.NumberOfClusters < 0) r.AddNodeError(n.Name, "num_of_clusters", msg::kNegative);
  if (p.ReportingFrequency.count() < 0) {
    r.AddNodeError(n.Name, "reporting_frequency", msg::kNegative);
  }
  if (p.SamplesPerCluster < 0) r.AddNodeError(n.Name, "samples_per_cluster", msg::kNegative);
  // Zero means unset and passes. Any other value below one minute fails, negative ones included,
  // so no separate check for kNegative is needed: 59s is reported and 60s passes.
  if (p.RetirePeriod.count() != 0 && p.RetirePeriod < std::chrono::minutes(1)) {
    r.AddNodeError(n.Name, "retire_period",
                   Sprintf(msg::kRetirePeriod, FormatDuration(p.RetirePeriod)));
  }
  if (p.ThrottleLimitPerSecond < 0) {
    r.AddNodeError(n.Name, "throttle_limit_per_sec", msg::kNegative);
  }
  ValidateGroupBy(n, r);
}

void ValidateRatioNode(const Node& n, ValidationError& r) {
  ValidateRuleCommon(n, r, "", 0, n.RuleCommons.Interval, n.RuleCommons.Retention);
  // Reports at most one error per pattern, since an empty text is never compiled. The two calls
  // are independent, so a node lacking both patterns gets an error under each key.
  auto pattern = [&](std::string_view key, const std::string& text) {
    if (text.empty()) {
      r.AddNodeError(n.Name, key, msg::kRequired);
    } else if (auto e = RegexError(text)) {
      r.AddNodeError(n.Name, key, *e);
    }
  };
  pattern("success_pattern", n.Ratio.SuccessPattern);
  pattern("failure_pattern", n.FailurePattern);
  ValidateGroupBy(n, r);
  if (n.HistogramLimit < 0) r.AddNodeError(n.Name, "histogram_limit", msg::kNegative);
}

}  // namespace fq::config::v3::rules
