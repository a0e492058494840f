/*
 * Runs a workflow configuration from its first check to its last stop. RunWorkflows builds what
 * the workflows share (events, health, the process holder, the pipeline manager, the output maps),
 * gathers it in a RunShared, has BuildWorkflow assemble the selected workflows one after another
 * in name order, and then blocks until the context ends. Stoppers go into one stop register as
 * parts come up, and a guard runs that register on whichever return is taken, so an error halfway
 * needs no cleanup of its own. CheckWorkflowRun repeats the checks that need just the document and
 * the environment. WorkflowRun moves the blocking run onto a task: PrepareWorkflowRun checks,
 * Start waits until the run is running or has ended, and Wait joins it and gives its result.
 */
#include "fq/agent/workflow_run.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include "fq/agent/compaction_client.h"
#include "fq/agent/graph_run.h"
#include "fq/agent/inject.h"
#include "fq/agent/metadata.h"
#include "fq/agent/workflow_aggregation.h"
#include "fq/agent/workflow_archives.h"
#include "fq/agent/workflow_backend.h"
#include "fq/agent/workflow_discovery.h"
#include "fq/agent/workflow_heartbeat.h"
#include "fq/agent/workflow_services.h"
#include "fq/archive/archiver/handler.h"
#include "fq/archive/destinations.h"
#include "fq/archive/runtime.h"
#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/task.h"
#include "fq/destinations/register.h"
#include "fq/holders/aggregator_views.h"
#include "fq/holders/process_runtime.h"
#include "fq/holders/workflow_views.h"
#include "fq/ingest/attributes/provider.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/promstats.h"
#include "fq/metrics/registry.h"
#include "fq/model/event/manager.h"
#include "fq/model/masking.h"
#include "fq/model/noop.h"
#include "fq/model/org_settings.h"
#include "fq/net/http_server.h"
#include "fq/output/multi_pusher.h"
#include "fq/output/notify/multi_notifier.h"
#include "fq/runtime/env.h"
#include "fq/runtime/host.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"
#include "fq/stats/beater.h"
#include "fq/stats/health/forwarder.h"
#include "fq/stats/health/manager.h"
#include "fq/workflow/adaptor/adaptor.h"
#include "fq/workflow/adaptor/outputs.h"
#include "fq/workflow/aggregator/server.h"
#include "fq/workflow/discovery/watch_master.h"
#include "fq/workflow/pipeline/manager.h"
#include "fq/workflow/ptypes/contracts.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/store/cluster_provider.h"
#include "fq/workflow/store/provider.h"

namespace fq::agent {
namespace v2 = config::v2;

namespace {
// Cuts the text at colons and drops empty pieces, so "a::b:" gives "a" and "b" and an empty text
// gives an empty list. The loop lets `start` equal the size: for "a:" the second round begins at
// 2, finds no colon, takes the end as one, adds nothing, and moves `start` to 3, which ends it.
std::vector<std::string> SplitColons(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) colon = text.size();
    if (colon > start) out.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}
}  // namespace

// The two lists are exact workflow keys and key prefixes, in that order, as the braces fill the
// filter by position. When both values are empty the filter is empty too, and PassesWorkflowFilter
// takes that as "run everything".
model::WorkflowFilter WorkflowFilterFromVars(const runtime::Vars& vars) {
  return {SplitColons(vars.Get("FQ_WORKFLOWS")), SplitColons(vars.Get("FQ_WORKFLOW_PREFIXES"))};
}

// The factory reads the process holder when it is called, not when it is made, so it has to be
// called after RunWorkflows has initialised the holder. It starts the reporters itself; the caller
// gets stoppers of running components and has to put them in its register.
WorkflowReporterFactory DefaultWorkflowReporters() {
  return [](const Context& ctx, const WorkflowReporterRequest& req)
             -> Result<std::vector<std::shared_ptr<runtime::Stopper>>> {
    auto rt = holders::WorkflowReporterRuntime(holders::ProcessRuntime::Process());
    std::vector<std::shared_ptr<runtime::Stopper>> out;
    // A reporter that started is stopped with the run, also when a later one fails.
    auto keep = [&out](std::shared_ptr<Component> c) {
      // Adapts a Component to the Stopper interface the register takes. It shares ownership, so a
      // reporter stays alive as long as its stopper is held, even though the local pointers here
      // go away.
      struct Held final : runtime::Stopper {
        std::shared_ptr<Component> c;
        std::string Name() const override { return c->Name(); }
        Result<void> Stop(const Context& d) override { return c->Stop(d); }
      };
      auto st = std::make_shared<Held>();
      st->c = std::move(c);
      out.push_back(std::move(st));
    };
    auto observations = workflow::reporters::NewObservationReporter(
        rt, req.workflow, req.pusher, req.notifier, req.rule_contexts, req.store);
    if (!observations) return std::unexpected(observations.error());
    if (auto r = (*observations)->Start(ctx); !r) return std::unexpected(r.error());
    keep(*observations);
    // Without a cluster pusher the workflow has no clustering, and the observation reporter is the
    // single entry returned. BuildWorkflow sets the pusher just for workflows that list the
    // cluster rule among their processors.
    if (req.cluster_pusher) {
      auto clusters = workflow::reporters::NewClusterReporter(
          rt, req.workflow, req.store, req.cluster_pusher, req.samples_per_cluster,
          req.include_pattern_info_in_samples);
      if (auto r = clusters->Start(ctx); !r) {
        // The error return carries no list, so the caller could not stop the observation reporter
        // that already runs. It is stopped here, and a failure to do so is dropped in favour of
        // the start error.
        for (auto& st : out) (void)st->Stop(ctx);
        return std::unexpected(r.error());
      }
      keep(clusters);
    }
    return out;
  };
}

// Fills the registry with the three groups in a fixed order and ends at the first failure, which
// leaves the earlier groups registered. RunWorkflows and CheckWorkflowRun both come here with a
// fresh registry of their own, so the check knows the same destination types as the start.
Result<void> RegisterWorkflowDestinations(output::DestinationRegistry& types) {
  if (auto r = destinations::Register({.workflow = &types}); !r) return r;
  if (auto r = workflow::adaptor::RegisterPortDestinations(types); !r) return r;
  return archive::RegisterDestinations(types);
}

// An empty filter passes every key. Otherwise one exact match or one prefix is enough, compared
// with case: the prefix "prod-" passes "prod-api" but neither "Prod-api" nor "my-prod-api". An
// empty prefix would match every key, which is one reason SplitColons drops empty pieces.
bool PassesWorkflowFilter(const model::WorkflowFilter& filter, std::string_view key) {
  if (filter.ExactMatches.empty() && filter.Prefixes.empty()) return true;
  for (const auto& e : filter.ExactMatches)
    if (e == key) return true;
  for (const auto& p : filter.Prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// Reduces the document's outputs to those that workflows passing the filter refer to, so that no
// connection is built for an unused one. Just the filter counts here: hosts and expiry are looked
// at later by GetActiveWorkflowsOrdered, so an output may be kept for a workflow that is then left
// out.
v2::Output GetApplicableOutputs(const v2::Config& cfg, const model::WorkflowFilter& filter,
                                std::string_view agent_mode, runtime::Logger& logger) {
  v2::Output out;
  // Names already taken, per kind. Two workflows that both refer to "audit" yield one entry, and
  // the second reference is passed over without a warning, because the `continue` follows whether
  // or not the insert was new.
  std::set<std::string> triggers, streams, archives;
  // Matches a reference against the name or the integration name and returns the first hit in
  // document order. The pointer leads into the configuration's own list, so the caller copies the
  // entry into the result.
  const auto find = [](const auto& list, const std::string& name) -> decltype(&list[0]) {
    for (const auto& e : list)
      if (e.Name == name || e.IntegrationName == name) return &e;
    return nullptr;
  };
  for (const auto& [key, wf] : cfg.Workflows) {
    if (!PassesWorkflowFilter(filter, key)) continue;
    for (const auto& d : wf.Destinations) {
      // A name is tried as a trigger, then a stream, then an archive, and the first kind that has
      // it wins. In processor mode triggers are not looked up, so the result has none, and a name
      // that just a trigger carries falls through to the warning below.
      if (agent_mode != model::kAgentModeProcessor) {
        if (const auto* t = find(cfg.Outputs.Triggers, d)) {
          if (triggers.insert(d).second) out.Triggers.push_back(*t);
          continue;
        }
      }
      if (const auto* s = find(cfg.Outputs.Streams, d)) {
        if (streams.insert(d).second) out.Streams.push_back(*s);
        continue;
      }
      if (const auto* a = find(cfg.Outputs.Archives, d)) {
        if (archives.insert(d).second) out.Archives.push_back(*a);
        continue;
      }
      logger.Warn("Destination %q is referred by workflow %q but not defined. Will ignore it", d,
                  key);
    }
  }
  return out;
}

// Tells the beater which statistics the workflow's inputs ask for and at what interval, under the
// workflow's name. It has to run before the beater is started, as the beater settles its interval
// from these activations; RunWorkflows therefore starts its own beater after the last workflow is
// built.
void UpdateStatBeater(const v2::WorkflowConfig& wf, const std::vector<v2::Inputs>& inputs,
                      model::StatBeater& beater) {
  for (const auto& in : inputs) {
    if (in.SystemStats.Enabled)
      beater.Activate(model::StatBeatType::kSystem, wf.Name, in.SystemStats.Interval);
    if (in.ContainerStats.Enabled)
      beater.Activate(model::StatBeatType::kContainers, wf.Name, in.ContainerStats.Interval);
    if (in.KubernetesStats.Enabled)
      beater.Activate(model::StatBeatType::kK8s, wf.Name, in.KubernetesStats.Interval);
    if (in.ProcessStats.Enabled) {
      // Process groups can be handed over just to the concrete beater, as the general interface
      // takes a type, a name and an interval. Another implementation gets the plain activation and
      // does not learn the groups. The braces go by position: included users and commands first,
      // then the excluded ones.
      if (auto* own = dynamic_cast<stats::Beater*>(&beater)) {
        std::vector<model::ProcessGroup> groups;
        for (const auto& g : in.ProcessStats.ProcessGroups)
          groups.push_back({{g.Include.Users, g.Include.Cmds}, {g.Exclude.Users, g.Exclude.Cmds}});
        own->ActivateProcesses(wf.Name, groups, in.ProcessStats.Interval);
      } else {
        beater.Activate(model::StatBeatType::kProcesses, wf.Name, in.ProcessStats.Interval);
      }
    }
    if (in.AgentStats.Enabled)
      beater.Activate(model::StatBeatType::kAgent, wf.Name, in.AgentStats.Interval);
  }
}

// Works on copies of the configured workflows and returns those this agent should build, sorted by
// name. A workflow has to pass the mode, the filter, the host list, the expiry and the cluster
// agent check in that order; the first one it fails leaves it out, usually with a log line naming
// the reason.
std::vector<v2::WorkflowConfig> GetActiveWorkflowsOrdered(const v2::Config& cfg,
                                                          const model::WorkflowFilter& filter,
                                                          const WorkflowSelection& sel,
                                                          runtime::Logger& logger) {
  std::vector<v2::WorkflowConfig> out;
  const Clock& clock = sel.clock ? *sel.clock : SystemClock();
  for (const auto& [key, workflow] : cfg.Workflows) {
    v2::WorkflowConfig wf = workflow;
    // In archiver mode just the agent statistics workflow goes on to be built. The others still
    // hand their statistics inputs to the beater, when the selection carries both inputs and a
    // beater. This branch comes first, so the filter, the hosts and the expiry do not affect those
    // activations.
    if (sel.agent_mode == model::kAgentModeArchiver && wf.Name != kAgentStatsWorkflow) {
      if (sel.inputs != nullptr && sel.beater != nullptr) {
        // The activation is recorded under the workflow's name, so one that has none in the
        // document borrows its key. The workflows that go on to be built get their key as name
        // further down.
        if (wf.Name.empty()) wf.Name = key;
        UpdateStatBeater(wf, wf.GetSources(*sel.inputs), *sel.beater);
      }
      continue;
    }
    if (!PassesWorkflowFilter(filter, key)) {
      logger.Debug("Skipping workflow %s because it's not enabled in this agent", key);
      continue;
    }
    // An empty host list means any host. Otherwise one entry must equal the agent's host as a
    // whole, with ASCII case ignored: "Node-1" matches "node-1" but not "node-10".
    if (!wf.EnabledHosts.empty()) {
      bool match = false;
      for (const auto& h : wf.EnabledHosts)
        match = match || ascii::ToLower(h) == ascii::ToLower(sel.host);
      if (!match) {
        logger.Info(
            "Skipping workflow %q because workflow enabled_hosts: %v does not does not match the "
            "agent host: %q",
            key, wf.EnabledHosts, sel.host);
        continue;
      }
      logger.Debug("Workflow %q with enabled_hosts: %v added due to matching the agent host: %q",
                   key, wf.EnabledHosts, sel.host);
    }
    // Expiry is judged against the clock of the selection, which tests can replace, and at this
    // one moment: nothing in this function looks at the workflow again once it has been selected.
    if (!wf.IsActive(clock)) {
      logger.Debug("Skipping workflow %q because it is expired on %s", key, wf.ExpiresIn);
      continue;
    }
    // The two flags must be equal, which cuts both ways: a cluster agent takes just the workflows
    // marked for it, and an ordinary agent takes just those that are not marked.
    if (wf.ClusterAgentOnly != sel.cluster_agent) {
      logger.Debug(
          "Skipping workflow %q because agent is marked as cluster agent=%v but workflow is "
          "marked as cluster agent=%v",
          key, sel.cluster_agent, wf.ClusterAgentOnly);
      continue;
    }
    // From here on the key is the name, whatever the document's name field says. The store, the
    // metrics registry, the pushers and the reporters of BuildWorkflow are all named after it.
    wf.Name = key;
    out.push_back(std::move(wf));
  }
  // Makes the order of building, and with it the order in the logs and of registration,
  // independent of how the map iterates. The comparison is bytewise, so "Zeta" comes before
  // "alpha".
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

namespace {

using runtime::StopperOf;

// Ends the agent at the first "stop-agent-execution" of a configuration test.
class ExternalStopper final : public model::Subscriber {
 public:
  explicit ExternalStopper(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  std::string Name() const override { return std::string(kExternalStopperName); }
  void ProcessEvent(const model::EventData&) override {
    // `exchange` returns the former value, so the first event sees false and cancels, and any
    // later one sees true and returns. Being atomic, this holds even when two events arrive on
    // different threads at once.
    if (done_.exchange(true)) return;
    if (cancel_) cancel_();
  }

 private:
  std::function<void()> cancel_;
  std::atomic<bool> done_{false};
};

// What the health manager takes from the run. Both pointers are shared, but the logger's owns
// nothing: RunWorkflows wraps the caller's raw pointer, so the caller's logger must outlive
// whatever holds this one.
class HealthRuntime final : public stats::health::ManagerRuntime {
 public:
  HealthRuntime(std::shared_ptr<runtime::Logger> logger,
                std::shared_ptr<model::EventManager> events)
      : logger_(std::move(logger)), events_(std::move(events)) {}
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events_; }

 private:
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::EventManager> events_;
};

// Health entries of the run go to the backend pusher.
class PusherHealth final : public model::HealthPusher {
 public:
  explicit PusherHealth(std::shared_ptr<model::StoppablePusher> p) : p_(std::move(p)) {}
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override {
    return p_->SaveHealth(ctx, entries);
  }

 private:
  std::shared_ptr<model::StoppablePusher> p_;
};


// The process's settings of this run, from the configuration's agent settings.
holders::ProcessConfig RunSettings(const WorkflowRunParams& p, const v2::Config& cfg,
                                   const std::string& tag, const std::string& org_id) {
  // A first version of the settings. RunWorkflows completes them with the sentiment words, the
  // data preferences and the onboarding state once the backend has been asked, and has to do so
  // before it initialises the process holder with them.
  const v2::FQSetting& s = cfg.FQSettings;
  holders::ProcessConfig c;
  c.APIEndpoint = p.APIEndpoint;
  c.ConfigID = p.APIKey;
  c.OrgID = org_id;
  c.Tag = tag;
  c.SoftCPULimit = s.SoftCPULimit;
  c.CaptureSize = s.GetAnomalyCaptureSize();
  c.CaptureByteSize = s.GetAnomalyCaptureByteSize();
  c.CaptureDuration = s.GetAnomalyCaptureDuration();
  c.CaptureCentered = s.GetAnomalyCaptureCentered();
  c.CaptureFlushMode = s.GetCaptureFlushMode();
  c.CaptureFlushCustom = s.CaptureFlushCustom;
  c.CaptureFlushFallbackMode = s.GetCaptureFlushFallbackMode();
  c.MultilineSize = s.GetMultilineSize();
  c.MultilineByteSize = s.GetMultilineByteSize();
  c.GracePeriod = s.GetGracePeriod();
  c.AnomalyConfidencePeriod = s.GetAnomalyConfidencePeriod();
  c.AnomalyTolerance = s.GetAnomalyTolerance();
  c.SkipEmptyIntervals = s.GetSkipEmptyIntervals();
  c.OnlyReportNonZero = s.GetOnlyReportNonZero();
  c.AnomalyCoefficient = s.GetAnomalyCoefficient();
  c.CustomAttributes = s.GetAttributes();
  // Taken as given, so it stays empty when the parameters leave it empty. The local `mode` of
  // RunWorkflows is the one that falls back to standalone.
  c.AgentMode = p.AgentMode;
  c.RunningConfigTest = p.RunningConfigTest;
  // Placeholders until the backend start is known: PrepareWorkflowBackend decides whether the
  // agent is onboarding, and just then is the interval below replaced with the one it returns.
  c.IsOnboarding = false;
  c.OnboardingPeriod = p.OnboardingPeriod;
  c.OnboardingSourceInterval = std::chrono::seconds(10);
  c.MaxFilePerGlobPath = s.GetMaxFilePerGlobPath();
  c.ForgetFileAfter = s.GetForgetFileAFter();
  c.TotalSeekCapacity = s.GetTotalSeekCapacity();
  c.MaxSeekSize = s.GetMaxSeekSize();
  c.MaxIncompleteLineBufferSize = s.GetMaxIncompleteLineBufferSize().Bytes();
  c.SourceDiscoveryInterval = s.GetSourceDiscoveryInterval();
  c.FileTailerBufferSize = s.GetFileTailerBufferSize();
  c.RouterPerSrcBufferSize = s.GetRouterPerSrcBufferSize();
  c.ArchiveFlushInterval = s.GetArchiveFlushInterval();
  c.ArchiveFlushOnFQAC = s.GetArchiveFlushOnFQAC();
  c.ArchiveFlushOnMetricFinding = s.GetArchiveFlushOnMetricFinding();
  c.GranularIncomingMetricsEnabled = s.GranularIncomingMetricsEnabled;
  c.ArchiveMaxByteLimit = s.GetArchiveMaxByteLimit();
  c.SourceDetectionEvictionPeriod = s.GetSourceDetectionEvictionPeriod();
  // Whole seconds since the epoch, with the fraction cut off: 1700000000.9 becomes 1700000000. The
  // compaction request in RunWorkflows takes its version from the same time in milliseconds, so
  // the two numbers are not interchangeable.
  c.ConfigLastUpdated =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.LastUpdated.time_since_epoch()).count();
  return c;
}

// One file or Kubernetes source that asks for it is enough. The whole document is searched,
// including sources that belong to workflows this agent leaves out. On false no cursor provider is
// made and the pipeline manager is given a null one.
bool PersistsCursors(const v2::Config& cfg) {
  for (const auto& f : cfg.Sources.InputFiles)
    if (f.EnablePersistingCursor) return true;
  for (const auto& k : cfg.Sources.Kubernetes)
    if (k.EnablePersistingCursor) return true;
  return false;
}

// What every built workflow shares.
struct RunShared {
  // These four are references, so the struct must not outlive the RunWorkflows call that owns what
  // they refer to. That call fills the struct by position, so a field that is added, removed or
  // moved here needs the same change in its initialiser list.
  const WorkflowRunParams& params;
  const WorkflowRunParts& parts;
  const v2::Config& cfg;
  runtime::StopRegister& sr;
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<model::HealthManager> health;
  std::shared_ptr<stats::health::Forwarder> forwarder;
  std::shared_ptr<metrics::RegistryManager> registries;
  std::shared_ptr<model::StatBeater> beater;
  std::shared_ptr<workflow::RunViews> views;
  std::shared_ptr<workflow::pipeline::Manager> manager;
  std::shared_ptr<const workflow::adaptor::View> adaptor;
  output::StreamerView output;
  output::notify::IntegrationView notify;
  // This map and the three after it are empty when the struct is made. RunWorkflows fills them
  // before the first workflow is built, and BuildWorkflow looks its outputs, thresholds and inputs
  // up in them by name.
  v2::PusherMap pushers;
  v2::NotifierMap notifiers;
  std::map<std::string, model::ThresholdDef> thresholds;
  std::map<std::string, v2::Inputs> inputs;
  std::string tag;
  std::string host;
  WorkflowReporterFactory reporters;
  ArchiveGroups archives;
  std::shared_ptr<archive::WriterView> archive_rt;
  std::shared_ptr<workflow::ptypes::UsageBeaterStrategy> usage;
  std::shared_ptr<workflow::reporters::CaptureFlushWatcher> flush_watcher;
  // The backend archive every workflow's source-level pipes record into.
  bool fq_archive_enabled = false;
  std::shared_ptr<model::RawObservationsWriter> fq_archive_writer;
  // The merging cluster stores of an aggregator run; empty otherwise.
  workflow::store::AggregatorClusterStoreFactory cluster_stores;
};

// Builds one workflow from the shared parts: the stores, the pusher and notifier, the context the
// pipelines read, then the archives, discovery, the reporters and the statistics. What is started
// goes into the register right after it started, so a return with an error leaves the cleanup to
// the guard in RunWorkflows. The workflow is taken by value, and its name must already be the key.
Result<void> BuildWorkflow(const Context& ctx, RunShared& run, v2::WorkflowConfig wf) {
  const std::string name = wf.Name;
  auto& sr = run.sr;
  auto clusters = workflow::store::NewClusterProvider(*run.views->Store(), name, run.cluster_stores);
  if (!clusters) return Errorf("Failed to get cluster provider, err: %v", clusters.error());
  auto rules = std::make_shared<workflow::store::RuleContextLogProvider>();
  if (auto r = rules->Start(ctx); !r) return r;
  sr.Add(StopperOf(rules));
  std::vector<workflow::store::ProviderOption> options = {workflow::store::WithName(name)};
  // The variables injected for the run win over those of the process; they are not combined. The
  // pool is switched on by exactly "1", so "true" leaves it off.
  if (run.parts.vars ? run.parts.vars->Get("FQ_LOG_OBJECT_POOL_ENABLED") == "1"
                     : runtime::env::ProcessVars().Get("FQ_LOG_OBJECT_POOL_ENABLED") == "1") {
    run.logger->Debug("Creating store for workflow %s WithLogObjectPoolEnabled option", name);
    options.push_back(workflow::store::WithLogObjectPoolEnabled());
  }
  auto store = workflow::store::NewProvider(*run.views->Store(), *clusters, rules, run.health,
                                            options);
  if (!store) return Errorf("Failed to create store for workflow %s, err: %v", name, store.error());
  if (auto r = (*store)->Start(ctx); !r) return r;
  sr.Add(StopperOf(*store));

  // Makes the fan-out over a list of pushers. The streaming pusher, the clustering pusher and the
  // archives all use it, so they share one set of gauges and one logger. It captures the run by
  // reference, which holds because the run outlives the build.
  const auto multi = [&run](std::string_view n,
                            std::vector<std::shared_ptr<model::StoppablePusher>> pushers,
                            model::EventManager&) -> std::shared_ptr<model::StoppablePusher> {
    return output::NewMultiPusher(n, std::move(pushers), run.output.Gauges(), nullptr,
                                  run.logger);
  };
  auto pusher = wf.GetStreamingMultiPusher(name, run.pushers, run.cfg.Version, true,
                                           *run.events, multi);
  // Pushers are registered with an explicit priority, and it is the same 0 here, for the
  // clustering pusher below and for the destinations in RunWorkflows. Keep the three alike, or
  // their order in the stop changes relative to one another.
  sr.Add(StopperOf(pusher), runtime::WithPriority(0));
  auto notifier = wf.GetNotifier(
      name, run.notifiers, *run.events, pusher.get(),
      [&run](std::string_view n, std::vector<std::shared_ptr<model::StoppableNotifier>> list,
             model::EventManager&, model::Pusher* alert_pusher)
          -> Result<std::shared_ptr<model::StoppableNotifier>> {
        // A copy, since the shared view serves every workflow. Setting the alert pusher on the
        // original would send the alerts of workflows built later through this one's pusher.
        auto view = run.notify;
        // The shared pointer is built on an empty one, so it points at the pusher without owning
        // it. The object stays alive through `pusher`, which the workflow's context holds as well.
        if (alert_pusher != nullptr)
          view.alert_pusher = std::shared_ptr<model::Pusher>(std::shared_ptr<void>(), alert_pusher);
        auto m = output::notify::MultiNotifier::New(view, n, std::move(list));
        if (!m) return std::unexpected(m.error());
        return std::shared_ptr<model::StoppableNotifier>(*m);
      });
  if (!notifier) return Errorf("Failed to get notifier err: %v", notifier.error());
  sr.Add(StopperOf(*notifier));

  auto inputs = wf.GetSources(run.inputs);
  auto context = std::make_shared<workflow::ptypes::WorkflowContext>();
  context->Name = name;
  context->Notifier = *notifier;
  context->Pusher = pusher;
  context->Store = *store;
  context->ThresholdDefs = wf.GetThresholdDefs(run.thresholds);
  context->StatBeater = run.beater;
  // Resolves the condition names of the workflow to definitions, in the workflow's order. The
  // first definition with the name is taken, and a name without one adds nothing: conditions "b"
  // and "x" against definitions "a" and "b" give just "b".
  if (!run.cfg.WorkflowConditions.empty()) {
    for (const auto& c : wf.Conditions)
      for (const auto& def : run.cfg.WorkflowConditions)
        if (def.Name == c) {
          context->ConditionDefs.push_back({def.Name, def.Type});
          break;
        }
  }
  context->HealthManager = run.health;
  context->HealthForwader = run.forwarder;
  context->MetricsRegistryManager = run.registries;
  context->UsageBeaterStrategy = run.usage;
  // Filled by position, like RunShared, so the order has to follow the struct. The mode gets its
  // standalone fallback here, because the parameters still hold it as the caller gave it.
  WorkflowArchiveRequest archives{wf,         run.archives, run.cfg, *run.archive_rt,
                                  run.params.AgentMode.empty() ? std::string("standalone")
                                                               : run.params.AgentMode,
                                  sr,         multi,        run.events, ctx};
  // Has to come before the context is registered, since the writers it returns become part of that
  // context. They are moved out, so the result is not used for them again.
  auto written = BuildWorkflowArchives(archives);
  if (!written) return std::unexpected(written.error());
  context->CustomerArchiveEnabled = written->enabled;
  context->CustomerObservationWriters = std::move(written->writers);
  // The archive recorders build their records in the one schema every archive writer takes;
  // without it they would hand the writers empty values.
  context->FQObservationSchema = std::string(model::kArchiveLogPayloadSchema);
  context->FQArchiveEnabled = run.fq_archive_enabled;
  context->FQObservationWriter = run.fq_archive_writer;
  // The context is complete from here on and is shared, not copied: the manager, the flush watcher
  // and the caller's hook get the same object. Registration comes before discovery is given any
  // source, so the manager knows the workflow before its pipelines can arrive.
  run.manager->RegisterWorkflow(context);
  if (run.flush_watcher) run.flush_watcher->RegisterWorkflow(context);
  if (run.parts.on_workflow) run.parts.on_workflow(*context);

  // Discovery.
  auto master = workflow::discovery::GetWatchMaster(
      RunWatchMasterParams(holders::ProcessRuntime::Process(), run.host, sr, run.adaptor,
                           run.cfg.FQSettings.GranularIncomingMetricsEnabled,
                           run.parts.vars ? *run.parts.vars : runtime::env::ProcessVars(),
                           run.views->Config().ingest->GetReadProgress()));
  if (!master) return Errorf("Failed to get watch master, err: %v", master.error());
  auto defs = workflow::adaptor::FromWorkflowToPipelineDef(
      *run.adaptor, run.tag, wf, inputs, run.cfg.Filters, run.cfg.ProcessingRules,
      run.cfg.WorkflowConditions);
  if (!defs) return Errorf("Failed to start discovery, err: %v", defs.error());
  // The queue pointer shares ownership with the manager but points at the manager's notification
  // member. A source that holds the queue thereby keeps the whole manager alive, and no separate
  // queue object exists.
  auto sources = RunWorkflowSources(run.cfg, wf, inputs, std::move(*defs),
                                    std::shared_ptr<workflow::discovery::PipelineQueue>(
                                        run.manager, &run.manager->Notification()));
  if (auto r = (*master)->Add(sources); !r)
    return Errorf("Failed to start discovery, err: %v", r.error());

  // Reporters.
  if (run.reporters) {
    WorkflowReporterRequest req;
    req.workflow = name;
    req.pusher = pusher;
    req.notifier = *notifier;
    req.rule_contexts = rules;
    req.store = *store;
    req.events = run.events;
    const auto& cluster = run.cfg.ProcessingRules.ClusterRule;
    // Clustering needs both a cluster rule in the document and that rule's name in the workflow's
    // processors. Just then is a second pusher made, named for example "api_clustering" for the
    // workflow "api"; left null, it tells the reporter factory to make no cluster reporter.
    if (cluster &&
        std::find(wf.Processors.begin(), wf.Processors.end(), cluster->Name) !=
            wf.Processors.end()) {
      req.cluster_pusher = wf.GetStreamingMultiPusher(Sprintf("%s_clustering", name), run.pushers,
                                                      run.cfg.Version, false, *run.events, multi);
      sr.Add(StopperOf(req.cluster_pusher), runtime::WithPriority(0));
      req.samples_per_cluster = cluster->SampleSize;
      req.include_pattern_info_in_samples = cluster->IncludePatternInfoInSamples;
    }
    // A factory that fails has to stop what it had started, as DefaultWorkflowReporters does,
    // because just a returned list reaches the register.
    auto made = run.reporters(ctx, req);
    if (!made) return std::unexpected(made.error());
    for (auto& s : *made) sr.Add(std::move(s));
  }
  UpdateStatBeater(wf, inputs, *run.beater);
  run.logger->Info("Workflow %q is built", name);
  return {};
}

// The port of the archiver's upload server: in archiver mode when an archive destination has
// an `archiver` section, FQ_ARCHIVER_PORT; none otherwise.
Result<std::optional<uint16_t>> ArchiverPort(const v2::Config& cfg, std::string_view mode,
                                             const runtime::Vars& vars) {
  // Gives no port, an error or a port number. The variable is read in archiver mode with an
  // `archiver` section and not otherwise, so a malformed value elsewhere goes unnoticed.
  // RunWorkflows and CheckWorkflowRun both depend on this function, which keeps the check and the
  // start in agreement.
  if (mode != model::kAgentModeArchiver) return std::nullopt;
  const bool wanted = std::any_of(cfg.Outputs.Archives.begin(), cfg.Outputs.Archives.end(),
                                  [](const v2::Destination& d) { return d.Archiver.has_value(); });
  if (!wanted) return std::nullopt;
  const std::string text = vars.Get("FQ_ARCHIVER_PORT");
  int port = 0;
  // The whole text has to be one decimal number. "8080" passes; "80a" stops the parse before the
  // end; an empty text, "-1" and "70000" are refused by the tests below; a number too large for an
  // int is reported through `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535)
    return Errorf("FQ_ARCHIVER_PORT must be a port number for archiver mode, got %q", text);
  return static_cast<uint16_t>(port);
}

// The archiver's upload server: made in archiver mode when an archive destination has an
// `archiver` section, on ":" + FQ_ARCHIVER_PORT.
Result<std::shared_ptr<net::HttpServerComponent>> NewArchiverServer(const v2::Config& cfg,
                                                                    std::string_view mode,
                                                                    const runtime::Vars& vars) {
  auto port = ArchiverPort(cfg, mode, vars);
  if (!port) return std::unexpected(port.error());
  // Tests whether a port is present, not its value, so a port of 0 still makes a server. The null
  // result means that none is wanted and is not an error; callers have to check for it.
  if (!*port) return nullptr;
  net::ServerOptions o;
  o.name = "archiver-server";
  o.port = **port;
  o.header_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(15);
  o.write_timeout = std::chrono::seconds(120);
  o.idle_timeout = std::chrono::seconds(60);
  // The upload endpoints bound what they read themselves.
  o.max_body_bytes = archive::archiver::kDefaultMaxUploadBytes;
  o.threads = 4;
  return std::make_shared<net::HttpServerComponent>(std::move(o));
}

// Starts serving; a port that cannot be bound ends the run, as an archiver that serves nothing
// would lose every sender's archives.
Result<void> ServeArchiverServer(net::HttpServerComponent& server, runtime::Logger& logger) {
  // Started under a background context and not the run's, so the end of the run's context does not
  // close it by itself. ArchiverServerGuard does that, at a defined point of the shutdown.
  if (auto r = server.Start(Background()); !r)
    return Errorf("[Archiver] Failed ListenAndServe, err: %v", r.error());
  logger.Info("Starting to listen and serve archiver server on %s",
              server.server().Local().address);
  net::LogListening(logger, server.Name(), server.server().Local());
  return {};
}

// Shuts the archiver server down when the run returns, before the stop register stops the
// destinations behind its endpoints.
struct ArchiverServerGuard {
  // Null when no server was made, and then the guard does nothing. It takes the server from the
  // moment it is made, not from when it serves, so an early return in between also goes through
  // Stop.
  std::shared_ptr<net::HttpServerComponent> server;
  runtime::Logger& logger;
  ~ArchiverServerGuard() {
    if (!server) return;
    // A fresh context, because on the normal way out the run's context has already ended. The
    // result is just logged, as a destructor has no way to return it.
    if (auto r = server->Stop(Context()); !r)
      logger.Error("[Archiver] Failed to Shutdown server, err: %v", r.error());
    else
      logger.Info("[Archiver] Server is closed");
  }
};

// The register's stop, whatever the way out of the run.
struct MustStop {
  runtime::StopRegister& sr;
  runtime::Logger& logger;
  ~MustStop() {
    // Takes a new context for the same reason as the archiver guard: the run's own has normally
    // ended by now. The time allowed comes from the register, which was made with its timeout.
    if (auto r = sr.Stop(Context()); !r)
      logger.Fatal("Agent could not be stopped properly, err: %v", r.error());
  }
};

// The run: built, running from "Configuration loaded and running" on (`on_running` is told
// then) until ctx ends, and stopped.
Result<void> RunWorkflows(const Context& ctx, const WorkflowRunParams& params,
                          const WorkflowRunParts& parts, const std::function<void()>& on_running) {
  // The logger and the configuration are dereferenced right below, so a missing one is refused
  // before anything exists that would need stopping. The steps that follow depend on their order:
  // settings, then the process holder, then the views and pusher taken from it, then the outputs,
  // and last the workflows.
  if (params.Logger == nullptr || !params.Config) return Errorf("a workflow run needs a configuration");
  runtime::Logger& logger = *params.Logger;
  // Shared in form only: it owns nothing, so components that keep it depend on the caller keeping
  // the logger alive until the run has returned.
  auto shared_logger = std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), params.Logger);
  const runtime::Vars& vars = parts.vars ? *parts.vars : runtime::env::ProcessVars();
  Clock& clock = parts.clock ? *parts.clock : SystemClock();
  // The workflows that settings switch on (agent statistics, Kubernetes traffic) join the
  // document's own before anything is built from it.
  const V2ConfigPtr effective = InjectWorkflows(params.Config);
  // Refers into `effective`. That pointer is declared before the stop guard and therefore
  // destroyed after it, so parts that still hold the configuration by reference find it in place
  // while they stop.
  const v2::Config& cfg = *effective;
  const std::string host = runtime::Hostname();
  const std::string mode =
      params.AgentMode.empty() ? std::string(model::kAgentModeStandalone) : params.AgentMode;
  // FQ_TAG_OVERRIDE and FQ_ORG_ID of the process environment win over the document's.
  const std::string tag = cfg.FQSettings.TagString();
  std::string org_id = GetOrgID();
  if (org_id.empty()) org_id = cfg.OrgID;

  if (params.BackendEnabled) {
    logger.Info(
        "RunConfig started with FQ api endpoint: %q, api key: %q, orgID: %q, tag: %q, host: %q, "
        "agentMode: %q",
        params.APIEndpoint, model::MaskAPIKey(params.APIKey), org_id, tag, host, mode);
  } else {
    logger.Info("RunConfig started with FQ api disabled, tag: %q, host: %q, agentMode: %q", tag,
                host, mode);
  }
  logger.Debug("Running with configuration %+v", cfg);

  // A configuration test has its own limit for the stop. It applies to the register as a whole and
  // is handed to an injected register factory as well.
  const Duration timeout = params.RunningConfigTest ? kWorkflowRunConfigTestStopperTimeout
                                                    : kWorkflowRunStopperTimeout;
  auto owned_sr = parts.new_stop_register
                      ? parts.new_stop_register(timeout)
                      : runtime::NewStopRegister(std::string(kWorkflowRunStopperName), timeout,
                                                 logger);
  runtime::StopRegister& sr = *owned_sr;
  // Declared before the parts it stops. Locals are destroyed in reverse order, so the archiver
  // guard and the unsubscription below run first, then this stop, and then the register itself is
  // freed. Moving it down would leave the returns above it without a stop.
  MustStop must_stop{sr, logger};


  auto events = std::make_shared<model::event::Manager>(shared_logger);
  std::shared_ptr<ExternalStopper> external;
  // A configuration test ends itself through an event, so it cannot do without the cancel
  // function. CheckWorkflowRun refuses the same case with the same message.
  if (params.RunningConfigTest) {
    if (!params.CancelSelfShutdown) return Errorf("Failed to initialize external stopper");
    external = std::make_shared<ExternalStopper>(params.CancelSelfShutdown);
    if (auto r = events->Subscribe(model::kStopAgentExecutionEvent, "", external); !r)
      return Errorf("Failed to subscribe for stop agent events, err: %v", r.error());
  }
  // Takes the subscriber off again on every way out, including the early returns below. In an
  // ordinary run the subscriber is null and nothing happens.
  struct Unsubscribe {
    std::shared_ptr<model::EventManager> events;
    std::shared_ptr<ExternalStopper> s;
    ~Unsubscribe() {
      if (s) events->Unsubscribe(model::kStopAgentExecutionEvent, "", *s);
    }
  } unsubscribe{events, external};

  // The startup state shared with the aggregation parts: 1 while the run is being built, 0 while
  // it is running, and 1 again after its context has ended.
  auto startup = std::make_shared<std::atomic<int32_t>>(1);
  ingest::attributes::ProviderOptions ao;
  ao.events = events;
  // Aggregator mode alone sets the expiry of attributes, to 40 minutes; the other modes keep the
  // default of the options.
  if (mode == model::kAgentModeAggregator) ao.expire = std::chrono::minutes(40);
  auto attributes = ingest::attributes::NewProvider(logger, clock, ao);
  sr.Add(StopperOf(attributes));
  // Made here because the process holder takes it as an option, but started further down, since
  // the sources it finds go to a pipeline manager that does not exist yet.
  auto detector = NewRunSourceDetector({&logger, &clock, attributes, events, host, tag, mode,
                                        cfg.FQSettings.GetSourceDetectionEvictionPeriod()});
  if (!detector)
    return Errorf("failed to initialize dynamic source generator, err: %v", detector.error());

  // Inside a cluster the run follows the node's pods (the enrichment of pod sources, the pod
  // counter); the listener watches only while a subscriber needs it.
  std::shared_ptr<model::PodListener> pods =
      parts.pod_listener
          ? parts.pod_listener
          : NewRunPodListener(runtime::env::Lookup("KUBERNETES_SERVICE_HOST").has_value(), {},
                              events, shared_logger, vars, clock);
  sr.Add(StopperOf(pods, Sprintf("PodListener-%s", "fq-agent")));
  auto forwarder = std::make_shared<stats::health::Forwarder>(logger);

  // The process holder of this run.
  auto settings = RunSettings(params, cfg, tag, org_id);
  // Never null from here on: without a client from the caller, a no-op one stands in. The calls
  // below can therefore be made whether or not the backend is enabled.
  const std::shared_ptr<model::AdminClient> admin =
      params.AdminClient ? params.AdminClient : std::make_shared<model::NoOpAdminClient>();
  // The words that score a cluster pattern's sentiment; the built-in lists without the backend.
  auto words = admin->GetSentimentWords(ctx);
  // Not a reason to end the run. The error is logged, and whatever words came with it are used for
  // the settings all the same.
  if (words.error) {
    logger.Error(
        "Failed to load sentiment words from backend. Cluster pattern's will have sentiment score "
        "0, err: %v",
        *words.error);
  }
  logger.Debug("Loaded sentiment words: %v", words.words);
  settings.SentimentWords = words.words;
  auto backend_start = PrepareWorkflowBackend(
      ctx, logger,
      {.enabled = params.BackendEnabled, .disable_onboarding = params.DisableOnboarding,
       .admin = admin.get(), .agent_mode = mode,
       .data_preferences = cfg.FQSettings.DataPreferences, .vars = &vars, .clock = &clock});
  if (!backend_start)
    return Errorf("failed to initialize agent runtime, err: %v", backend_start.error());
  // Replaces the preferences with the result in which the organisation's and the document's are
  // already merged, so they must not be merged a second time. This and the onboarding state have
  // to be set before the holder, the health manager and the backend services read them.
  settings.DataPreferences = backend_start->data_preferences;
  settings.IsOnboarding = backend_start->onboarding;
  if (backend_start->onboarding)
    settings.OnboardingSourceInterval = backend_start->onboarding_source_interval;
  auto health_rt = std::make_shared<HealthRuntime>(shared_logger, events);
  stats::health::ManagerSettings hs{.IsOnboarding = settings.IsOnboarding,
                                    .OrgID = org_id,
                                    .ConfigID = params.APIKey,
                                    .Tag = tag,
                                    .Host = host,
                                    .SelfConfiguration = nullptr};
  auto health = stats::health::NewManager(*health_rt, forwarder, std::move(hs),
                                          {stats::health::WithClock(clock)});
  if (!health) return Errorf("failed to initialize agent runtime, err: %v", health.error());
  (*health)->Start();
  sr.AddBlocking(*health);
  (*health)->RegisterTemporarily("safe_env_vars", std::make_shared<model::EnvVariableReporter>());
  const WorkflowAggregationView aggregation{.mode = mode,
                                            .host = host,
                                            .tag = tag,
                                            .vars = &vars,
                                            .clock = &clock,
                                            .logger = shared_logger,
                                            .stoppers = &sr,
                                            .events = events,
                                            .health = *health,
                                            .attributes = attributes,
                                            .startup = startup};
  // May succeed with a null client, so two tests are needed: the result for an error, and the
  // pointer inside for whether there is an aggregator to use. It is made ahead of the holder
  // because the holder takes it as an option.
  auto aggregator_client = InitAggregatorClientV0(aggregation);
  if (!aggregator_client) return std::unexpected(aggregator_client.error());
  std::vector<holders::RuntimeOption> options = {
      holders::WithLogger(shared_logger),
      holders::WithEventManager(events),
      holders::WithAdminClient(admin),
      holders::WithAttributeProvider(attributes),
      holders::WithDynamicSourceGenerator(*detector),
      holders::WithPodListener(pods),
      holders::WithHealthManager(*health),
  };
  if (backend_start->rate_limiter)
    options.push_back(holders::WithRateLimiter(backend_start->rate_limiter));
  if (*aggregator_client) options.push_back(holders::WithAggregatorClient(*aggregator_client));
  auto& holder = holders::ProcessRuntime::Process();
  // The holder belongs to the process, not to this function. Everything below that asks it for
  // something (the services, the pusher, the views, the reporters' runtime) relies on this call
  // having been made with the finished settings.
  holder.Initialize(options, settings);
  // The compaction client, whatever the backend switch.
  const CompactorClientV0Request compaction{
      .client = {.endpoint = vars.Get("FQ_COMPACT_SERVICE_ENDPOINT"),
                 .org_id = org_id,
                 .config_id = params.APIKey,
                 .tag = tag,
                 .host = host,
                 .config_version = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       cfg.LastUpdated.time_since_epoch())
                                       .count(),
                 .events = events,
                 .health = *health,
                 .logger = shared_logger,
                 .vars = &vars,
                 .clock = &clock},
      .loader = nullptr,
      .archives = &cfg.Outputs.Archives};
  // Exactly one of three ways is taken. An injected starter replaces the services altogether,
  // compaction included; with the backend disabled just the compaction client is made; with it
  // enabled the compaction request travels inside the larger one.
  if (parts.backend_services) {
    if (auto r = parts.backend_services(ctx, sr); !r)
      return Errorf("failed to initialize agent runtime, err: %v", r.error());
  } else if (!params.BackendEnabled) {
    if (auto made = InitCompactorClientV0(compaction, holder, sr); !made)
      return Errorf("failed to initialize agent runtime, err: %v", made.error());
  } else {
    WorkflowBackendServicesRequest br{
        .logger = shared_logger,
        .events = events,
        .admin = admin,
        .health = *health,
        .data_preferences = settings.DataPreferences,
        .dropped_columns = cfg.FQSettings.MetricColumnOptions.DroppedColumns,
        .tag = tag,
        .config_id = params.APIKey,
        .org_id = org_id,
        .agent_mode = mode,
        .host = host,
        .vars = &vars,
        .clock = &clock,
        .compaction = compaction};
    if (auto r = StartWorkflowBackendServices(ctx, holder, sr, br); !r)
      return Errorf("failed to initialize agent runtime, err: %v", r.error());
  }
  // The backend's archive of the organisation's logs, over the backend pusher.
  auto archive_rt =
      std::make_shared<archive::WriterView>(archive::WriterView::From(holder.Services(), vars, host));
  // The result is used in three places further down: `enabled` and `writer` go into RunShared for
  // the workflows, and `reporter`, which may be null, is subscribed to the alert and finding
  // events.
  auto fq_archive =
      StartWorkflowBackendArchive(ctx, logger, sr,
                                  {.enabled = params.BackendEnabled,
                                   .agent_mode = mode,
                                   .admin = admin,
                                   .pusher = holder.FQPusher(),
                                   .data_preferences = settings.DataPreferences,
                                   .settings = &cfg.FQSettings,
                                   .rt = archive_rt.get()});
  if (!fq_archive) return Errorf("failed to initialize agent runtime, err: %v", fq_archive.error());
  // The forwarder was created empty, since the health manager needs it before the holder exists.
  // The backend pusher is attached here, once the holder can supply it.
  forwarder->AddPusher("default", std::make_shared<PusherHealth>(holder.FQPusher()));
  // Waits before any pipeline or output is built, so a run that depends on an aggregator does not
  // read sources while it is unreachable. A failed wait ends the run with its error unchanged.
  if (*aggregator_client) {
    if (auto up = WaitUntilAggregatorUp(ctx, **aggregator_client, host, logger); !up) return up;
  }

  // The exposition of the agent's statistics, which the runner stops after every run. The
  // views read whether it serves the rules' statistics.
  if (cfg.FQSettings.InternalPromStatsEnabled || cfg.FQSettings.RuleMetricsPromStatsEnabled) {
    metrics::promstats::Start(logger, cfg.FQSettings.InternalPromStatsEnabled,
                              cfg.FQSettings.RuleMetricsPromStatsEnabled);
  }
  auto views = holders::WorkflowViews(holder, vars, params.FileHandOver);
  auto ingesters = std::make_shared<ingest::Factory>(views->Config().ingest, sr);
  auto registries = std::make_shared<metrics::RegistryManager>(logger, clock);
  sr.Add(StopperOf(registries, "MetricsRegistryManager"));
  std::shared_ptr<model::StatBeater> beater = parts.stat_beater;
  // Set just when the run makes the beater itself. It decides who starts and stops it: an injected
  // beater receives activations from the workflows, but this function neither starts nor registers
  // it.
  std::shared_ptr<stats::Beater> own_beater;
  if (!beater) {
    stats::BeaterOptions bo;
    bo.env.logger = &logger;
    bo.env.clock = &clock;
    bo.env.vars = &vars;
    bo.agent_mode = mode;
    bo.custom_attributes = settings.CustomAttributes;
    auto made = stats::NewBeater(*registries, tag, std::move(bo));
    if (!made) return Errorf("failed to create stat beater, err: %v", made.error());
    own_beater = std::shared_ptr<stats::Beater>(std::move(*made));
    beater = own_beater;
  }

  std::shared_ptr<ingest::cursor::Provider> cursors;
  // The defaults are a file "cursor.json" saved every 3 minutes. A provider that cannot be made
  // costs just a warning, and the run goes on with a null one; a provider that was made but fails
  // to start ends the run.
  if (PersistsCursors(cfg)) {
    const auto cs = cfg.FQSettings.GetPersistingCursorSettings();
    auto made = ingest::cursor::NewProvider(cs.Path.value_or(std::string(config::kDefaultCursorPath)),
                                            cs.FileName.value_or("cursor.json"),
                                            cs.FlushInterval.value_or(std::chrono::minutes(3)),
                                            shared_logger, clock);
    if (!made) {
      logger.Warn("Cannot initialize cursor provider, err: %v", made.error());
    } else {
      cursors = *made;
      if (auto r = cursors->Start(ctx); !r) return r;
      // Last of the run, as in the graph generation: its final save holds every line finished
      // while the pipeline and the destinations stop.
      sr.Add(cursors, runtime::WithPriority(kCursorStopPriority));
    }
  }

  auto manager =
      std::make_shared<workflow::pipeline::Manager>(views->Manager(), ingesters, cursors, *detector);
  // Started before the source detector and the workflows, which both hand it work. It is
  // registered as a blocking stopper, like the health manager, and not through StopperOf.
  if (auto r = manager->Start(ctx); !r) return r;
  sr.AddBlocking(manager->AsBlockingStopper());
  StartRunSourceDetector(*detector, manager, sr);
  auto flush_watcher = StartCaptureFlushWatcher(holder, ctx, sr);
  if (!flush_watcher) return std::unexpected(flush_watcher.error());

  // Output maps.
  const auto filter = params.Filter;
  // Decides which outputs are created below; those that no workflow under the filter refers to are
  // not built at all.
  auto applicable = GetApplicableOutputs(cfg, filter, mode, logger);
  output::StreamerView out_rt;
  out_rt.logger = shared_logger;
  out_rt.health_manager = *health;
  out_rt.report_interval = holder.GetReportIntervalConfigurator();
  out_rt.fq_pusher = holder.FQPusher();
  out_rt.tag = tag;
  out_rt.config_id = params.APIKey;
  out_rt.org_id = org_id;
  out_rt.agent_mode = mode;
  out_rt.running_config_test = params.RunningConfigTest;
  out_rt.host_name = host;
  out_rt.api_endpoint = params.APIEndpoint;
  out_rt.clock = &clock;
  out_rt.vars = &vars;
  out_rt.archive_flush_interval = settings.ArchiveFlushInterval;
  out_rt.archive_max_byte_limit = settings.ArchiveMaxByteLimit;
  // Archiver mode: the server the archive destinations with an `archiver` section serve their
  // upload endpoints on, started once everything is built.
  auto archiver_server = NewArchiverServer(cfg, mode, vars);
  if (!archiver_server) return std::unexpected(archiver_server.error());
  ArchiverServerGuard archiver_guard{*archiver_server, logger};
  // Borrowed, and null when no server was made. Destinations need it while they are built, which
  // is why the server is created before the pusher map although it begins to serve only at the
  // end.
  out_rt.archiver_server = *archiver_server ? &(*archiver_server)->server() : nullptr;

  output::notify::IntegrationView nv;
  nv.tag = tag;
  nv.config_id = params.APIKey;
  nv.org_id = org_id;
  nv.host = host;
  nv.health_manager = *health;
  nv.admin_client = holder.FQClient();
  nv.event_manager = events;
  nv.logger = shared_logger;
  nv.clock = &clock;
  nv.capture_size = settings.CaptureSize;
  nv.suppression_mode = vars.Get("FQ_SUPPRESSION_MODE");
  nv.default_suppression_window = vars.Get("FQ_DEFAULT_SUPPRESSION_WINDOW");

  output::NotifierRegistry notifier_types("notifier");
  // An injected registration replaces the built-in types and does not add to them, so it has to
  // register every type the configuration uses. The destinations below follow the same rule, and
  // so does CheckWorkflowRun.
  if (auto r = parts.register_notifiers ? parts.register_notifiers(notifier_types)
                                        : output::notify::RegisterNotifiers(notifier_types);
      !r)
    return r;
  output::DestinationRegistry destination_types("destination");
  if (auto r = parts.register_destinations ? parts.register_destinations(destination_types)
                                           : RegisterWorkflowDestinations(destination_types);
      !r)
    return r;

  // Filled by position. The empty braces and null pointers are fields assigned between here and
  // the workflow loop, because they need the maps or services made in between. The last entry is
  // set for an aggregator run alone and makes its workflows use merging cluster stores.
  RunShared run{params,
                parts,
                cfg,
                sr,
                shared_logger,
                events,
                *health,
                forwarder,
                registries,
                beater,
                views,
                manager,
                holders::WorkflowAdaptorView(holder),
                out_rt,
                nv,
                {},
                {},
                {},
                {},
                tag,
                host,
                parts.reporters ? parts.reporters : DefaultWorkflowReporters(),
                {},
                nullptr,
                nullptr,
                nullptr,
                fq_archive->enabled,
                fq_archive->writer,
                mode == model::kAgentModeAggregator ? AggregatorClusterStores(host) : nullptr};
  auto notifiers = workflow::adaptor::GetNotifierMap(notifier_types, nv, applicable);
  // Registered before the error is looked at: the call can return notifiers together with an
  // error, and those that were made still have to be stopped.
  for (const auto& [n, notifier] : notifiers.notifiers) sr.Add(StopperOf(notifier));
  run.notifiers = std::move(notifiers.notifiers);
  if (notifiers.error)
    return Errorf("failed to initialize output streams, err: %v", *notifiers.error);
  workflow::adaptor::OutputView ov;
  ov.output = out_rt;
  ov.agent_mode = mode;
  ov.config_test = params.RunningConfigTest;
  ov.backend_pusher = holder.FQPusher();
  auto pushers = workflow::adaptor::GetPusherMap(destination_types, ov, applicable);
  // As with the notifiers, what was made is registered before the error is checked. The backend
  // pusher is left out because it was handed in from the holder and was not created by this call.
  for (const auto& [n, p] : pushers.pushers)
    if (n != workflow::adaptor::kBackendPusherName) sr.Add(StopperOf(p), runtime::WithPriority(0));
  run.pushers = std::move(pushers.pushers);
  if (pushers.error) return Errorf("failed to initialize output streams, err: %v", *pushers.error);
  auto thresholds = workflow::adaptor::GetThresholdMap(cfg.Thresholds);
  if (!thresholds) return Errorf("failed to initialize thresholds, err: %v", thresholds.error());
  run.thresholds = std::move(*thresholds);
  run.inputs = cfg.GetInputsMap(cfg.Sources);
  auto usage = StartWorkflowHeartbeat(holder, shared_logger, clock, params.StartMethod, sr);
  if (!usage) return std::unexpected(usage.error());
  run.usage = *usage;
  // The two subscriptions are independent, and neither failure ends the run: the archive then
  // loses the immediate flush for that kind of event, which the warnings say.
  if (const auto& reporter = fq_archive->reporter) {
    if (auto r = events->Subscribe(model::kAlertTriggeredEvent, "", reporter); !r) {
      logger.Warn(
          "Archive reporter could not subscribe to %q event. Archive logs will not be flushed "
          "immediately after alerts triggered, err: %v",
          model::kAlertTriggeredEvent, r.error());
    }
    if (auto r = events->Subscribe(model::kFindingTriggeredEvent, "", reporter); !r) {
      logger.Warn(
          "Archive reporter could not subscribe to %q event. Archive logs will not be flushed "
          "immediately after findings found, err: %v",
          model::kFindingTriggeredEvent, r.error());
    }
  }
  run.flush_watcher = *flush_watcher;
  // Needs the pusher map filled above, as it groups the archives from it, so it cannot move up to
  // where the struct is made.
  run.archives = GroupArchives(cfg, run.pushers, mode);
  run.archive_rt = archive_rt;

  // The pointers lead to the run's own inputs and beater and are both set, which in archiver mode
  // lets the workflows that are not built still activate their statistics. The inputs must
  // therefore be filled before this point.
  WorkflowSelection sel;
  sel.agent_mode = mode;
  sel.host = host;
  sel.cluster_agent = holders::IsClusterAgent();
  sel.clock = &clock;
  sel.inputs = &run.inputs;
  sel.beater = run.beater.get();
  // The metrics registry of the workflow is made first, while its name can still be read, as the
  // next statement moves the workflow away. The first failure ends the run; workflows already
  // built are stopped through the register.
  for (auto& wf : GetActiveWorkflowsOrdered(cfg, filter, sel, logger)) {
    (void)registries->GetOrCreate(wf.Name);
    if (auto r = BuildWorkflow(ctx, run, std::move(wf)); !r) return r;
  }

  std::shared_ptr<workflow::aggregator::RunningServer> aggregator_server;
  // Begins to serve after the loop, when the workflows are already registered with the pipeline
  // manager. The local keeps the server alive until the function returns.
  if (mode == model::kAgentModeAggregator) {
    auto served = RunWorkflowAggregatorServer(ctx, aggregation);
    if (!served) return std::unexpected(served.error());
    aggregator_server = *served;
  }

  // Started only now: the beater fixes its interval from the workflows' activations.
  if (own_beater) {
    own_beater->Start();
    sr.Add(StopperOf(own_beater));
  }

  if (*archiver_server) {
    if (auto r = ServeArchiverServer(**archiver_server, logger); !r) return r;
  }

  // Moves the startup state from 1 to 0, and fails if something else changed it meanwhile. A
  // failed exchange writes the value it found into `expected`, so the variable is set anew before
  // its second use below.
  int32_t expected = 1;
  if (!startup->compare_exchange_strong(expected, 0))
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 1 to 0"));
  logger.Info("Configuration loaded and running");
  // Called after everything is built and serving. WorkflowRun::Start waits for this call, so
  // anything that may still fail the start has to come before it.
  if (on_running) on_running();
  // The run spends its life here; the work is done by the parts started above. Stopping begins
  // when the function returns and the guards are destroyed, after the startup state has been put
  // back to 1.
  ctx.Done().Wait();
  logger.Info("context is done so returning from RunConfig");
  expected = 0;
  if (!startup->compare_exchange_strong(expected, 1))
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 0 to 1"));
  return {};
}

// What the start of a run would refuse from the document and the environment alone, checked
// on copies of the start's registries; nothing is built and nothing is dialled.
Result<void> CheckWorkflowRun(const WorkflowRunParams& params, const WorkflowRunParts& parts) {
  // Goes through its tests in the order of RunWorkflows and with the same messages, so a document
  // is refused with the same text by either. A check changed in one place has to be changed in the
  // other.
  if (params.Logger == nullptr || !params.Config)
    return Errorf("a workflow run needs a configuration");
  if (params.RunningConfigTest && !params.CancelSelfShutdown)
    return Errorf("Failed to initialize external stopper");
  const runtime::Vars& vars = parts.vars ? *parts.vars : runtime::env::ProcessVars();
  const V2ConfigPtr effective = InjectWorkflows(params.Config);
  const v2::Config& cfg = *effective;
  const std::string mode =
      params.AgentMode.empty() ? std::string(model::kAgentModeStandalone) : params.AgentMode;
  if (auto port = ArchiverPort(cfg, mode, vars); !port) return std::unexpected(port.error());

  // Also logs the warning for undefined destinations, so a checked run that is then started logs
  // it twice.
  const auto applicable = GetApplicableOutputs(cfg, params.Filter, mode, *params.Logger);
  output::NotifierRegistry notifier_types("notifier");
  if (auto r = parts.register_notifiers ? parts.register_notifiers(notifier_types)
                                        : output::notify::RegisterNotifiers(notifier_types);
      !r)
    return r;
  // Collects the failures of every trigger in place of ending at the first, so one check reports
  // them together. The type is looked up in lower case, so "EMAIL" is searched as "email", while
  // the message shows it as written.
  multierr::Error notifier_errs;
  for (const auto& t : applicable.Triggers) {
    if (!notifier_types.Contains(ascii::ToLower(t.Type)))
      notifier_errs.Append(Errorf("failed to create notifier: %s, err: %v", t.Type,
                                  Errorf("notifier type: %s is not supported", t.Type)));
  }
  if (auto e = notifier_errs.ErrorOrNil())
    return Errorf("failed to initialize output streams, err: %v", *e);

  output::DestinationRegistry destination_types("destination");
  if (auto r = parts.register_destinations ? parts.register_destinations(destination_types)
                                           : RegisterWorkflowDestinations(destination_types);
      !r)
    return r;
  // Sets just the mode and the test flag. The other fields keep their defaults, as CheckPusher is
  // asked about the destination's type and settings without a runtime behind it.
  workflow::adaptor::OutputView ov;
  ov.agent_mode = mode;
  ov.config_test = params.RunningConfigTest;
  multierr::Error pusher_errs;
  for (const auto* list : {&applicable.Streams, &applicable.Archives}) {
    for (const auto& d : *list) {
      auto checked = workflow::adaptor::CheckPusher(destination_types, ov, d);
      if (!checked) {
        pusher_errs.Append(Errorf("failed to create pusher: %s, err: %v", d.Type, checked.error()));
      }
    }
  }
  // Streams and archives have both been gone through by now, so this error covers either kind.
  // Notifier errors were returned earlier and are not mixed in.
  if (auto e = pusher_errs.ErrorOrNil())
    return Errorf("failed to initialize output streams, err: %v", *e);
  if (auto t = workflow::adaptor::GetThresholdMap(cfg.Thresholds); !t)
    return Errorf("failed to initialize thresholds, err: %v", t.error());
  return {};
}

}  // namespace

Result<void> RunConfig(const Context& ctx, const WorkflowRunParams& params,
                       const WorkflowRunParts& parts) {
  // Runs on the caller's thread and returns after the stop. The null function means that nobody is
  // told when the run is up; a caller who needs that uses WorkflowRun.
  return RunWorkflows(ctx, params, parts, nullptr);
}

// What the run's task and its starter share.
struct WorkflowRun::State {
  // Guards `running`, `ended` and `result`, which the task writes and the starter reads. `running`
  // is not cleared when the run ends, so after a normal run both flags are true. The task itself
  // is handled by the WorkflowRun alone.
  std::mutex mu;
  std::condition_variable changed;
  bool running = false;
  bool ended = false;
  Result<void> result;
  Task task;
};

// Nothing is started here; the run begins with Start.
WorkflowRun::WorkflowRun(Context ctx, WorkflowRunParams params, WorkflowRunParts parts)
    : ctx_(std::move(ctx)),
      params_(std::move(params)),
      parts_(std::move(parts)),
      state_(std::make_shared<State>()) {}

// Blocks until the run has ended, and does not end it. Whoever owns the object has to end its
// context first, or the destructor waits as long as the run lasts.
WorkflowRun::~WorkflowRun() {
  if (state_->task.joinable()) state_->task.Join();
}

Result<void> WorkflowRun::Start() {
  if (state_->task.joinable()) return Errorf("the workflow run was started already");
  // The task works on copies and on the shared state, not on this object. The copied parameters
  // still hold the caller's logger as a plain pointer, so that logger has to outlive the task.
  state_->task = runtime::StartTask(*params_.Logger, "RunConfig",
                                    [state = state_, ctx = ctx_, params = params_, parts = parts_] {
                                      auto r = RunWorkflows(ctx, params, parts, [&state] {
                                        std::lock_guard lock(state->mu);
                                        state->running = true;
                                        state->changed.notify_all();
                                      });
                                      // Reached after RunWorkflows has returned, and so after its
                                      // guards have stopped everything: `ended` means stopped, not
                                      // just asked to stop. The result is stored under the lock
                                      // before the waiting starter is woken.
                                      std::lock_guard lock(state->mu);
                                      state->ended = true;
                                      state->result = std::move(r);
                                      state->changed.notify_all();
                                    });
  std::unique_lock lock(state_->mu);
  // The condition is tested before sleeping, so a task that reported before this point is not
  // missed. It covers both outcomes, since a start that fails ends without having been running.
  state_->changed.wait(lock, [this] { return state_->running || state_->ended; });
  // A run that came up counts as started, even if it has ended by the time this thread wakes. Its
  // result is then left for Wait.
  if (state_->running) return {};
  // Releases the lock before the join, so it is not held while this thread blocks. After the join
  // the task can no longer write, and the result is read without the lock.
  lock.unlock();
  state_->task.Join();
  // A run whose context ended before it ran has nothing to report.
  return state_->result;
}

// Can be called more than once: the first call joins the task, and later ones find nothing to join
// and return the stored result again.
Result<void> WorkflowRun::Wait() {
  // A run that ended within Start was joined there.
  if (state_->task.joinable()) state_->task.Join();
  std::lock_guard lock(state_->mu);
  return state_->result;
}

Result<std::unique_ptr<WorkflowRun>> PrepareWorkflowRun(const Context& ctx,
                                                        WorkflowRunParams params,
                                                        WorkflowRunParts parts) {
  // The check reads the parameters before they are moved into the run, so the two steps cannot be
  // swapped. On success nothing runs yet; the caller still has to call Start, and the run keeps
  // its own copy of the context for it.
  if (auto r = CheckWorkflowRun(params, parts); !r) return std::unexpected(r.error());
  return std::unique_ptr<WorkflowRun>(new WorkflowRun(ctx, std::move(params), std::move(parts)));
}

}  // namespace fq::agent
