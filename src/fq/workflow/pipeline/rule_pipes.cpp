// The rule pipes of one workflow and source group, one per rule, in kind order.
#include "fq/base/format.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/names.h"
#include "fq/workflow/pipeline/builder.h"
#include "fq/workflow/statprocessors/calculators.h"

namespace fq::workflow::pipeline {

namespace hist = metrics::histogram;

// Pipes are appended as regexes, ratios, traces, securities, top-Ks and last the cluster rule. The
// first filter list or pipe that fails ends the whole build with its error, and the pipes
// collected so far go away with `out`, none of them started here.
Result<Builder::PipeList> Builder::RulePipes(ptypes::WorkflowContext& c,
                                             const std::shared_ptr<LogObjectPool>& pool,
                                             const Identity& id, const model::PipelineDef& def) {
  PipeList out;
  const auto& rules = def.Rule;
  // Takes the result by value so that the pipe can be moved out of it; a failed result leaves
  // `out` as it was.
  auto add = [&](Result<std::shared_ptr<ptypes::LogPipe>> pipe) -> Result<void> {
    if (!pipe) return std::unexpected(pipe.error());
    out.push_back(std::move(*pipe));
    return Ok();
  };
  // Called once per rule, so that each pipe builder can take over a list of its own by move.
  // `kind` is the metric time filter for the looped rules and the cluster time filter for the
  // cluster rule.
  auto filters = [&](const std::vector<model::FilterDef>& defs, std::string_view kind) {
    return Filters(c.Name, defs, kind, def);
  };
  for (const auto& rule : rules.Regexes) {
    auto f = filters(rule.FilterDefs, kMetricTimeFilter);
    if (!f) return std::unexpected(f.error());
    if (auto r = add(RegexRulePipe(c, rule, pool, def, std::move(*f), id)); !r)
      return std::unexpected(r.error());
  }
  for (const auto& rule : rules.Ratios) {
    auto f = filters(rule.FilterDefs, kMetricTimeFilter);
    if (!f) return std::unexpected(f.error());
    if (auto r = add(RatioRulePipe(c, rule, pool, def, std::move(*f), id)); !r)
      return std::unexpected(r.error());
  }
  // An aggregator agent gets no trace pipes, and as TraceRulePipe is not called then, no trace
  // thresholds are registered from here either. The other rule kinds are built in every mode.
  if (rt_->GetAgentMode() != model::kAgentModeAggregator) {
    for (const auto& rule : rules.Traces) {
      auto f = filters(rule.FilterDefs, kMetricTimeFilter);
      if (!f) return std::unexpected(f.error());
      if (auto r = add(TraceRulePipe(c, rule, pool, def, std::move(*f), id)); !r)
        return std::unexpected(r.error());
    }
  }
  for (const auto& rule : rules.Securities) {
    auto f = filters(rule.FilterDefs, kMetricTimeFilter);
    if (!f) return std::unexpected(f.error());
    if (auto r = add(SecurityRulePipe(c, rule, pool, def, std::move(*f))); !r)
      return std::unexpected(r.error());
  }
  // No filter list is built for these rules: TopKRulePipe starts its chain with the
  // source-specific processors instead.
  for (const auto& rule : rules.TopKs)
    if (auto r = add(TopKRulePipe(c, rule, pool, def)); !r) return std::unexpected(r.error());
  // A definition holds at most one cluster rule, hence a test rather than a loop.
  if (rules.Cluster) {
    auto f = filters(rules.Cluster->FilterDefs, kClusterTimeFilter);
    if (!f) return std::unexpected(f.error());
    if (auto r = add(ClusterRulePipe(c, *rules.Cluster, pool, def, std::move(*f))); !r)
      return std::unexpected(r.error());
  }
  return out;
}

// The pattern stage shared by trace and security pipes. A parser is handed the pattern's group
// names to store captures under; a filter gets the pattern alone and can supply no fields to later
// stages. A null pattern is an error, as the parser branch dereferences it.
Result<std::shared_ptr<ptypes::LogProcessor>> Builder::RegexStage(const std::string& pipe_name,
                                                                  const RegexPtr& pattern,
                                                                  bool parser) const {
  if (!pattern) return Errorf("rule pipe %s has no pattern", pipe_name);
  if (parser)
    return Make(ptypes::ctor::kRegexParser, Sprintf("%s-regex-parser", pipe_name),
                ptypes::RegexParserArgs{pattern, pattern->GroupNames()});
  return Make(ptypes::ctor::kRegexFilter, pipe_name, ptypes::RegexFilterArgs{pattern});
}

// Builds a small tree and returns its root: `main` runs the filters, its successor counts
// successes and failures into `counts`, and its dependent stat pipe reads `counts` and works out
// the ratio. The two sides meet only in that collector and in the metric names below.
Result<std::shared_ptr<ptypes::LogPipe>> Builder::RatioRulePipe(
    ptypes::WorkflowContext& c, const model::RatioRule& rule,
    const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def, Processors filters,
    const Identity& id) {
  const std::string group = def.Source.GroupName();
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  // With group `g` and friendly name `login`, the rule key is `g|login`, and the counted metrics
  // are `g|login_success` and `g|login_failure`. The calculator below reads them with `.count`
  // appended, so a change to one of these formats has to be made on both sides.
  const std::string rule_key = Sprintf("%s|%s", group, friendly);
  const std::string success = Sprintf("%s|%s_%s", group, friendly, "success");
  const std::string failure = Sprintf("%s|%s_%s", group, friendly, "failure");
  const Duration interval = Interval(rule.Interval);
  const Duration retention = Retention(rule.Retention);
  // Shared by the ratio processor, which gets it as its collector, and the stat pipe, which peeks
  // it as input.
  auto counts = std::make_shared<hist::IntermediateCollector>();

  const std::string processor_name = RulePipeName(def, {rule.Name, "processor"});
  auto ratio = Make(ptypes::ctor::kRatioProcessor, processor_name,
                    ptypes::RatioProcessorArgs{id.tag, id.logical_source, success,
                                               rule.SuccessPattern, failure, rule.FailurePattern,
                                               interval, retention, counts});
  if (!ratio) return std::unexpected(ratio.error());
  auto processor_pipe =
      Pipe(processor_name, c, {WithProcessors({*ratio}), WithLogObjectPool(pool)});

  auto main = Pipe(RulePipeName(def, {rule.Name, "main"}), c,
                   {WithProcessors(std::move(filters)), WithLogObjectPool(pool)});
  // The counting sits behind `main`, so that only records the filters let through are counted.
  main->AddSuccessor(processor_pipe);
  // The prefix is the friendly name without the group, which goes in separately as the source. The
  // flag for granular metrics is false here and true for trace rules.
  c.ThresholdChecker->SetThreshold(group, friendly, false, rule.Threshold);

  // Names the three results meant for the workflow's dispatch collector: for `g|login` these are
  // `g|login.ratio`, `g|login.anomaly1` and `g|login.anomaly2`. The raw success and failure counts
  // are not in the set.
  auto forward = std::make_shared<hist::SelectiveCollector>(
      c.DispatchCollector,
      std::set<std::string>{Sprintf("%s.ratio", rule_key), Sprintf("%s.%s", rule_key, "anomaly1"),
                            Sprintf("%s.%s", rule_key, "anomaly2")});
  const std::string stat_name = RulePipeName(def, {rule.Name, "ratio"});
  // The failure count is the first field: the ratio is the failures' share.
  auto calculator = statprocessors::NewRatioCalculator(
      *rt_, stat_name, id.tag, id.logical_source, Sprintf("%s.count", failure),
      Sprintf("%s.count", success), rule_key, interval, retention, forward);
  // As a dependent the stat pipe starts and stops with `main` and receives no records. It ticks at
  // half the rule's interval, so a 60 s interval is looked at every 30 s.
  main->AddDependent(
      NewStatPipe(pipe_rt_, stat_name, {calculator}, interval / 2, counts, forward, true));
  return main;
}

// A forker runs the filters and feeds two successors, one for the start pattern and one for the
// finish pattern. Each successor gets its own copy of the record, so a line that fits both
// patterns can be marked as a start in one and as a finish in the other.
Result<std::shared_ptr<ptypes::LogPipe>> Builder::TraceRulePipe(
    ptypes::WorkflowContext& c, const model::TraceRule& rule,
    const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def, Processors filters,
    const Identity& id) {
  // Checked first because the start pattern is dereferenced below for its group names.
  if (!rule.Start || !rule.Finish) return Errorf("trace rule %s needs a start and a finish pattern", rule.Name);
  const std::string group = def.Source.GroupName();
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  auto attrs = std::make_shared<model::ObservationAttributes>();
  attrs->Name = friendly;
  attrs->Source = group;
  attrs->SourceType = def.Source.Type;
  attrs->SourceName = def.Source.ShortGroupName();

  model::TraceCaptureDef capture;
  const auto& names = rule.Start->GroupNames();
  // The first group name is skipped and the rest become the ID fields: a list of two names yields
  // one path, the second. The size test keeps `begin() + 1` valid for an empty list. Only the
  // start pattern is asked, so the finish pattern has to capture under the same names for its
  // records to carry these fields.
  if (names.size() > 1) capture.IDFieldPaths.assign(names.begin() + 1, names.end());
  // These two names must equal the fields that `stage_pipe` adds below, or the tracer would look
  // for marks that no record carries.
  capture.IsStartedFieldPath = "trace-started";
  capture.IsFinishedFieldPath = "trace-finished";
  capture.GeneratedMetricPrefix = Sprintf("%s|%s", group, friendly);
  capture.Attributes = attrs;
  // The rule gives this limit in milliseconds: 1500 becomes 1.5 s.
  capture.MaxDuration = MillisToDuration(rule.Threshold.MaxDuration);

  // One tracer serves both the start and the finish pipe.
  auto tracer = Make(ptypes::ctor::kTracer, def.Name(),
                     ptypes::TracerArgs{id.tag, id.logical_source, Interval(rule.Interval),
                                        Retention(rule.Retention), capture, c.DispatchCollector,
                                        c.Notifier});
  if (!tracer) return std::unexpected(tracer.error());
  c.ThresholdChecker->SetThreshold(group, friendly, true, rule.Threshold);

  // One flag, taken from the start pattern, sets the stage kind of both pipes: with a named list
  // of two or more entries they parse, otherwise they only filter.
  const bool parser = names.size() >= 2;
  auto stage_pipe = [&](std::string_view part, const RegexPtr& pattern,
                        std::string_view field) -> Result<std::shared_ptr<DefaultLogPipe>> {
    const std::string name = RulePipeName(def, {rule.Name, part});
    auto stage = RegexStage(name, pattern, parser);
    if (!stage) return std::unexpected(stage.error());
    auto adder = Make(ptypes::ctor::kFieldAdder, Sprintf("%s-field-adder", name),
                      ptypes::FieldAdderArgs{{{std::string(field), "true"}}});
    if (!adder) return std::unexpected(adder.error());
    // The order matters: the adder marks only what the pattern stage passes on, and the tracer
    // comes last so that it sees both the captures and the mark.
    return Pipe(name, c, {WithProcessors({*stage, *adder, *tracer}), WithLogObjectPool(pool)});
  };
  auto start = stage_pipe("trace-start", rule.Start, "trace-started");
  if (!start) return std::unexpected(start.error());
  auto finish = stage_pipe("trace-finish", rule.Finish, "trace-finished");
  if (!finish) return std::unexpected(finish.error());
  auto forker = Pipe(RulePipeName(def, {rule.Name, "forker"}), c,
                     {WithProcessors(std::move(filters)), WithLogObjectPool(pool)});
  forker->AddSuccessor(*start);
  forker->AddSuccessor(*finish);
  return forker;
}

// One linear pipe: filters, parser, field matcher, field adder, detector, pusher. Each stage
// relies on what the earlier ones left in the record or let through.
Result<std::shared_ptr<ptypes::LogPipe>> Builder::SecurityRulePipe(
    ptypes::WorkflowContext& c, const model::SecurityRule& rule,
    const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def, Processors filters) {
  const std::string name = RulePipeName(def, {rule.Name});
  auto attrs = std::make_shared<model::ObservationAttributes>();
  attrs->Name = metrics::ToMetricFriendlyName(rule.Name);
  attrs->Source = def.Source.GroupName();
  attrs->SourceType = def.Source.Type;
  attrs->SourceName = def.Source.ShortGroupName();
  attrs->LogType = "fqac";
  const auto& detection = rule.DetectionFilter;

  Processors list = std::move(filters);
  // Always a parser, since the matcher and the detector look up fields by name.
  auto parser = RegexStage(name, rule.Pattern, true);
  if (!parser) return std::unexpected(parser.error());
  list.push_back(*parser);
  auto matcher = Make(ptypes::ctor::kFieldMatcher, name,
                      ptypes::FieldMatcherArgs{detection.Field, detection.MatchPattern});
  if (!matcher) return std::unexpected(matcher.error());
  list.push_back(*matcher);
  // Marks the records that got past the matcher; the detector below is given the same field name,
  // so the two strings must change together.
  auto adder = Make(ptypes::ctor::kFieldAdder, Sprintf("%s-field-adder", name),
                    ptypes::FieldAdderArgs{{{"isOffendingField", "true"}}});
  if (!adder) return std::unexpected(adder.error());
  list.push_back(*adder);
  // A negative threshold is raised to 0 before the cast, because -1 as an unsigned 64-bit value
  // would be 18446744073709551615.
  auto detector = Make(
      ptypes::ctor::kDetectorFilter, name,
      ptypes::DetectorFilterArgs{model::DetectorFilterDef{
          "isOffendingField", static_cast<uint64_t>(std::max<int64_t>(detection.Threshold, 0)),
          detection.SignatureField, detection.Window}});
  if (!detector) return std::unexpected(detector.error());
  list.push_back(*detector);
  ptypes::LogBufferedPusherArgs push;
  push.Def.MaxSize = kSecurityBufferSize;
  push.Def.Attributes = attrs;
  push.Def.FlushInterval = Duration::zero();
  push.Pusher = c.Pusher;
  auto pusher = Make(ptypes::ctor::kLogBufferedPusher, name, std::move(push));
  if (!pusher) return std::unexpected(pusher.error());
  list.push_back(*pusher);
  return Pipe(name, c, {WithProcessors(std::move(list)), WithLogObjectPool(pool)});
}

// The aggregator client and the agent mode both go to the processor, so the pipe has the same
// shape in every mode.
Result<std::shared_ptr<ptypes::LogPipe>> Builder::TopKRulePipe(
    ptypes::WorkflowContext& c, const model::TopKRule& rule,
    const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def) {
  const std::string name = RulePipeName(def, {rule.Name});
  auto attrs = std::make_shared<model::ObservationAttributes>();
  attrs->Name = Sprintf("%s.topk", metrics::ToMetricFriendlyName(rule.Name));
  attrs->Source = def.Source.GroupName();
  attrs->SourceType = def.Source.Type;
  attrs->SourceName = def.Source.ShortGroupName();
  attrs->LogType = "topk";
  auto list = SourceSpecificRulePipeProcessors(rt_->Processors(), name, def);
  if (!list) return std::unexpected(list.error());
  auto topk = Make(ptypes::ctor::kTopK, name,
                   ptypes::TopKArgs{model::TopKDef{attrs, rule.Pattern, rule.K, rule.LowerLimit,
                                                   rule.Separator, Interval(rule.Interval)},
                                    c.Pusher, rt_->GetEventManager(), c.HealthManager,
                                    &rt_->Logger(), rt_->GetAggregatorClient(),
                                    rt_->GetAgentMode()});
  if (!topk) return std::unexpected(topk.error());
  // Appended last, so that the source-specific processors have handled the record before it is
  // ranked.
  list->push_back(*topk);
  return Pipe(name, c, {WithProcessors(std::move(*list)), WithLogObjectPool(pool)});
}

// Works on an adjusted copy of the rule. The adjustments run in a fixed order and later ones
// overwrite earlier ones, so a config test has the last word on the load frequency.
Result<std::shared_ptr<ptypes::LogPipe>> Builder::ClusterRulePipe(
    ptypes::WorkflowContext& c, const model::ClusterRule& rule,
    const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def, Processors filters) {
  const std::string name = RulePipeName(def, {rule.Name, "clustering"});
  auto& log = rt_->Logger();
  model::ClusterRule adjusted = rule;  // the definition's rule stays as it is
  // A frequency of 60 s becomes 30 s here, unless onboarding or a config test replaces it below.
  if (rt_->GetAgentMode() == model::kAgentModeProcessor) {
    adjusted.LoadFrequency = adjusted.LoadFrequency / 2;
    log.Debug("Cluster rule load frequency for processor agent set to: %v", adjusted.LoadFrequency);
  }
  const bool onboarding = rt_->GetOnboardingState();
  if (onboarding) {
    adjusted.LoadFrequency = std::chrono::seconds(10);
    adjusted.TopLimit = 50;
    adjusted.SampleSize = 10;
    log.Debug(
        "Cluster rule applies for onboarding with frequency: %v, top limit: %d and sample size: "
        "%d",
        adjusted.LoadFrequency, adjusted.TopLimit, adjusted.SampleSize);
  }
  // Only the frequency is replaced: in an onboarding run the top limit of 50 and the sample size
  // of 10 stay.
  if (rt_->GetRunningConfigTest()) {
    adjusted.LoadFrequency = kConfigTestInterval;
    log.Debug("Cluster rule applies for config test, frequency: %v", adjusted.LoadFrequency);
  }
  auto specific = SourceSpecificRulePipeProcessors(rt_->Processors(), name, def);
  if (!specific) return std::unexpected(specific.error());
  Processors list = std::move(filters);
  // The definition's filters come first, so the source-specific processors and the clusterer get
  // only what those let through.
  list.insert(list.end(), specific->begin(), specific->end());
  // The clusterer gets its own shared, constant copy of the adjusted rule, which outlives this
  // call's local.
  auto clusterer = Make(
      ptypes::ctor::kClusterer, name,
      ptypes::ClustererArgs{c.Store, model::ClusterDef{"", def.Source,
                                                       std::make_shared<const model::ClusterRule>(
                                                           adjusted)}});
  if (!clusterer) return std::unexpected(clusterer.error());
  list.push_back(*clusterer);

  // Zero means no limiter. Onboarding wins over CPUFriendly, which wins over a throttle limit; a
  // rule with neither flag and a limit of 0 runs unthrottled and registers no recorder.
  int strategy = 0;
  if (onboarding)
    strategy = metrics::ratelimit::kStrategyStatic;
  else if (adjusted.CPUFriendly)
    strategy = metrics::ratelimit::kStrategyCPU;
  else if (adjusted.ThrottleLimitPerSecond >= 1)
    strategy = metrics::ratelimit::kStrategyStatic;

  std::vector<LogPipeOption> options{WithProcessors(std::move(list)), WithLogObjectPool(pool)};
  if (strategy != 0) {
    std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder =
        metrics::ratelimit::NewRecorder(rt_->RateLimitRuntime(), name);
    // The store and the pipe hold the same recorder, so the drops the pipe records are the ones
    // the store can read for this source.
    c.Store->RegisterDropRateRecorder(def.Source, recorder);
    // The limit counts records per one-second window. It is read from `rule`, which equals the
    // adjusted copy here because no adjustment touches it.
    std::shared_ptr<metrics::ratelimit::RateLimiter> limiter = metrics::ratelimit::New(
        rt_->RateLimitRuntime(), name, strategy,
        static_cast<int32_t>(rule.ThrottleLimitPerSecond), std::chrono::seconds(1));
    options.push_back(WithRateLimiters({limiter}));
    options.push_back(WithDropRateRecorder(recorder));
  }
  return Pipe(name, c, std::move(options));
}

}  // namespace fq::workflow::pipeline
