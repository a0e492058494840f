/*
 * Runs the whole-document checks over a decoded Config and collects their complaints in one
 * multierr::Error. ValidateConfigV2 drives the rest: field rules come first, then filters, inputs,
 * outputs and processors, and the names gathered on the way are what the workflow checks near the
 * end look references up in. The order of calls therefore matters, both for those lookups and for
 * the order of the messages. StructField holds the rules for a single field, and
 * ValidateConfigStruct applies them with paths that RulePath builds.
 */
#include "fq/config/v2/validation.h"

#include <cmath>
#include <set>
#include <utility>

#include "fq/base/format.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/inputs_validation.h"
#include "fq/config/v2/labels.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/outputs_validation.h"
#include "fq/config/v2/value_tests.h"
#include "fq/config/v2/workflow_validation.h"

namespace fq::config::v2 {
namespace {

// The rules of one field of the struct validation, reported in the validator's words.
struct StructField {
  std::string path;  // "Config.ProcessingRules.RegexRules[0].RuleCommons.Name"
  std::string_view name;
  // The caller's list, held by reference: a StructField serves the checks of one field and must
  // not outlive the list.
  multierr::Error& errs;

  // False when the rule failed, so that the field's later rules are not applied.
  bool Required(const std::string& value) {
    if (!value.empty()) return true;
    errs.Append(Errorf(msg::kFieldRequired, name, path));
    return false;
  }
  // An empty value passes, because the empty text compiles; a missing pattern is left to
  // RequiredIf.
  bool IsRegex(const std::string& value) {
    if (IsValidRegex(value)) return true;
    errs.Append(Errorf(msg::kFieldBadRegex, name, path, value));
    return false;
  }
  bool RequiredIf(bool condition, const std::string& value) {
    if (!condition || !value.empty()) return true;
    errs.Append(Errorf(msg::kFieldRequiredIf, name));
    return false;
  }
};

// The index counts from zero: ("TopKRules", 2, "Pattern") gives
// "Config.ProcessingRules.TopKRules[2].Pattern".
std::string RulePath(std::string_view list, size_t i, std::string_view field) {
  return Sprintf("Config.ProcessingRules.%s[%d].%s", list, i, field);
}

// The name of a rule that inlines the common fields, then its patterns (each a regex).
template <class R>
void CheckRuleList(const std::vector<std::shared_ptr<R>>& rules, std::string_view list,
                   std::initializer_list<std::pair<std::string_view, std::string R::*>> patterns,
                   multierr::Error& errs) {
  for (size_t i = 0; i < rules.size(); ++i) {
    // Null entries are skipped but still counted, so the index in a message stays the position in
    // the list.
    if (!rules[i]) continue;
    const R& r = *rules[i];
    StructField{RulePath(list, i, "RuleCommons.Name"), "Name", errs}.Required(r.RuleCommons.Name);
    // The member pointers let one loop serve rule types whose pattern fields have different names.
    for (const auto& [field, member] : patterns) {
      StructField{RulePath(list, i, field), field, errs}.IsRegex(r.*member);
    }
  }
}

}  // namespace

void ValidateConfigStruct(const Config& config, multierr::Error& errs) {
  StructField{"Config.Sources.Docker.LinePattern", "LinePattern", errs}.IsRegex(
      config.Sources.Docker.LinePattern);
  const Rule& rules = config.ProcessingRules;
  // These rules do not go through CheckRuleList, because their Pattern has a second rule that
  // depends on OpenTSDBMetric.
  for (size_t i = 0; i < rules.RegexRules.size(); ++i) {
    if (!rules.RegexRules[i]) continue;
    const RegexRule& r = *rules.RegexRules[i];
    StructField{RulePath("RegexRules", i, "RuleCommons.Name"), "Name", errs}.Required(
        r.RuleCommons.Name);
    StructField pattern{RulePath("RegexRules", i, "Pattern"), "Pattern", errs};
    // An empty Pattern compiles and so reaches the second rule: it is reported when OpenTSDBMetric
    // is false and accepted when it is true. A pattern that does not compile gets one error, and
    // RequiredIf is not asked.
    if (pattern.IsRegex(r.Pattern)) pattern.RequiredIf(!r.OpenTSDBMetric, r.Pattern);
  }
  CheckRuleList(rules.RatioRules, "RatioRules",
                {{"SuccessPattern", &RatioRule::SuccessPattern},
                 {"FailurePattern", &RatioRule::FailurePattern}},
                errs);
  CheckRuleList(
      rules.TraceRules, "TraceRules",
      {{"StartPattern", &TraceRule::StartPattern}, {"FinishPattern", &TraceRule::FinishPattern}},
      errs);
  CheckRuleList(rules.TopKRules, "TopKRules", {{"Pattern", &TopKRule::Pattern}}, errs);
  const auto& streams = config.Outputs.Streams;
  for (size_t i = 0; i < streams.size(); ++i) {
    const SendAsIsOptions& o = streams[i].SendAsIsOptions;
    StructField{Sprintf("Config.Outputs.Streams[%d].SendAsIsOptions.NestUnder", i), "NestUnder",
                errs}
        .RequiredIf(o.IncludeFQMetadata, o.NestUnder);
  }
}

// Allows a late-arrival window of at most 720 reporting intervals. The check applies only when
// original timestamps are switched on and IgnoreAfter is given; an unset switch counts as off.
void ValidateTimeBucketsForLateArrival(const LateArrivalHandling* late, Duration frequency,
                                       multierr::Error& errs) {
  constexpr int64_t kMaxIntervals = 720;
  if (late == nullptr || !late->Patterns || !late->Patterns->ReportWithOriginalTimestamp ||
      !*late->Patterns->ReportWithOriginalTimestamp || !late->Patterns->IgnoreAfter) {
    return;
  }
  // Without a frequency there is no interval to count in: the division below would give infinity,
  // and the window would be reported as too long.
  if (frequency.count() == 0) return;
  // Rounded up, so a started interval counts as a whole one. With a frequency of 1m, a window of
  // 12h is exactly 720 intervals and passes, while 12h1s becomes 721 and is reported with 12h as
  // the limit.
  const double intervals = std::ceil(static_cast<double>(late->Patterns->IgnoreAfter->count()) /
                                     static_cast<double>(frequency.count()));
  if (intervals > kMaxIntervals) {
    errs.Append(Errorf(msg::kIgnoreAfterTooLong, FormatDuration(frequency * kMaxIntervals),
                       FormatDuration(frequency)));
  }
}

void ValidateReportWithOriginalTimeClusterBuckets(const ClusterRule* cluster, multierr::Error& errs,
                                                  const Inputs& inputs) {
  // No cluster rule means no reporting frequency to compare the windows with.
  if (cluster == nullptr) return;
  const Duration frequency = cluster->LoadFrequency;
  auto check = [&](const std::optional<LateArrivalHandling>& late) {
    ValidateTimeBucketsForLateArrival(late ? &*late : nullptr, frequency, errs);
  };
  for (const auto& f : inputs.InputFiles) check(f.LateArrivalHandling);
  for (const auto& f : inputs.FQPortCollectors) check(f.LateArrivalHandling);
  for (const auto& k : inputs.Kubernetes) check(k.LateArrivalHandling);
  for (const auto& e : inputs.ECSContainers) check(e.LateArrivalHandling);
}

void ValidateWorkflowInputProcessorTuples(const Config& config, multierr::Error& errs) {
  // The views point into the config's own strings, which outlive this set.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& [name, w] : config.Workflows) {
    for (const auto& label : w.InputLabels) {
      for (const auto& processor : w.Processors) {
        // The set spans the workflows, so if two of them hold label a and processor p, the one
        // visited second is named in the error. A processor listed twice beside the same label in
        // one workflow is caught here as well.
        if (!pairs.emplace(label, processor).second) {
          errs.Append(Errorf(msg::kDuplicatePair, label, processor, name));
        }
      }
    }
  }
}

std::optional<Error> ValidateConfigV2(const Config& config, const ValidationSwitches& switches) {
  multierr::Error errs;
  ValidateConfigStruct(config, errs);
  // Starts empty and goes through ValidateFilters first, since the inputs, processors and
  // workflows below are checked against it.
  FilterMap filters;
  ValidateFilters(config.Filters, filters, errs);
  ValidateImports(config.Imports, errs);
  ValidateInputs(filters, switches, errs, config.Sources, config.FQSettings);
  ValidateReportWithOriginalTimeClusterBuckets(config.ProcessingRules.ClusterRule.get(), errs,
                                               config.Sources);
  ValidateProcessGroups(config.Sources.ProcessStats.ProcessGroups, errs);
  NameSet streams, archives, triggers;
  ValidateStreams(config, streams, switches, errs);
  ValidateArchives(config, archives, switches, errs);
  ValidateTriggers(config, triggers, switches, errs);
  {
    // A name shared by two kinds is reported once, while the second kind is visited.
    NameSet seen;
    for (const NameSet* kind : {&triggers, &streams, &archives}) {
      // One kind cannot repeat a name, so a failed insert means another kind has it. A name found
      // in all three kinds gives two errors.
      for (const auto& n : *kind) {
        if (!seen.insert(n).second) errs.Append(Errorf(msg::kDuplicateOutput, n));
      }
    }
  }
  const NameSet processors =
      AllProcessors(filters, switches, config.FQSettings.RuleMetricsPromStatsEnabled, errs,
                    config.ProcessingRules);
  ValidateProcessingRuleNames(processors, errs);
  const NameSet labels = AllLabels(config.Sources);
  ValidateFQSettings(labels, errs, config.FQSettings);
  const NameSet thresholds = AllThresholds(config.Thresholds, errs);
  // Trimmed like every other label text, so that "a, hb" names the heartbeat input as "hb".
  auto label_set = [](const std::string& text) {
    NameSet out;
    for (auto& l : ParseLabels(text)) out.insert(std::move(l));
    return out;
  };
  const NameSet health = label_set(config.Sources.AgentComponentsHealth.Labels);
  const NameSet heartbeat = label_set(config.Sources.AgentHeartbeat.Labels);
  // WorkflowReferences stores references to the local sets above, so they have to stay alive and
  // unchanged until this call returns.
  ValidateWorkflows(config,
                    WorkflowReferences{processors, triggers, streams, archives, labels, thresholds,
                                       filters, health, heartbeat},
                    switches, errs);
  ValidateWorkflowInputProcessorTuples(config, errs);
  errs.Append(config.ProcessingRules.Validate());
  // Gives no error when nothing was appended.
  return errs.ErrorOrNil();
}

}  // namespace fq::config::v2
