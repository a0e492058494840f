// The pipe of one regex rule: filters, source-specific processors, the regex stage, the
// log-to-metric generators the rule's settings select and the recorder of the last lines.
#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/metrics/names.h"
#include "fq/workflow/pipeline/builder.h"

namespace fq::workflow::pipeline {

namespace {

// What the rule's captures turn into. Which lists are filled decides the kind of generator:
// `multi` comes from dimension groups, the other members from the single captures, and the two
// ways are not mixed within one rule.
struct CaptureDefinitions {
  std::vector<model::DimensionCaptureDef> dimensions;
  std::vector<model::NumericCaptureDef> numerics;
  std::vector<model::MultiDimsCaptureDef> multi;
  ptypes::OccurrenceDef occurrence;
};

}  // namespace

// Collects the processors in the order a record meets them: the filters, the source-specific ones,
// the regex stage, then what the rule's settings select. OpenTSDB, script and distinct-count rules
// each end early with one processor of their own. The other rules get stat generators and, at the
// end, the recorder. Any processor that cannot be made fails the whole pipe.
Result<std::shared_ptr<ptypes::LogPipe>> Builder::RegexRulePipe(
    ptypes::WorkflowContext& c, const model::RegexRule& rule,
    const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def, Processors filters,
    const Identity& id) {
  const std::string pipe_name = Sprintf("%s-%s", def.Name(), rule.Name);
  const std::string source_id = def.Source.GroupName();
  const std::string metric = metrics::ToMetricFriendlyName(rule.Name);
  // The group and the metric joined, as in "g1|latency"; a capture named "ms" extends the metric
  // part to "g1|latency_ms", provided the friendly form leaves these names unchanged.
  const std::string rule_key = Sprintf("%s|%s", source_id, metric);
  const Duration interval = Interval(rule.Interval);
  const Duration retention = Retention(rule.Retention);
  // Moves the filters out, so it may run only once; each path calls it as its last step and
  // returns its result.
  auto finish = [&](Processors list) -> Result<std::shared_ptr<ptypes::LogPipe>> {
    Processors all = std::move(filters);
    all.insert(all.end(), list.begin(), list.end());
    return Pipe(pipe_name, c, {WithProcessors(std::move(all)), WithLogObjectPool(pool)});
  };

  // Made ahead of the other processors because registering a metric hands out its context,
  // although it joins the list last. The early-ending paths neither register nor append it.
  ptypes::AnomalyContextRecorderArgs recorder_args;
  recorder_args.Capacity = kRegexRecorderLines;
  recorder_args.Pooled = pool != nullptr;
  auto made_recorder = Make(ptypes::ctor::kAnomalyContextRecorder, pipe_name, recorder_args);
  if (!made_recorder) return std::unexpected(made_recorder.error());
  auto recorder = *made_recorder;
  auto context = std::dynamic_pointer_cast<ptypes::ContextProvider>(recorder);

  auto specific = SourceSpecificRulePipeProcessors(rt_->Processors(), pipe_name, def);
  if (!specific) return std::unexpected(specific.error());
  Processors list = std::move(*specific);

  // Checked before the pattern, since such a rule gets no regex stage and may come without one.
  if (rule.OpenTSDBMetric) {
    auto p = Make(ptypes::ctor::kOpenTSDBProcessor, pipe_name,
                  ptypes::OpenTSDBArgs{source_id, c.DispatchCollector});
    if (!p) return std::unexpected(p.error());
    list.push_back(*p);
    return finish(std::move(list));
  }

  if (!rule.Pattern) return Errorf("regex rule %s of %s has no pattern", rule.Name, def.Name());
  const auto& names = rule.Pattern->GroupNames();
  // Index 0 of the names is the whole match, so two or more names mean that the pattern has at
  // least one capture group.
  auto stage = RegexStage(pipe_name, rule.Pattern, names.size() >= 2);
  if (!stage) return std::unexpected(stage.error());
  list.push_back(*stage);

  // The script takes the place of the stat generators: no capture definitions, thresholds or
  // context sources are set up for such a rule.
  if (!rule.Script.empty()) {
    auto p = Make(ptypes::ctor::kLogToMetricJavascriptTransformer, pipe_name,
                  ptypes::JavascriptTransformerArgs{source_id, rule.Script, c.DispatchCollector});
    if (!p) return std::unexpected(p.error());
    list.push_back(*p);
    return finish(std::move(list));
  }

  const std::string mode = rt_->GetAgentMode();
  // Applies only if the distinct-count field is the pattern's sole capture group. With a second
  // group there are three names, and the rule goes on to the ordinary generators.
  if (!rule.DistinctCountDimension.empty() && names.size() == 2 &&
      names[1] == rule.DistinctCountDimension) {
    ptypes::DistinctCountArgs args;
    args.Tag = id.tag;
    args.SourceID = source_id;
    args.Field = rule.DistinctCountDimension;
    args.AgentMode = mode;
    args.Interval = interval;
    args.HealthManager = c.HealthManager;
    args.Logger = &rt_->Logger();
    // The mode decides where the counts go: a processor gets the aggregator client, an aggregator
    // the event manager and the collector, and a standalone agent the collector alone.
    if (mode == model::kAgentModeProcessor) {
      args.AggregatorClient = rt_->GetAggregatorClient();
    } else if (mode == model::kAgentModeAggregator) {
      args.EventManager = rt_->GetEventManager();
      args.Collector = c.DispatchCollector;
    } else if (mode == model::kAgentModeStandalone) {
      args.Collector = c.DispatchCollector;
    }
    auto p = Make(ptypes::ctor::kDistinctCountStatGenerator, pipe_name, std::move(args));
    if (!p) return std::unexpected(p.error());
    list.push_back(*p);
    return finish(std::move(list));
  }

  // Capture definitions; on the per-capture road each capture registers its threshold and
  // context source.
  const int64_t limit = HistogramLimit(rt_->Vars());
  std::vector<model::StatKind> stats(rule.EnabledStats.begin(), rule.EnabledStats.end());
  // Views the rule as its anomaly settings, so each definition below copies only that part and not
  // the whole rule.
  const model::AnomalySettings& anomaly = rule;
  CaptureDefinitions defs;
  // The threshold and the context source are filed under the same source group, so both can be
  // found for one metric. Every registration of the rule shares the one recorder as its context.
  auto register_metric = [&](const std::string& prefix, const std::string& context_name) {
    c.ThresholdChecker->SetThreshold(source_id, prefix, rule.GranularMetrics, rule.Threshold);
    c.Store->RegisterRuleContextSource(def.Workflow, source_id, context_name, rule.Description,
                                       context);
  };
  if (rule.DimensionsAsAttributes && !rule.DimensionsGroup.empty()) {
    for (const auto& g : rule.DimensionsGroup) {
      if (!g || g->SelectedDimensions.empty()) continue;
      defs.multi.push_back(model::MultiDimsCaptureDef{
          g->SelectedDimensions, rule_key, metric, rule.DimensionsAsAttributes, stats, anomaly,
          nullptr, rule.NumericDimension, limit, g->CustomSuffix});
    }
  } else {
    // Starts at 1 to pass over the whole match; unnamed groups are skipped because a definition
    // needs a field name.
    for (size_t i = 1; i < names.size(); ++i) {
      const std::string& capture = names[i];
      if (capture.empty()) continue;
      const std::string capture_metric =
          Sprintf("%s_%s", metric, metrics::ToMetricFriendlyName(capture));
      const std::string prefix = Sprintf("%s|%s", source_id, capture_metric);
      register_metric(capture_metric, capture_metric);
      // A named capture that the rule doesn't list as a dimension is taken as a number.
      if (std::find(rule.Dimensions.begin(), rule.Dimensions.end(), capture) !=
          rule.Dimensions.end()) {
        defs.dimensions.push_back(model::DimensionCaptureDef{
            capture, prefix, metric, rule.DimensionsAsAttributes, stats, anomaly, limit});
      } else {
        // Stays null when the rule has no adjustment for this capture.
        std::shared_ptr<const model::ValueAdjustmentRule> adjust;
        if (rule.ValueAdjustmentRules)
          if (auto it = rule.ValueAdjustmentRules->find(capture);
              it != rule.ValueAdjustmentRules->end())
            adjust = it->second;
        defs.numerics.push_back(
            model::NumericCaptureDef{capture, prefix, stats, anomaly, adjust, limit});
      }
    }
    // Filled in even if there are captures, but used only when neither a dimension nor a numeric
    // one was found.
    defs.occurrence = ptypes::OccurrenceDef{stats, rule_key, anomaly, limit};
  }

  const bool report = rt_->RuleMetricsEnabled() && !rule.DisableReportingInPrometheus;
  const std::string agg_group = def.Source.GroupNameForAggregation(id.logical_source);
  // Makes one generator and appends it to the list. `index` goes into the aggregation key, so
  // generators of the same rule must be given different numbers to keep their keys apart.
  auto generator = [&](std::string_view ctor, int32_t index,
                       decltype(ptypes::StatGeneratorArgs::Definition) definition,
                       std::string numeric_field = {}) -> Result<void> {
    ptypes::StatGeneratorArgs args{id.tag,
                                   id.logical_source,
                                   source_id,
                                   report,
                                   utils::GetStatAggKey(agg_group, rule.Name, index),
                                   interval,
                                   retention,
                                   std::move(definition),
                                   std::move(numeric_field),
                                   c.DispatchCollector,
                                   rule.GranularMetrics};
    auto p = Make(ctor, pipe_name, std::move(args));
    if (!p) return std::unexpected(p.error());
    list.push_back(*p);
    return Ok();
  };
  auto check = [](const Result<void>& r) { return r.has_value(); };
  Result<void> made = Ok();
  if (!defs.multi.empty()) {
    for (size_t i = 0; i < defs.multi.size() && check(made); ++i)
      made = generator(rule.NumericDimension.empty() ? ptypes::ctor::kMultiDimsOccurrenceStatGenerator
                                                     : ptypes::ctor::kMultiDimsNumericStatGenerator,
                       static_cast<int32_t>(i), defs.multi[i]);
    // The per-capture road registered its metrics while it read the captures; here the rule's
    // single metric is registered, once its generators exist.
    if (made) register_metric(metric, rule.Name);
  } else if (defs.dimensions.empty() && defs.numerics.empty()) {
    made = generator(ptypes::ctor::kOccurrenceStatGenerator, 0, defs.occurrence);
    if (made) register_metric(metric, rule.Name);
  } else if (!defs.dimensions.empty() && !defs.numerics.empty()) {
    // One generator for each pair, numbered across both loops: two dimensions and three numeric
    // captures give six, with 0 to 2 for the first dimension and 3 to 5 for the second. After a
    // failure the loops run out without making more, so the first error is the one returned.
    int32_t index = 0;
    for (const auto& d : defs.dimensions)
      for (const auto& n : defs.numerics)
        if (made) made = generator(ptypes::ctor::kDimensionNumericStatGenerator, index++, d, n.FieldPath);
  } else if (!defs.dimensions.empty()) {
    for (size_t i = 0; i < defs.dimensions.size() && check(made); ++i)
      made = generator(ptypes::ctor::kDimensionOccurrenceStatGenerator, static_cast<int32_t>(i),
                       defs.dimensions[i]);
  } else {
    for (size_t i = 0; i < defs.numerics.size() && check(made); ++i)
      made = generator(ptypes::ctor::kNumericCaptureStatGenerator, static_cast<int32_t>(i),
                       defs.numerics[i]);
  }
  if (!made) return std::unexpected(made.error());
  list.push_back(recorder);
  return finish(std::move(list));
}

}  // namespace fq::workflow::pipeline
