// Filter, rule and pipeline definitions of a workflow.
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/text/mask_patterns.h"
#include "fq/workflow/adaptor/adaptor.h"

namespace fq::workflow::adaptor {
namespace v2 = config::v2;

namespace {

// Filter patterns compile or fail the conversion: no filter runs without its pattern.
struct FilterCompiler {
  const std::string& filter;
  // Holds the first failure; later patterns of the same filter still compile but do not replace
  // it.
  std::optional<Error> failed;

  // A null result is not reported to the caller of this operator. The error waits in `failed`,
  // which CreateFilterDefs must check once FillCondition has returned.
  RegexPtr operator()(const std::string& pattern) {
    auto re = Regex::Compile(pattern);
    if (!re) {
      if (!failed)
        failed = Errorf("failed to compile pattern %q of filter %s, err: %v", pattern, filter,
                        re.error());
      return nullptr;
    }
    return std::move(*re);
  }
};

// Copies into `d` just the settings that the filter's type reads; the others keep their defaults,
// and a type not listed here adds nothing. There are two ways to fail: a bad pattern sets
// `compile.failed` and ends the whole conversion, while `keep` set to false drops this one filter.
void FillCondition(const View& view, const v2::FilterCondition& in, model::FilterConditionDef& d,
                   FilterCompiler& compile, const std::string& name, bool& keep) {
  const std::string& type = in.Type;
  // A missing type means regex. `d.Type` is not rewritten and stays empty, so readers of the
  // definition have to treat empty the same way.
  if (type.empty() || type == model::filter_type::kRegex) {
    d.Pattern = compile(in.Pattern);
    d.Negate = in.Negate;
  } else if (type == model::filter_type::kMask) {
    // A pattern of the filter's own wins over a predefined one, and then no Validate is set; the
    // table entry brings its own Validate along.
    if (!in.Pattern.empty()) {
      d.Pattern = compile(in.Pattern);
    } else if (!in.PredefinedPattern.empty()) {
      const auto& table = text::PredefinedMaskPatterns();
      if (auto it = table.find(in.PredefinedPattern); it != table.end()) {
        d.Pattern = it->second.Pattern;
        d.Validate = it->second.Validate;
      }
    }
    d.Mask = in.Mask;
    d.MaskCaptured = in.MaskCaptured;
  } else if (type == model::filter_type::kTimestamp) {
    auto ts = std::make_shared<model::TimestampFilterConfig>();
    ts->Pattern = compile(in.Pattern);
    ts->Format = in.Format;
    for (const auto& j : in.FromJSON) {
      auto e = std::make_shared<model::TimestampFilterFromJSON>();
      e->Path = j.Path;
      e->Format = j.Format;
      e->FieldPaths = model::SplitFieldPath(j.Path);
      ts->FromJSON.push_back(std::move(e));
    }
    d.TimestampFilterConfig = std::move(ts);
  } else if (type == model::filter_type::kEnrichment) {
    // The second argument is the owner named in the error line when a transformer is left out.
    // That neither fails the conversion nor drops the filter.
    d.Enrichments = ConvertEnrichment(view, &in.Enrichments, "filter " + name);
  } else if (type == model::filter_type::kCombination) {
    d.Operator = in.Operator;
    d.Negate = in.Negate;
    for (const auto& e : in.FiltersList) {
      model::FilterConditionDef c;
      // An entry with a filter name is a reference: just the name is stored, without checking that
      // it is defined, and any inline settings beside it are ignored. Inline entries carry their
      // pattern themselves; types other than regex and custom attributes keep only the type.
      if (!e.FilterName.empty()) {
        c.FilterName = e.FilterName;
      } else {
        c.Type = e.Type;
        if (e.Type.empty() || e.Type == model::filter_type::kRegex) {
          c.Pattern = compile(e.Pattern);
          c.Negate = e.Negate;
        } else if (e.Type == model::filter_type::kCustomAttributes) {
          c.Key = e.Key;
          c.Value = e.Value;
          c.Pattern = compile(e.Pattern);
          c.Negate = e.Negate;
        }
      }
      d.FiltersList.push_back(std::move(c));
    }
  } else if (type == model::filter_type::kBufferedTrace) {
    d.FailurePattern = compile(in.FailurePattern);
    d.TraceIDPattern = compile(in.TraceIDPattern);
    // The latency pattern is optional and stays null when absent, whereas the two patterns above
    // are compiled even when their text is empty.
    if (in.LatencyPattern) d.LatencyPattern = compile(*in.LatencyPattern);
    d.LatencyThreshold = in.LatencyThreshold;
    d.SuccessSampleRate = in.SuccessSampleRate;
    d.TraceDeadline = in.TraceDeadline;
  } else if (type == model::filter_type::kDropJSONFields) {
    d.FieldPaths = in.FieldPaths;
  } else if (type == model::filter_type::kSourceDetection) {
    auto sd = ConvertSourceDetection(&in.SourceDetection);
    if (!sd) {
      // A source detection that cannot be converted is logged and costs this filter alone, unlike
      // a bad pattern elsewhere, which stops the conversion.
      view.Logger().Error("Failed to convert parse source detection filter, err: %v", sd.error());
      keep = false;
      return;
    }
    d.SourceDetection = std::move(*sd);
  } else if (type == model::filter_type::kCustomAttributes) {
    d.Key = in.Key;
    d.Value = in.Value;
    d.Pattern = compile(in.Pattern);
    d.Negate = in.Negate;
  } else if (type == model::filter_type::kGzipDecompressor) {
    d.KeepLogIfFailed = in.KeepLogIfFailed;
  } else if (type == model::filter_type::kExtractJSONField) {
    d.FieldPath = in.FieldPath;
    d.KeepLogIfFailed = in.KeepLogIfFailed;
  } else if (type == model::filter_type::kLogLevelDetector) {
    d.Pattern = compile(in.Pattern);
    d.FieldName = in.FieldName;
    d.FallbackValue = in.FallbackValue;
  } else if (type == model::filter_type::kSplitWithDelimiter) {
    // An empty delimiter means splitting at line breaks.
    d.Delimiter = in.Delimiter.empty() ? "\n" : in.Delimiter;
  } else if (type == model::filter_type::kLogFilterJavascript ||
             type == model::filter_type::kLogTransformerJavascript ||
             type == model::filter_type::kEnrichmentUsingJavascript) {
    d.Script = in.Script;
    d.KeepLogIfFailed = in.KeepLogIfFailed;
  } else if (type == model::filter_type::kBufferedOTLPTrace ||
             type == model::filter_type::kBufferedElasticAPM) {
    // Both trace buffers share the deadline and the sampling settings; the payload, type and
    // latency-path settings are read for Elastic APM alone.
    const bool apm = type == model::filter_type::kBufferedElasticAPM;
    if (apm) {
      d.PayloadSeparator = in.PayloadSeparator;
      d.EnabledTypes = in.EnabledTypes;
      d.OptimizeTypes = in.OptimizeTypes;
    }
    d.TraceDeadline = in.TraceDeadline;
    d.ShouldFilterTraces = in.ShouldFilterTraces;
    // The sampling settings count only when traces are filtered. With filtering off the failure
    // value pattern is not even compiled, so a bad one cannot fail the conversion.
    if (d.ShouldFilterTraces) {
      d.LatencyThreshold = in.LatencyThreshold;
      d.SuccessSampleRate = in.SuccessSampleRate;
      d.FailurePath = in.FailurePath;
      d.FailureValuePattern = compile(in.FailureValuePattern);
      if (apm) {
        d.TransactionLatencyPath = in.TransactionLatencyPath;
        d.SpanLatencyPath = in.SpanLatencyPath;
      }
    }
  }
}

// Resolves names to copies of their definitions, in the order of `names`. A name without a
// definition is skipped silently, and a name given twice yields two copies.
std::vector<model::FilterDef> Refs(const FilterDefMap& defs, const std::vector<std::string>& names) {
  std::vector<model::FilterDef> list;
  for (const auto& n : names)
    if (auto it = defs.find(n); it != defs.end()) list.push_back(it->second);
  return list;
}

// A rule pattern that does not compile is absent; validation has checked it before.
RegexPtr ParseRegex(const std::string& pattern) {
  auto re = Regex::Compile(pattern);
  return re ? std::move(*re) : nullptr;
}

// Bits for the groups of threshold keys a rule kind reads. Trace rules pass kMaxDuration |
// kConsecutive (2 + 16 = 18), so an "upper_limit_absolute" in their map is ignored. A new group
// needs the next free bit, 32.
enum Reads : unsigned {
  kAnomaly = 1,
  kMaxDuration = 2,
  kInterval = 4,
  kAbsolute = 8,
  kConsecutive = 16,
};

// Keys that are missing from the map leave their field at its default, so a limit that was not
// given stays distinct from a limit of 0.
model::RuleThreshold Threshold(const std::map<std::string, double>& t, unsigned reads) {
  model::RuleThreshold out;
  const auto take = [&](const char* key, std::optional<double>& field) {
    if (auto it = t.find(key); it != t.end()) field = it->second;
  };
  if (reads & kAnomaly) take("anomaly_probability_percentage", out.AnomalyScoreLimit);
  if (reads & kMaxDuration) take("max_duration", out.MaxDuration);
  if (reads & kInterval) {
    take("upper_limit_per_interval", out.IntervalUpperLimit);
    take("lower_limit_per_interval", out.IntervalLowerLimit);
  }
  if (reads & kAbsolute) {
    take("upper_limit_absolute", out.AbsoluteUpperLimit);
    take("lower_limit_absolute", out.AbsoluteLowerLimit);
  }
  if (reads & kConsecutive) {
    // Thresholds arrive as doubles, and the cast cuts off the fraction: 3.7 becomes 3.
    if (auto it = t.find("consecutive"); it != t.end())
      out.Consecutive = static_cast<int64_t>(it->second);
  }
  return out;
}

// Each setting falls back to the process-wide default on its own, and only when it is absent: an
// explicit false or 0 in the rule is kept. Callers pass the rule itself as `out`, so the values
// land in the rule's own fields.
void Anomaly(const View& view, const v2::AnomalySettings& in, model::AnomalySettings& out) {
  const auto defaults = view.AnomalyDefaults();
  out.AnomalyConfidencePeriod =
      in.AnomalyConfidencePeriod.value_or(defaults.AnomalyConfidencePeriod);
  out.AnomalyTolerance = in.AnomalyTolerance.value_or(defaults.AnomalyTolerance);
  out.SkipEmptyIntervals = in.SkipEmptyIntervals.value_or(defaults.SkipEmptyIntervals);
  out.OnlyReportNonZero = in.OnlyReportNonZero.value_or(defaults.OnlyReportNonZero);
  out.AnomalyCoefficient = in.AnomalyCoefficient.value_or(defaults.AnomalyCoefficient);
}

model::RegexRule FromRegex(const View& view, const v2::RegexRule& r, const FilterDefMap& defs) {
  model::RegexRule o;
  o.Name = r.RuleCommons.Name;
  o.Description = r.RuleCommons.Description;
  o.Pattern = ParseRegex(r.Pattern);
  // "max_duration" is the one threshold group not read for regex rules.
  o.Threshold = Threshold(r.RuleCommons.TriggerThresholds,
                          kAnomaly | kInterval | kAbsolute | kConsecutive);
  o.Dimensions = r.Dimensions;
  o.DimensionsAsAttributes = r.DimensionsAsAttributes;
  o.DisableReportingInPrometheus = r.DisableReportingInPrometheus;
  o.DistinctCountDimension = r.DistinctCountDimension;
  o.Script = r.Script;
  o.OpenTSDBMetric = r.OpenTSDBMetric;
  o.GranularMetrics = r.GranularMetrics;
  o.DimensionNumberLimit = r.DimensionNumberLimit;
  o.NumericDimension = r.NumericDimension;
  for (const auto& g : r.DimensionsGroup) {
    // The configured groups are pointers and may be null; such entries are left out.
    if (!g) continue;
    o.DimensionsGroup.push_back(
        std::make_shared<const model::DimGroup>(model::DimGroup{g->SelectedDimensions,
                                                                g->CustomSuffix}));
  }
  o.Interval = r.RuleCommons.Interval;
  o.Retention = r.RuleCommons.Retention;
  o.EnabledStats = r.EnabledStats;
  o.FilterDefs = Refs(defs, r.RuleCommons.Filters);
  // The adjustment map is optional in the model and stays absent when the rule has no adjustments,
  // rather than becoming an empty map.
  if (!r.ValueAdjustmentRules.empty()) {
    o.ValueAdjustmentRules.emplace();
    for (const auto& [k, v] : r.ValueAdjustmentRules)
      (*o.ValueAdjustmentRules)[k] = std::make_shared<const model::ValueAdjustmentRule>(
          model::ValueAdjustmentRule{v.Operator, v.Operand});
  }
  Anomaly(view, r.AnomalySettings, o);
  return o;
}

std::shared_ptr<const model::ClusterRule> FromCluster(const v2::ClusterRule& r,
                                                      const FilterDefMap& defs) {
  auto o = std::make_shared<model::ClusterRule>();
  o->Name = r.Name;
  o->TopLimit = r.TopLimit;
  o->SampleSize = r.SampleSize;
  o->LoadFrequency = r.LoadFrequency;
  o->Retention = r.Retention;
  o->CPUFriendly = r.CPUFriendly;
  // The limit is not copied as written: it is worked out from the configured value together with
  // the CPU-friendly flag.
  o->ThrottleLimitPerSecond = model::ClusterThrottleLimit(r.ThrottleLimitPerSecond, r.CPUFriendly);
  o->EnableSendAllPatternsToDestinations = r.EnableSendAllPatternsToDestinations;
  o->FilterDefs = Refs(defs, r.Filters);
  return o;
}

}  // namespace

Result<FilterDefMap> CreateFilterDefs(const View& view, const std::vector<v2::Filter>& filters) {
  FilterDefMap map;
  // An aggregator returns before any pattern is compiled, so a bad filter cannot fail it. With
  // this map empty, Refs finds nothing for the rules either.
  if (view.AgentMode() == model::kAgentModeAggregator) return map;
  for (const auto& f : filters) {
    model::FilterDef d;
    d.Name = f.Name;
    d.Type = f.FilterCondition.Type;
    // A fresh compiler per filter ties `failed` to this filter's name and patterns.
    FilterCompiler compile{f.Name, std::nullopt};
    bool keep = true;
    FillCondition(view, f.FilterCondition, d, compile, f.Name, keep);
    // This has to come before the definition is stored, since `d` may hold null patterns at this
    // point. The first filter with a bad pattern ends the conversion.
    if (compile.failed) return std::unexpected(*compile.failed);
    if (keep) {
      map[f.Name] = std::move(d);
    } else {
      // The last filter of a name decides even when it is dropped: an earlier definition under
      // that name must go too, or references would resolve to the one that was replaced.
      map.erase(f.Name);
    }
  }
  return map;
}

// Walks the processor names in the workflow's order and collects the rules of each kind that carry
// the name. A name that matches no rule adds nothing, and the search does not stop at the first
// match, so two trace rules of one name are both taken.
std::vector<model::RuleDef> FromRuleMapToRuleDefs(const View& view,
                                                  const v2::WorkflowConfig& workflow,
                                                  const FilterDefMap& defs,
                                                  const v2::Rule& rules) {
  model::RuleDef out;
  out.Name = workflow.Name;
  for (const auto& name : workflow.Processors) {
    // The cluster rule is tried first and claims its name: a rule of another kind with the same
    // name is not looked up.
    if (rules.ClusterRule && rules.ClusterRule->Name == name) {
      out.Cluster = FromCluster(*rules.ClusterRule, defs);
      continue;
    }
    // Placed after the cluster check, so that a cluster rule named by the workflow is still found
    // while onboarding, and the other kinds are not.
    if (view.Onboarding()) continue;
    for (const auto& r : rules.TraceRules) {
      if (!r || r->RuleCommons.Name != name) continue;
      model::TraceRule o;
      o.Name = r->RuleCommons.Name;
      o.Start = ParseRegex(r->StartPattern);
      o.Finish = ParseRegex(r->FinishPattern);
      o.Threshold = Threshold(r->RuleCommons.TriggerThresholds, kMaxDuration | kConsecutive);
      o.Interval = r->RuleCommons.Interval;
      o.Retention = r->RuleCommons.Retention;
      o.FilterDefs = Refs(defs, r->RuleCommons.Filters);
      out.Traces.push_back(std::move(o));
    }
    for (const auto& r : rules.RatioRules) {
      if (!r || r->RuleCommons.Name != name) continue;
      model::RatioRule o;
      o.Name = r->RuleCommons.Name;
      o.SuccessPattern = ParseRegex(r->SuccessPattern);
      o.FailurePattern = ParseRegex(r->FailurePattern);
      // Ratio rules read no absolute limits, so those keys are ignored here.
      o.Threshold =
          Threshold(r->RuleCommons.TriggerThresholds, kAnomaly | kInterval | kConsecutive);
      o.Interval = r->RuleCommons.Interval;
      o.Retention = r->RuleCommons.Retention;
      o.FilterDefs = Refs(defs, r->RuleCommons.Filters);
      out.Ratios.push_back(std::move(o));
    }
    for (const auto& r : rules.RegexRules)
      if (r && r->RuleCommons.Name == name) out.Regexes.push_back(FromRegex(view, *r, defs));
    // Security rules take no trigger thresholds from a map; their limit and window sit in the
    // detection filter, whose match pattern is compiled separately from the rule's main pattern.
    for (const auto& r : rules.SecurityRules) {
      if (r.Name != name) continue;
      model::SecurityRule o;
      o.Name = r.Name;
      o.Pattern = ParseRegex(r.Pattern);
      o.DetectionFilter.Field = r.DetectionFilter.Field;
      o.DetectionFilter.MatchPattern = ParseRegex(r.DetectionFilter.MatchPattern);
      o.DetectionFilter.Threshold = r.DetectionFilter.Threshold;
      o.DetectionFilter.Window = r.DetectionFilter.Window;
      o.DetectionFilter.SignatureField = r.DetectionFilter.SignatureField;
      o.FilterDefs = Refs(defs, r.Filters);
      out.Securities.push_back(std::move(o));
    }
    for (const auto& r : rules.TopKRules) {
      if (!r || r->RuleCommons.Name != name) continue;
      model::TopKRule o;
      o.Name = r->RuleCommons.Name;
      o.Pattern = ParseRegex(r->Pattern);
      o.K = r->K;
      o.LowerLimit = r->LowerLimit;
      o.Separator = r->Separator;
      o.Interval = r->RuleCommons.Interval;
      o.FilterDefs = Refs(defs, r->RuleCommons.Filters);
      out.TopKs.push_back(std::move(o));
    }
    // These rules work on a metric name: they have no pattern to compile, and the missing anomaly
    // settings are filled from the view as for regex rules.
    for (const auto& r : rules.StatAnomalyRules) {
      if (r.RuleCommons.Name != name) continue;
      model::StatAnomalyRule o;
      o.Name = r.RuleCommons.Name;
      o.Retention = r.RuleCommons.Retention;
      o.MetricName = r.MetricName;
      o.Threshold =
          Threshold(r.RuleCommons.TriggerThresholds, kAnomaly | kInterval | kConsecutive);
      Anomaly(view, r.AnomalySettings, o);
      out.StatAnomalies.push_back(std::move(o));
    }
  }
  // Can only be decided after the loop, once it is known that no processor named a cluster rule.
  if (view.Onboarding() && !out.Cluster)
    out.Cluster = std::make_shared<const model::ClusterRule>(model::OnboardingClusterRule());
  return {std::move(out)};
}

Result<std::vector<model::PipelineDef>> FromWorkflowToPipelineDef(
    const View& view, std::string_view tag, const v2::WorkflowConfig& workflow,
    std::vector<v2::Inputs>& groups, const std::vector<v2::Filter>& filters,
    const v2::Rule& rules, const std::vector<v2::WorkflowCondition>& conditions) {
  // Comes first because it supplies the filter definitions that the rules and the workflow's own
  // filters are resolved against. It can also write defaults into `groups`, so the caller's input
  // groups may differ afterwards.
  auto sources = GetSourceDefs(view, tag, groups, filters);
  if (!sources) return std::unexpected(sources.error());
  const auto rule_defs = FromRuleMapToRuleDefs(view, workflow, sources->filter_defs, rules);

  std::vector<model::FilterDef> workflow_filters;
  // A single `Filter` takes precedence: the `Filters` list is then not looked at, even when the
  // single name has no definition and the workflow ends up without filters.
  if (!workflow.Filter.empty()) {
    if (auto it = sources->filter_defs.find(workflow.Filter); it != sources->filter_defs.end())
      workflow_filters.push_back(it->second);
  } else {
    workflow_filters = Refs(sources->filter_defs, workflow.Filters);
  }
  std::vector<model::WorkflowConditionDef> workflow_conditions;
  if (!conditions.empty()) {
    std::map<std::string, const v2::WorkflowCondition*> by_name;
    // The pointers refer into `conditions`, which must stay unchanged while the map is in use. For
    // a repeated name the later condition wins.
    for (const auto& c : conditions) by_name[c.Name] = &c;
    // The result follows the order in the workflow, and names without a condition are skipped.
    for (const auto& name : workflow.Conditions)
      if (auto it = by_name.find(name); it != by_name.end())
        workflow_conditions.push_back({it->second->Name, it->second->Type});
  }

  std::vector<model::PipelineDef> out;
  for (const auto& source : sources->sources) {
    // There is exactly one rule record, so three sources give three definitions and no sources
    // give an empty list. A second record would multiply the pipelines.
    for (const auto& rule : rule_defs) {
      model::PipelineDef d;
      d.Workflow = workflow.Name;
      d.WorkflowConditions = workflow_conditions;
      d.Filters = workflow_filters;
      d.Source = source;
      d.Rule = rule;
      // `Filters` above holds what the workflow itself applies; this is the full set of
      // definitions, including those that the workflow does not name.
      d.AllFilterDefs = sources->filter_defs;
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace fq::workflow::adaptor
