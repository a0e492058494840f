/*
 * Builds the pipes a workflow's log lines pass through and links them into a tree. BuildPipes is
 * the entry: it makes what is new for a definition, links it only when everything was made, and
 * returns just the top-level pipes. A source-level pipe is shared by the workflows that read the
 * source; below it hangs one source-workflow pipe per workflow, and below that the rule, log
 * forwarder and event forwarder pipes. A workflow-level pipe beside them carries the statistics
 * pipes. Maps and key sets in the builder remember what exists, and RemoveSource clears a source's
 * entries.
 */
#include "fq/workflow/pipeline/builder.h"

#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/number_text.h"
#include "fq/codec/record.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/names.h"
#include "fq/model/source_tags.h"
#include "fq/stats/health/forwarder.h"
#include "fq/workflow/statprocessors/calculators.h"
#include "fq/workflow/statprocessors/threshold_checker.h"
#include "fq/workflow/store/cluster_provider.h"

namespace fq::workflow::pipeline {

namespace hist = metrics::histogram;

namespace {

// The workflow's destination as the health forwarder's target.
class PusherHealth final : public model::HealthPusher {
 public:
  explicit PusherHealth(std::shared_ptr<model::Pusher> p) : p_(std::move(p)) {}
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override {
    return p_->SaveHealth(ctx, entries);
  }

 private:
  std::shared_ptr<model::Pusher> p_;
};

std::shared_ptr<hist::StatCollector> NoOpCollector() {
  // One instance, made on the first call, serves all pipes that need a collector only to fill a
  // place.
  static auto c = std::make_shared<hist::NoOpStatCollector>();
  return c;
}

// Two filters named a and b give "[a b]"; an empty list gives "[]".
std::string FilterNames(const std::vector<model::FilterDef>& defs) {
  std::string out = "[";
  for (size_t i = 0; i < defs.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += defs[i].Name;
  }
  return out + "]";
}

}  // namespace

// The argument order matters: BuildPipes stores keys as workflow then group, and RemoveSource must
// build the same text to find them again.
std::string PipeKey(std::string_view workflow, std::string_view group) {
  return Sprintf("%s%s%s", workflow, kKeySeparator, group);
}

int64_t LogBufferSize(const runtime::Vars& vars) {
  std::string text = vars.Get("FQ_LOG_BUFFER_SIZE");
  if (text.empty()) return kDefaultLogBufferSize;
  // A text that does not parse falls back to the default just as an unset variable does, and no
  // error reaches the caller.
  auto parsed = store::ParseSizeSetting(text);
  return parsed ? *parsed : kDefaultLogBufferSize;
}

Duration LogBufferFlushInterval(const runtime::Vars& vars) {
  auto parsed = ParseDuration(vars.Get("FQ_LOG_BUFFER_FLUSH_INTERVAL"));
  return parsed ? *parsed : kDefaultLogBufferFlushInterval;
}

int64_t HistogramLimit(const runtime::Vars& vars) {
  return number::ParseInt(vars.Get("FQ_MAX_HISTOGRAMS_PER_PROCESSOR"))
      .opt()
      .value_or(kDefaultHistogramLimit);
}

// The cast drops the fraction, so 1500.7 becomes 1500 ms. An absent value becomes zero, which
// Interval and Retention read as "not set".
Duration MillisToDuration(const std::optional<double>& ms) {
  if (!ms) return Duration::zero();
  return std::chrono::milliseconds(static_cast<int64_t>(*ms));
}

// Feeds the debug line BuildPipes writes when it skips the rule pipes. Conditions, filters and the
// rule appear by name only, which keeps the line short.
std::string PipelineDefText(const model::PipelineDef& def) {
  std::string conditions = "[";
  for (size_t i = 0; i < def.WorkflowConditions.size(); ++i) {
    if (i > 0) conditions.push_back(' ');
    conditions += def.WorkflowConditions[i].Name;
  }
  conditions += "]";
  return Sprintf("{Workflow:%s WorkflowConditions:%s Filters:%s Source:%+v Rule:{Name:%s}}",
                 def.Workflow, conditions, FilterNames(def.Filters), def.Source, def.Rule.Name);
}

// The attribute provider is read through rt_, not through the parameter, which has been moved from
// by then; rt_ must therefore be initialised before attributes_.
Builder::Builder(std::shared_ptr<const BuilderRuntime> rt, Duration recording_interval,
                 Duration metric_retention, std::shared_ptr<model::SourceGenerator> generator)
    : rt_(std::move(rt)),
      recording_interval_(recording_interval),
      metric_retention_(metric_retention),
      attributes_(rt_->GetAttributeProvider()),
      generator_(std::move(generator)) {
  // These are plain pointers that own nothing: the runtime's logger and clock must live as long as
  // pipe_rt_ is used.
  pipe_rt_.logger = &rt_->Logger();
  pipe_rt_.clock = &rt_->GetClock();
  pipe_rt_.settings = LogPipeSettings::FromVars(rt_->Vars(), rt_->Logger());
}

Builder::Identity Builder::IdentityOf(const model::PipelineDef& def) const {
  Identity id;
  // Without an attribute provider the whole identity stays empty, the agent tag included.
  if (!attributes_) return id;
  id.tag = rt_->GetTag();
  // The custom tags are fetched first because both the source tags and the logical source are
  // worked out from them.
  id.custom = attributes_->GetCustomTags(def.Source.GroupName());
  auto tags = model::MapToSourceTags(def.Source.Type, &id.custom.Tags);
  id.logical_source = model::GetOrConstructLogicalSource(&id.custom.Tags, def.Source.Type,
                                                         def.Source.ShortGroupName(), tags);
  return id;
}

// The constructor name picks the row in the processor registry, and the argument type must be the
// one that row reads. Errors are passed back untouched for the caller to return.
Result<std::shared_ptr<ptypes::LogProcessor>> Builder::Make(std::string_view constructor,
                                                            std::string name,
                                                            ptypes::ProcessorArgs args) const {
  return BuildProcessor(rt_->Processors(),
                        ptypes::ProcessorRequest{std::string(constructor), std::move(name),
                                                 std::move(args)});
}

Result<Builder::Processors> Builder::Filters(std::string_view name,
                                             const std::vector<model::FilterDef>& defs,
                                             std::string_view time_kind,
                                             const model::PipelineDef& def) const {
  // AllFilterDefs goes along with the definitions to build, so the factory has the full set at
  // hand as well as the ones chosen here.
  return CreateFilterProcessors(rt_->FilterTypes(), rt_->Processors(), name, defs, time_kind,
                                generator_, def.Source, def.AllFilterDefs);
}

std::shared_ptr<DefaultLogPipe> Builder::Pipe(std::string name, const ptypes::WorkflowContext& c,
                                              std::vector<LogPipeOption> options) const {
  return NewLogPipe(std::move(name), c.HealthManager, pipe_rt_, options);
}

// A config test overrides everything, even an interval set by the rule. Otherwise a rule interval
// of 30 s stays 30 s, and a zero one becomes the builder's recording interval.
Duration Builder::Interval(Duration rule_interval) const {
  if (rt_->GetRunningConfigTest()) {
    rt_->Logger().Debug("Interval duration for config test: 2s");
    return kConfigTestInterval;
  }
  return rule_interval == Duration::zero() ? recording_interval_ : rule_interval;
}

// Zero means "not set" here too, but a config test does not change the retention.
Duration Builder::Retention(Duration rule_retention) const {
  return rule_retention == Duration::zero() ? metric_retention_ : rule_retention;
}

std::string Builder::RulePipeName(const model::PipelineDef& def,
                                  std::initializer_list<std::string_view> parts) const {
  std::string joined;
  for (auto p : parts) {
    // The dash depends on the text so far being non-empty. For a definition named p, the parts a
    // and b give "p-a-b"; an empty first part adds no dash of its own, so an empty part and b give
    // "p-b".
    if (!joined.empty()) joined.push_back('-');
    joined.append(p);
  }
  return Sprintf("%s-%s", def.Name(), joined);
}

// Works in two phases: first all new pipes are made, then they are linked and recorded. The result
// holds only pipes without a parent, the workflow-level pipe first. The first definition of a
// workflow on a new source returns two pipes; a second definition for the same workflow and source
// returns an empty list, as what it adds is hung below pipes that exist.
Result<std::vector<std::shared_ptr<ptypes::LogPipe>>> Builder::BuildPipes(
    const std::shared_ptr<ptypes::WorkflowContext>& workflow, std::shared_ptr<LogObjectPool> pool,
    const model::PipelineDef& def) {
  if (!workflow) return Errorf("no workflow context for pipeline %s", def.Name());
  auto& c = *workflow;
  // The steps below dereference these three without further tests. The pusher is optional and is
  // tested at each use.
  if (!c.Store || !c.HealthManager || !c.MetricsRegistryManager)
    return Errorf("workflow %s needs a store, a health manager and a metrics registry manager",
                  c.Name);
  const Identity id = IdentityOf(def);
  // The workflow's name decides this, not the context pointer. It stays fixed for the whole call,
  // as fail and done both depend on it.
  const bool new_workflow = !workflows_.contains(c.Name);

  // What this call writes into the workflow context, put back when the build fails.
  auto saved_dispatch = c.DispatchCollector;
  auto saved_checker = c.ThresholdChecker;
  auto saved_filters = c.FilterDefs;
  auto saved_conditions = c.ConditionDefs;
  auto saved_pipe = c.WorkflowLevelPipe;
  // Only the context fields need restoring. The builder's maps and key sets are not written until
  // everything is made, and pipes made so far go away with their shared pointers.
  auto fail = [&](const Error& err) -> Result<PipeList> {
    if (new_workflow) {
      c.DispatchCollector = saved_dispatch;
      c.ThresholdChecker = saved_checker;
      c.FilterDefs = saved_filters;
      c.ConditionDefs = saved_conditions;
      c.WorkflowLevelPipe = saved_pipe;
    }
    return std::unexpected(err);
  };

  std::shared_ptr<DefaultLogPipe> workflow_pipe;
  if (new_workflow) {
    auto a = std::make_shared<hist::IntermediateCollector>();
    auto b = std::make_shared<hist::IntermediateCollector>();
    // Values handed to the dispatch collector are meant for both the store and a, which feeds the
    // threshold pipe. It must be in place before WorkflowLevelPipe runs, since the snapshot and
    // anomaly pipes are built on it.
    c.DispatchCollector = std::make_shared<hist::DispatchCollector>(
        std::vector<std::shared_ptr<hist::StatCollector>>{c.Store, a}, b);
    auto checker = statprocessors::NewThresholdChecker(*rt_, c.Name, rt_->GetGracePeriod(),
                                                       c.ThresholdDefs, c.Store);
    if (!checker) return fail(checker.error());
    c.ThresholdChecker = *checker;
    // The first definition to bring the workflow sets these; later ones leave them alone.
    // LogForwarderPipe takes its on-demand conditions from here, so they too come from that first
    // definition.
    c.FilterDefs = def.Filters;
    c.ConditionDefs = def.WorkflowConditions;
    // The threshold pipe reads what the dispatch collector hands its second target.
    auto pipe = WorkflowLevelPipe(c, pool, def, id, a);
    if (!pipe) return fail(pipe.error());
    workflow_pipe = *pipe;
    c.WorkflowLevelPipe = workflow_pipe;
  }
  PipeList out;
  // Every successful return goes through here, the early ones too. A workflow whose first source
  // needs no line pipes is thus still recorded, and its workflow-level pipe is still returned.
  auto done = [&]() -> Result<PipeList> {
    if (new_workflow) {
      workflows_.insert_or_assign(c.Name, workflow);
      out.insert(out.begin(), workflow_pipe);
    }
    return out;
  };

  const auto& source = def.Source;
  // A statistics source has no line pipes of its own; the workflow-level pipe is all it can add.
  if (source.IsStatSource()) return done();
  // The agent's own health does not travel as log lines: the workflow's pusher becomes the health
  // forwarder's default target. With a pusher that lacks the "health" feature nothing is set and
  // no pipes are made, while without a pusher the source goes on to the ordinary line pipes.
  if (source.AgentComponentsHealth && c.Pusher) {
    if (c.Pusher->Features().Contains("health") && c.HealthForwader)
      c.HealthForwader->OverridePusher("default", std::make_shared<PusherHealth>(c.Pusher));
    return done();
  }
  // Heartbeats follow the same pattern, with the pusher given to the usage beater.
  if (source.AgentHeartbeat && c.Pusher) {
    if (c.Pusher->Features().Contains("heartbeat") && c.UsageBeaterStrategy)
      c.UsageBeaterStrategy->SetPusher(c.Pusher);
    return done();
  }

  // The group alone finds the source-level pipe, which workflows share. The key adds the workflow
  // and guards the rule and forwarder pipes, which each workflow has for itself.
  const std::string group = source.GroupName();
  const std::string key = PipeKey(c.Name, group);

  std::shared_ptr<SourceLevelProviders> providers;
  bool providers_new = false;
  if (auto it = sources_.find(group); it != sources_.end()) {
    providers = it->second;
  } else {
    auto made = SourceLevelPipe(c, pool, def, id);
    if (!made) return fail(made.error());
    providers = *made;
    // The new providers are not entered in sources_ yet: a later failure in this call must leave
    // no half-built source for the next call to find.
    providers_new = true;
  }
  std::shared_ptr<ptypes::LogPipe> source_workflow;
  bool source_workflow_new = false;
  // A source pipe already known may still lack a branch for this workflow. That happens when a
  // second workflow reads the same source.
  if (auto it = providers->per_workflow.find(c.Name); it != providers->per_workflow.end()) {
    source_workflow = it->second;
  } else {
    auto made = SourceWorkflowPipe(c, pool, def, id);
    if (!made) return fail(made.error());
    source_workflow = *made;
    source_workflow_new = true;
  }

  PipeList rules;
  // The rule pipes are made once per workflow and source. A key already in the set means they hang
  // below the source-workflow pipe.
  bool make_rules = !log_rules_.contains(key) && source.SupportsProcessingRules();
  if (make_rules) {
    auto made = RulePipes(c, pool, id, def);
    if (!made) return fail(made.error());
    rules = std::move(*made);
  } else {
    rt_->Logger().Debug("skipping rule pipes creation for pipeline def %s", PipelineDefText(def));
  }
  std::shared_ptr<ptypes::LogPipe> log_forwarder, event_forwarder;
  if (c.Pusher) {
    auto features = c.Pusher->Features();
    // The key test keeps a second definition of the same workflow and source from adding another
    // forwarder, which would push each line twice.
    if (features.Contains("log") && source.LogForwardEligible() && !log_forwarders_.contains(key)) {
      auto made = LogForwarderPipe(c, def, id);
      if (!made) return fail(made.error());
      log_forwarder = *made;
    }
    if (features.Contains("event") && source.ProducesEvents() &&
        !event_forwarders_.contains(key)) {
      auto made = EventForwarderPipe(c, def, id);
      if (!made) return fail(made.error());
      event_forwarder = *made;
    }
  }

  // Everything is made: link it. The source-workflow pipe gets its successors before it is
  // hung below a source-level pipe that may already run.
  if (make_rules) {
    for (const auto& r : rules) source_workflow->AddSuccessor(r);
    log_rules_.insert(key);
    rt_->Logger().Debug("rule pipes created for key %s", key);
  }
  if (log_forwarder) {
    source_workflow->AddSuccessor(log_forwarder);
    log_forwarders_.insert(key);
  }
  if (event_forwarder) {
    source_workflow->AddSuccessor(event_forwarder);
    event_forwarders_.insert(key);
  }
  // An existing source-workflow pipe is already a successor, and adding it again would hand it
  // each line twice.
  if (source_workflow_new) {
    providers->per_workflow.insert_or_assign(c.Name, source_workflow);
    providers->pipe->AddSuccessor(source_workflow);
  }
  if (providers_new) sources_.insert_or_assign(group, providers);
  // Done on each call that gets this far, not only for new providers: a second workflow sharing
  // the source has its own context, whose store must learn of the recorder as well.
  if (providers->context_recorder) c.Store->RegisterContextSource(group, providers->context_recorder);
  // Only the source-level pipe is returned; the pipes below it are reached as its successors.
  if (providers_new) out.push_back(providers->pipe);
  return done();
}

// The pipe holds no line processors of its own and serves as the parent of three statistics pipes:
// threshold check, registry snapshot and anomaly. The caller must have set the context's dispatch
// collector and threshold checker first. A calculator that cannot be built makes the whole call
// fail.
Result<std::shared_ptr<DefaultLogPipe>> Builder::WorkflowLevelPipe(
    ptypes::WorkflowContext& c, const std::shared_ptr<LogObjectPool>& pool,
    const model::PipelineDef& def, const Identity& id,
    std::shared_ptr<hist::StatCollector> threshold_input) {
  auto pipe = Pipe(Sprintf("workflow-level-pipe-%s", c.Name), c,
                   {WithScope(model::Scope::kWorkflowScope), WithLogObjectPool(pool)});

  // The no-op collector takes the output place, so the checks put nothing back into the dispatch
  // collector.
  auto threshold = NewStatPipe(pipe_rt_, Sprintf("%s-threshold-check-pipe", c.Name),
                               {c.ThresholdChecker}, kThresholdCheckInterval, threshold_input,
                               NoOpCollector(), true);
  std::string snapshot_name = Sprintf("%s-registry-metrics-snapshot-pipe", c.Name);
  // The roles are turned round here: the input is the no-op collector, and what the snapshotter
  // takes from the workflow's registry goes to the dispatch collector.
  auto snapshot = NewStatPipe(
      pipe_rt_, snapshot_name,
      {statprocessors::NewRegistrySnapshotter(*rt_, snapshot_name,
                                              c.MetricsRegistryManager->GetOrCreate(c.Name))},
      kWorkflowStatInterval, NoOpCollector(), c.DispatchCollector, true);
  std::string anomaly_name = Sprintf("%s-workflow-all-metrics-anomaly-pipe", c.Name);
  // Made without processors at first, because each calculator below needs the interval of the pipe
  // it will run in.
  auto anomaly = NewStatPipe(pipe_rt_, anomaly_name, {}, kWorkflowStatInterval,
                             c.DispatchCollector, c.DispatchCollector, true);
  // These rules come from the definition that first brought the workflow, since this method runs
  // only for a new one. Without any, the pipe stays empty but is still attached.
  for (const auto& rule : def.Rule.StatAnomalies) {
    auto calc = statprocessors::NewAnomalyCalculator(
        *rt_, anomaly_name, id.tag, id.logical_source, anomaly->Interval(), metric_retention_,
        rule.MetricName, c.DispatchCollector,
        {statprocessors::WithThreshold(c.ThresholdChecker, rule.Threshold),
         statprocessors::WithAnomalySettings(rule)});
    if (!calc) return std::unexpected(calc.error());
    anomaly->AddProcessor(*calc);
  }
  pipe->AddDependent(threshold);
  pipe->AddDependent(snapshot);
  pipe->AddDependent(anomaly);
  return pipe;
}

// Runs once for a source until RemoveSource forgets it. What it takes from the context, such as
// the dispatch collector and the archive settings, therefore comes from the workflow that first
// brought the source.
Result<std::shared_ptr<Builder::SourceLevelProviders>> Builder::SourceLevelPipe(
    ptypes::WorkflowContext& c, const std::shared_ptr<LogObjectPool>& pool,
    const model::PipelineDef& def, const Identity& id) {
  const auto& source = def.Source;
  const std::string group = source.GroupName();
  const std::string name = Sprintf("source-level-pipe-%s", group);
  auto p = std::make_shared<SourceLevelProviders>();

  ptypes::IncomingLineTrackerArgs tracker_args;
  tracker_args.Tag = id.tag;
  tracker_args.LogicalSource = id.logical_source;
  // A null success value only gives the variable a start; both branches below replace it before it
  // is tested.
  Result<std::shared_ptr<ptypes::LogProcessor>> tracker = std::shared_ptr<ptypes::LogProcessor>();
  // Both conditions must hold for the no-op tracker. An aggregator without granular metrics still
  // gets the full one, with the group, retention, collector and report interval it needs.
  if (rt_->GetAgentMode() == model::kAgentModeAggregator &&
      rt_->GetGranularIncomingMetricsEnabled()) {
    tracker = Make(ptypes::ctor::kNoOpIncomingLineTracker,
                   Sprintf("%s-incoming-line-tracker", name), std::move(tracker_args));
  } else {
    tracker_args.GroupName = group;
    tracker_args.Retention = metric_retention_;
    tracker_args.Collector = c.DispatchCollector;
    tracker_args.EnableIncomingLineAnomalies = source.EnableIncomingLineAnomalies;
    tracker_args.ReportInterval = rt_->GetReportIntervalConfigurator();
    if (def.ParentSource)
      tracker_args.ParentSource =
          std::pair(def.ParentSource->Type, def.ParentSource->ShortGroupName());
    tracker = Make(ptypes::ctor::kIncomingLineTracker, name, std::move(tracker_args));
  }
  if (!tracker) return std::unexpected(tracker.error());
  p->incoming_line_tracker = *tracker;

  auto recorder = Make(ptypes::ctor::kAnomalyContextRecorder, name,
                       ptypes::AnomalyContextRecorderArgs{rt_->GetCaptureSize(),
                                                          rt_->GetCaptureByteSize(),
                                                          rt_->GetCaptureDuration(),
                                                          pool != nullptr});
  if (!recorder) return std::unexpected(recorder.error());
  // The recorder plays two parts: it is a processor in the pipe and the provider the store asks
  // for context lines. Both pointers share one object, so the store sees the lines that this pipe
  // recorded.
  p->context_recorder = std::dynamic_pointer_cast<ptypes::ContextProvider>(*recorder);
  if (!p->context_recorder)
    return Errorf("processor %s made by %s keeps no context lines", (*recorder)->Name(),
                  ptypes::ctor::kAnomalyContextRecorder);

  // The order of the list sets what each processor sees. The tracker stands before the filters and
  // meets lines they will drop; the detector, the recorder and the archive come after them and
  // meet only lines that passed.
  Processors list{p->incoming_line_tracker};
  auto filters = Filters(name, source.FilterDefs, kNoOpTimeFilter, def);
  if (!filters) return std::unexpected(filters.error());
  list.insert(list.end(), filters->begin(), filters->end());
  if (source.AutoLogLevelDetector) {
    auto detector = Make(ptypes::ctor::kDefaultLogLevelDetector, name, ptypes::NameOnlyArgs{});
    if (!detector) return std::unexpected(detector.error());
    list.push_back(*detector);
  }
  list.push_back(*recorder);
  // Both the workflow's switch and the source's own eligibility are needed. The empty path order
  // and template leave the layout to the recorder.
  if (c.FQArchiveEnabled && source.ArchiveEligible()) {
    auto archive = Make(ptypes::ctor::kArchiveRecorder, name,
                        ptypes::ArchiveRecorderArgs{"fq", "fq-archive", c.FQObservationWriter,
                                                    c.FQObservationSchema, source, id.custom.Tags,
                                                    id.custom.Metadata, {}, ""});
    if (!archive) return std::unexpected(archive.error());
    p->archive_recorder = *archive;
    list.push_back(*archive);
  }
  p->pipe = Pipe(name, c,
                 {WithProcessors(std::move(list)), WithScope(model::Scope::kSourceScope),
                  WithLogObjectPool(pool)});
  return p;
}

// The workflow's filters come first, so the archives below get only the lines the workflow keeps.
// The filters run in this pipe and not in the shared one above, where they would drop lines for
// other workflows too.
Result<std::shared_ptr<DefaultLogPipe>> Builder::SourceWorkflowPipe(
    ptypes::WorkflowContext& c, const std::shared_ptr<LogObjectPool>& pool,
    const model::PipelineDef& def, const Identity& id) {
  const std::string name =
      Sprintf("source-workflow-level-pipe-%s-%s", c.Name, def.Source.GroupName());
  auto filters = Filters(name, def.Filters, kNoOpTimeFilter, def);
  if (!filters) return std::unexpected(filters.error());
  Processors list = std::move(*filters);
  if (c.CustomerArchiveEnabled) {
    for (const auto& w : c.CustomerObservationWriters) {
      // The recorders of one pipe share its name, so each writer's recorder gets a kind of its
      // own, "user-" with a newly made KSUID. One that cannot be built fails the whole pipe.
      auto archive = Make(ptypes::ctor::kArchiveRecorder, name,
                          ptypes::ArchiveRecorderArgs{
                              "user-" + KSUID(rt_->GetClock()), w.Integration, w.Writer,
                              c.FQObservationSchema, def.Source, id.custom.Tags,
                              id.custom.Metadata, w.PathOrder, w.PathTemplate});
      if (!archive) return std::unexpected(archive.error());
      list.push_back(*archive);
    }
  }
  return Pipe(name, c,
              {WithProcessors(std::move(list)), WithScope(model::Scope::kWorkflowSourceScope),
               WithLogObjectPool(pool)});
}

// Both forwarders use this for the attributes they push with. For a workflow w and what "forward",
// the text "w.forward" is turned into a metric-friendly name.
model::ObservationAttributes Builder::ForwardAttributes(const ptypes::WorkflowContext& c,
                                                        const model::PipelineDef& def,
                                                        const Identity& id, std::string_view what,
                                                        std::string_view log_type) const {
  model::ObservationAttributes a;
  a.Name = metrics::ToMetricFriendlyName(Sprintf("%s.%s", c.Name, what));
  a.Source = def.Source.GroupName();
  a.SourceType = def.Source.Type;
  a.SourceName = def.Source.ShortGroupName();
  a.LogType = std::string(log_type);
  if (attributes_) {
    a.CustomTags = id.custom.Tags;
    a.TagsMetadata = id.custom.Metadata;
  }
  return a;
}

Result<std::shared_ptr<DefaultLogPipe>> Builder::LogForwarderPipe(ptypes::WorkflowContext& c,
                                                                  const model::PipelineDef& def,
                                                                  const Identity& id) {
  const auto& source = def.Source;
  const std::string name = Sprintf("log-forwarder-pipe-%s-%s", c.Name, source.GroupName());
  Processors list;
  for (const auto& cond : c.ConditionDefs) {
    // Other condition types are passed over here. The on-demand processors go into the list before
    // the pusher, so a line must get past them to be forwarded.
    if (cond.Type != "on_demand") continue;
    auto p = Make(ptypes::ctor::kOnDemandProcessor, name,
                  ptypes::OnDemandProcessorArgs{cond, attributes_, source});
    if (!p) return std::unexpected(p.error());
    list.push_back(*p);
  }
  ptypes::LogBufferedPusherArgs args;
  args.Def.MaxSize = LogBufferSize(rt_->Vars());
  args.Def.FlushInterval = LogBufferFlushInterval(rt_->Vars());
  // The attributes are shared and const, so the pusher can hold on to them without a copy and
  // nothing can change them through this pointer.
  args.Def.Attributes = std::make_shared<const model::ObservationAttributes>(
      ForwardAttributes(c, def, id, "forward", "log"));
  args.Pusher = c.Pusher;
  // Type and schema must both match before the pusher is told to take its data from the "_value"
  // field; otherwise DataFromField keeps its default.
  if (source.Type == "fqportcollector" && source.Schema == "FlattenedObservation")
    args.DataFromField = "_value";
  if (source.Type == "otlp") args.DataAsOTLP = source.DataType;
  auto pusher = Make(ptypes::ctor::kLogBufferedPusher, name, std::move(args));
  if (!pusher) return std::unexpected(pusher.error());
  list.push_back(*pusher);
  return Pipe(name, c,
              {WithProcessors(std::move(list)), WithScope(model::Scope::kWorkflowSourceScope)});
}

// Has a single processor, the event pusher. Unlike the log forwarder it adds no on-demand
// conditions and no buffer settings.
Result<std::shared_ptr<DefaultLogPipe>> Builder::EventForwarderPipe(ptypes::WorkflowContext& c,
                                                                    const model::PipelineDef& def,
                                                                    const Identity& id) {
  const std::string name =
      Sprintf("event-forwarder-pipe-%s-%s", c.Name, def.Source.GroupName());
  auto pusher = Make(ptypes::ctor::kEventPusher, name,
                     ptypes::EventPusherArgs{c.Pusher,
                                             std::make_shared<const model::ObservationAttributes>(
                                                 ForwardAttributes(c, def, id, "event-forward",
                                                                   "event"))});
  if (!pusher) return std::unexpected(pusher.error());
  return Pipe(name, c,
              {WithProcessors({*pusher}), WithScope(model::Scope::kWorkflowSourceScope)});
}

// Forgets the source so that a later BuildPipes makes its pipes again. It stops no pipe: the
// builder only lets go of its own pointers and keys. The workflow's entry stays, so its
// workflow-level pipe is not built a second time.
void Builder::RemoveSource(std::string_view group, std::string_view workflow) {
  if (auto it = sources_.find(group); it != sources_.end()) sources_.erase(it);
  // An unknown workflow is passed over without an error, and the keys below are still erased.
  if (auto it = workflows_.find(workflow); it != workflows_.end() && it->second->Store) {
    it->second->Store->UnRegisterContextSource(group);
    it->second->Store->UnRegisterRuleContextSource(group);
  }
  std::string key = PipeKey(workflow, group);
  // All three keys must go with the source entry. One left behind would make BuildPipes skip that
  // pipe when it builds the source again.
  log_rules_.erase(key);
  log_forwarders_.erase(key);
  event_forwarders_.erase(key);
}

}  // namespace fq::workflow::pipeline
