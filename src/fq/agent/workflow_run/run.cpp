#include "fq/agent/workflow_run/run.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include "fq/agent/services/compaction_client.h"
#include "fq/agent/services/organisation.h"
#include "fq/agent/services/pods.h"
#include "fq/agent/services/stop_order.h"
#include "fq/agent/services/workflow_heartbeat.h"
#include "fq/agent/workflow_run/aggregation.h"
#include "fq/agent/workflow_run/archives.h"
#include "fq/agent/workflow_run/backend.h"
#include "fq/agent/workflow_run/capture_flush.h"
#include "fq/agent/workflow_run/discovery.h"
#include "fq/agent/workflow_run/inject.h"
#include "fq/agent/workflow_run/outputs.h"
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

model::WorkflowFilter WorkflowFilterFromVars(const runtime::Vars& vars) {
  return {SplitColons(vars.Get("FQ_WORKFLOWS")), SplitColons(vars.Get("FQ_WORKFLOW_PREFIXES"))};
}

WorkflowReporterFactory DefaultWorkflowReporters() {
  return [](const Context& ctx, const WorkflowReporterRequest& req)
             -> Result<std::vector<std::shared_ptr<runtime::Stopper>>> {
    auto rt = holders::WorkflowReporterRuntime(holders::ProcessRuntime::Process());
    std::vector<std::shared_ptr<runtime::Stopper>> out;
    // A reporter that started is stopped with the run, also when a later one fails.
    auto keep = [&out](std::shared_ptr<Component> c) {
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
    if (req.cluster_pusher) {
      auto clusters = workflow::reporters::NewClusterReporter(
          rt, req.workflow, req.store, req.cluster_pusher, req.samples_per_cluster,
          req.include_pattern_info_in_samples);
      if (auto r = clusters->Start(ctx); !r) {
        // What started is stopped again; a failed stop joins the start's error.
        multierr::Error errs;
        errs.Append(r.error());
        for (auto& st : out) errs.Append(st->Stop(ctx));
        if (errs.Len() == 1) return std::unexpected(r.error());
        return std::unexpected(*errs.ErrorOrNil());
      }
      keep(clusters);
    }
    return out;
  };
}

Result<void> RegisterWorkflowDestinations(output::WorkflowDestinationRegistry& types) {
  if (auto r = destinations::Register({.workflow = &types}); !r) return r;
  if (auto r = workflow::adaptor::RegisterPortDestinations(types); !r) return r;
  return archive::RegisterDestinations(types);
}

bool PassesWorkflowFilter(const model::WorkflowFilter& filter, std::string_view key) {
  if (filter.ExactMatches.empty() && filter.Prefixes.empty()) return true;
  for (const auto& e : filter.ExactMatches)
    if (e == key) return true;
  for (const auto& p : filter.Prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

v2::Output GetApplicableOutputs(const v2::Config& cfg, const model::WorkflowFilter& filter,
                                std::string_view agent_mode, runtime::Logger& logger) {
  v2::Output out;
  std::set<std::string> triggers, streams, archives;
  const auto find = [](const auto& list, const std::string& name) -> decltype(&list[0]) {
    for (const auto& e : list)
      if (e.Name == name || e.IntegrationName == name) return &e;
    return nullptr;
  };
  for (const auto& [key, wf] : cfg.Workflows) {
    if (!PassesWorkflowFilter(filter, key)) continue;
    for (const auto& d : wf.Destinations) {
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

std::vector<v2::WorkflowConfig> GetActiveWorkflowsOrdered(const v2::Config& cfg,
                                                          const model::WorkflowFilter& filter,
                                                          const WorkflowSelection& sel,
                                                          runtime::Logger& logger) {
  std::vector<v2::WorkflowConfig> out;
  const Clock& clock = sel.clock ? *sel.clock : SystemClock();
  for (const auto& [key, workflow] : cfg.Workflows) {
    v2::WorkflowConfig wf = workflow;
    if (sel.agent_mode == model::kAgentModeArchiver && wf.Name != kAgentStatsWorkflow) {
      if (sel.inputs != nullptr && sel.beater != nullptr) {
        if (wf.Name.empty()) wf.Name = key;
        UpdateStatBeater(wf, wf.GetSources(*sel.inputs), *sel.beater);
      }
      continue;
    }
    if (!PassesWorkflowFilter(filter, key)) {
      logger.Debug("Skipping workflow %s because it's not enabled in this agent", key);
      continue;
    }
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
    if (!wf.IsActive(clock)) {
      logger.Debug("Skipping workflow %q because it is expired on %s", key, wf.ExpiresIn);
      continue;
    }
    if (wf.ClusterAgentOnly != sel.cluster_agent) {
      logger.Debug(
          "Skipping workflow %q because agent is marked as cluster agent=%v but workflow is "
          "marked as cluster agent=%v",
          key, sel.cluster_agent, wf.ClusterAgentOnly);
      continue;
    }
    wf.Name = key;
    out.push_back(std::move(wf));
  }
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
  void ProcessEvent(const model::EventData& event) override {
    if (event.Type != model::kStopAgentExecutionEvent || !running_.load()) return;
    if (cancel_) cancel_();
    // Two deliveries may both get here; cancelling twice is harmless, the later one says so.
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) {
      runtime::log::Error("Failed to stop %s", kExternalStopperName);
    }
  }

 private:
  std::function<void()> cancel_;
  std::atomic<bool> running_{true};
};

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
  c.AgentMode = p.AgentMode;
  c.RunningConfigTest = p.RunningConfigTest;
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
  c.ConfigLastUpdated =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.LastUpdated.time_since_epoch()).count();
  return c;
}

bool PersistsCursors(const v2::Config& cfg) {
  for (const auto& f : cfg.Sources.InputFiles)
    if (f.EnablePersistingCursor) return true;
  for (const auto& k : cfg.Sources.Kubernetes)
    if (k.EnablePersistingCursor) return true;
  return false;
}

// What every built workflow shares.
struct RunShared {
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
  // The run's discovery strategies by source type.
  std::shared_ptr<const ingest::discovery::StrategyTables> strategies;
  std::shared_ptr<const workflow::adaptor::View> adaptor;
  output::StreamerView output;
  output::notify::IntegrationView notify;
  PusherMap pushers{};
  NotifierMap notifiers{};
  std::map<std::string, model::ThresholdDef> thresholds{};
  std::map<std::string, v2::Inputs> inputs{};
  std::string tag;
  std::string host;
  WorkflowReporterFactory reporters;
  ArchiveGroups archives{};
  std::shared_ptr<archive::WriterView> archive_rt;
  std::shared_ptr<workflow::ptypes::UsageBeaterStrategy> usage{};
  std::shared_ptr<workflow::reporters::CaptureFlushWatcher> flush_watcher;
  // The backend archive every workflow's source-level pipes record into.
  bool fq_archive_enabled = false;
  std::shared_ptr<model::RawObservationsWriter> fq_archive_writer;
  // The merging cluster stores of an aggregator run; empty otherwise.
  workflow::store::AggregatorClusterStoreFactory cluster_stores;
};

// One workflow as its steps make it: its store, its fan-out and notifier, and its sources.
struct WorkflowParts {
  std::shared_ptr<workflow::store::RuleContextLogProvider> rules{};
  std::shared_ptr<workflow::store::Provider> store{};
  MultiPusherFactory multi{};
  std::shared_ptr<model::StoppablePusher> pusher{};
  std::shared_ptr<model::StoppableNotifier> notifier{};
  std::vector<v2::Inputs> inputs{};
};

// The workflow's store over its cluster provider and rule contexts.
Result<void> StartWorkflowStore(const Context& ctx, RunShared& run, const std::string& name,
                                WorkflowParts& w) {
  auto clusters = workflow::store::NewClusterProvider(*run.views->Store(), name, run.cluster_stores);
  if (!clusters) return Errorf("Failed to get cluster provider, err: %v", clusters.error());
  w.rules = std::make_shared<workflow::store::RuleContextLogProvider>();
  if (auto r = w.rules->Start(ctx); !r) return r;
  run.sr.Add(StopperOf(w.rules));
  std::vector<workflow::store::ProviderOption> options = {workflow::store::WithName(name)};
  if (run.parts.vars ? run.parts.vars->Get("FQ_LOG_OBJECT_POOL_ENABLED") == "1"
                     : runtime::env::ProcessVars().Get("FQ_LOG_OBJECT_POOL_ENABLED") == "1") {
    run.logger->Debug("Creating store for workflow %s WithLogObjectPoolEnabled option", name);
    options.push_back(workflow::store::WithLogObjectPoolEnabled());
  }
  auto store =
      workflow::store::NewProvider(*run.views->Store(), *clusters, w.rules, run.health, options);
  if (!store) return Errorf("Failed to create store for workflow %s, err: %v", name, store.error());
  w.store = *store;
  if (auto r = w.store->Start(ctx); !r) return r;
  run.sr.Add(StopperOf(w.store));
  return {};
}

// The workflow's streaming fan-out and its notifier over the run's notifiers.
Result<void> MakeWorkflowOutputs(const Context& ctx, RunShared& run, const v2::WorkflowConfig& wf,
                                 WorkflowParts& w) {
  w.multi = [&run](std::string_view n, std::vector<std::shared_ptr<model::StoppablePusher>> pushers)
      -> std::shared_ptr<model::StoppablePusher> {
    return output::NewMultiPusher(n, std::move(pushers), run.output.Gauges(), nullptr,
                                  run.logger);
  };
  w.pusher = StreamingFanOut(wf, wf.Name, run.pushers, true, w.multi);
  run.sr.Add(StopperOf(w.pusher), runtime::WithPriority(0));
  if (auto r = w.pusher->Start(ctx); !r) return r;
  auto notifier = NotifierFanOut(
      wf, wf.Name, run.notifiers, w.pusher.get(),
      [&run](std::string_view n, std::vector<std::shared_ptr<model::StoppableNotifier>> list,
             model::Pusher* alert_pusher) -> Result<std::shared_ptr<model::StoppableNotifier>> {
        auto view = run.notify;
        if (alert_pusher != nullptr)
          view.alert_pusher = std::shared_ptr<model::Pusher>(std::shared_ptr<void>(), alert_pusher);
        auto m = output::notify::MultiNotifier::New(view, n, std::move(list));
        if (!m) return std::unexpected(m.error());
        return std::shared_ptr<model::StoppableNotifier>(*m);
      });
  if (!notifier) return Errorf("Failed to get notifier err: %v", notifier.error());
  w.notifier = *notifier;
  run.sr.Add(StopperOf(w.notifier));
  return {};
}

// The workflow's context as the pipelines see it, with its archive writers.
Result<std::shared_ptr<workflow::ptypes::WorkflowContext>> NewWorkflowContext(
    const Context& ctx, RunShared& run, const v2::WorkflowConfig& wf, const WorkflowParts& w) {
  auto context = std::make_shared<workflow::ptypes::WorkflowContext>();
  context->Name = wf.Name;
  context->Notifier = w.notifier;
  context->Pusher = w.pusher;
  context->Store = w.store;
  context->ThresholdDefs = wf.GetThresholdDefs(run.thresholds);
  context->StatBeater = run.beater;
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
  auto written =
      BuildWorkflowArchives({.workflow = wf,
                             .groups = run.archives,
                             .cfg = run.cfg,
                             .rt = *run.archive_rt,
                             .agent_mode = run.params.AgentMode.empty() ? std::string("standalone")
                                                                        : run.params.AgentMode,
                             .stoppers = run.sr,
                             .multi_pusher = w.multi,
                             .events = run.events,
                             .ctx = ctx});
  if (!written) return std::unexpected(written.error());
  context->CustomerArchiveEnabled = written->enabled;
  context->CustomerObservationWriters = std::move(written->writers);
  // The archive recorders build their records in the one schema every archive writer takes;
  // without it they would hand the writers empty values.
  context->FQObservationSchema = std::string(model::kArchiveLogPayloadSchema);
  context->FQArchiveEnabled = run.fq_archive_enabled;
  context->FQObservationWriter = run.fq_archive_writer;
  return context;
}

// Discovery: the workflow's sources go to the watch master, which feeds its pipelines.
Result<void> StartWorkflowDiscovery(RunShared& run, const v2::WorkflowConfig& wf,
                                    WorkflowParts& w) {
  auto master = workflow::discovery::GetWatchMaster(
      RunWatchMasterParams(holders::ProcessRuntime::Process(), run.host, run.sr, run.adaptor,
                           run.cfg.FQSettings.GranularIncomingMetricsEnabled,
                           run.parts.vars ? *run.parts.vars : runtime::env::ProcessVars(),
                           run.views->Config().ingest->GetReadProgress(), run.strategies));
  if (!master) return Errorf("Failed to get watch master, err: %v", master.error());
  auto defs = workflow::adaptor::FromWorkflowToPipelineDef(*run.adaptor, run.tag, wf, w.inputs,
                                                           run.cfg.Filters, run.cfg.ProcessingRules,
                                                           run.cfg.WorkflowConditions);
  if (!defs) return Errorf("Failed to start discovery, err: %v", defs.error());
  auto sources = RunWorkflowSources(run.cfg, wf, w.inputs, std::move(*defs),
                                    std::shared_ptr<workflow::discovery::PipelineQueue>(
                                        run.manager, &run.manager->Notification()));
  if (auto r = (*master)->Add(sources); !r)
    return Errorf("Failed to start discovery, err: %v", r.error());
  return {};
}

// The workflow's observation reporter and, when it runs the cluster rule, its cluster reporter.
Result<void> StartWorkflowReporters(const Context& ctx, RunShared& run,
                                    const v2::WorkflowConfig& wf, const WorkflowParts& w) {
  if (!run.reporters) return {};
  WorkflowReporterRequest req;
  req.workflow = wf.Name;
  req.pusher = w.pusher;
  req.notifier = w.notifier;
  req.rule_contexts = w.rules;
  req.store = w.store;
  req.events = run.events;
  const auto& cluster = run.cfg.ProcessingRules.ClusterRule;
  if (cluster &&
      std::find(wf.Processors.begin(), wf.Processors.end(), cluster->Name) != wf.Processors.end()) {
    req.cluster_pusher =
        StreamingFanOut(wf, Sprintf("%s_clustering", wf.Name), run.pushers, false, w.multi);
    run.sr.Add(StopperOf(req.cluster_pusher), runtime::WithPriority(0));
    if (auto r = req.cluster_pusher->Start(ctx); !r) return r;
    req.samples_per_cluster = cluster->SampleSize;
    req.include_pattern_info_in_samples = cluster->IncludePatternInfoInSamples;
  }
  auto made = run.reporters(ctx, req);
  if (!made) return std::unexpected(made.error());
  for (auto& s : *made) run.sr.Add(std::move(s));
  return {};
}

Result<void> BuildWorkflow(const Context& ctx, RunShared& run, v2::WorkflowConfig wf) {
  const std::string name = wf.Name;
  WorkflowParts w;
  if (auto r = StartWorkflowStore(ctx, run, name, w); !r) return r;
  if (auto r = MakeWorkflowOutputs(ctx, run, wf, w); !r) return r;
  w.inputs = wf.GetSources(run.inputs);
  auto context = NewWorkflowContext(ctx, run, wf, w);
  if (!context) return std::unexpected(context.error());
  run.manager->RegisterWorkflow(*context);
  if (run.flush_watcher) run.flush_watcher->RegisterWorkflow(*context);
  if (run.parts.on_workflow) run.parts.on_workflow(**context);
  if (auto r = StartWorkflowDiscovery(run, wf, w); !r) return r;
  if (auto r = StartWorkflowReporters(ctx, run, wf, w); !r) return r;
  UpdateStatBeater(wf, w.inputs, *run.beater);
  run.logger->Info("Workflow %q is built", name);
  return {};
}

// The port of the archiver's upload server: in archiver mode when an archive destination has
// an `archiver` section, FQ_ARCHIVER_PORT; none otherwise.
Result<std::optional<uint16_t>> ArchiverPort(const v2::Config& cfg, std::string_view mode,
                                             const runtime::Vars& vars) {
  if (mode != model::kAgentModeArchiver) return std::nullopt;
  const bool wanted = std::any_of(cfg.Outputs.Archives.begin(), cfg.Outputs.Archives.end(),
                                  [](const v2::Destination& d) { return d.Archiver.has_value(); });
  if (!wanted) return std::nullopt;
  const std::string text = vars.Get("FQ_ARCHIVER_PORT");
  int port = 0;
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
Result<void> ServeArchiverServer(const Context& ctx, net::HttpServerComponent& server,
                                 runtime::Logger& logger) {
  if (auto r = server.Start(ctx); !r)
    return Errorf("[Archiver] Failed ListenAndServe, err: %v", r.error());
  logger.Info("Starting to listen and serve archiver server on %s",
              server.server().Local().address);
  net::LogListening(logger, server.Name(), server.server().Local());
  return {};
}

// Shuts the archiver server down when the run returns, before the stop register stops the
// destinations behind its endpoints.
struct ArchiverServerGuard {
  std::shared_ptr<net::HttpServerComponent> server;
  runtime::Logger& logger;
  ~ArchiverServerGuard() {
    if (!server) return;
    if (auto r = server->Stop(Context()); !r)
      logger.Error("[Archiver] Failed to Shutdown server, err: %v", r.error());
    else
      logger.Info("[Archiver] Server is closed");
  }
};

// The register's stop, whatever the way out of the run.
// Declared before the run's MustStop: once the run has stopped its watch master, the process
// slot lets go of it while what the run gave it still lives.
struct ReleaseStoppedWatchMaster {
  ~ReleaseStoppedWatchMaster() { workflow::discovery::WatchMasterSlot::Shared().ReleaseStopped(); }
};

struct MustStop {
  runtime::StopRegister& sr;
  runtime::Logger& logger;
  ~MustStop() {
    auto [deadline, cancel] = WithTimeout(Background(), kWorkflowRunStopDeadline);
    auto r = sr.Stop(deadline);
    cancel();
    if (!r) logger.Fatal("Agent could not be stopped properly, err: %v", r.error());
  }
};

// What the steps of one workflow run read and what they make, filled in the order of the run;
// it lives until the run returns.
struct WorkflowRunState {
  const Context& ctx;
  const WorkflowRunParams& params;
  const WorkflowRunParts& parts;
  runtime::Logger& logger;
  std::shared_ptr<runtime::Logger> shared_logger;
  const runtime::Vars& vars;
  Clock& clock;
  // The document with the workflows that settings switch on (agent statistics, Kubernetes
  // traffic): every step sees it.
  V2ConfigPtr effective;
  std::string host;
  std::string mode;
  std::string tag;
  std::string org_id;

  runtime::StopRegister* sr = nullptr;
  std::shared_ptr<model::EventManager> events{};
  // 1 while the run assembles and after its context ended, 0 while it runs.
  std::shared_ptr<std::atomic<int32_t>> startup = std::make_shared<std::atomic<int32_t>>(1);
  std::shared_ptr<ingest::attributes::Provider> attributes{};
  std::shared_ptr<ingest::detection::DynamicSourceDetector> detector{};
  std::shared_ptr<model::PodListener> pods{};
  std::shared_ptr<stats::health::Forwarder> forwarder{};

  holders::ProcessConfig settings{};
  std::shared_ptr<model::AdminClient> admin{};
  std::shared_ptr<model::RateLimitProvider> rate_limiter{};  // only while onboarding
  std::shared_ptr<HealthRuntime> health_rt{};                // the health manager's view
  std::shared_ptr<stats::health::Manager> health{};
  std::optional<WorkflowAggregationView> aggregation{};
  std::shared_ptr<rpc::v1::Aggregator> aggregator_client{};  // processor mode only
  std::shared_ptr<archive::WriterView> archive_rt{};
  WorkflowBackendArchive fq_archive{};

  std::shared_ptr<workflow::RunViews> views{};
  std::shared_ptr<const ingest::discovery::StrategyTables> strategies{};
  std::shared_ptr<metrics::RegistryManager> registries{};
  std::shared_ptr<model::StatBeater> beater{};
  std::shared_ptr<stats::Beater> own_beater{};  // started once every workflow is built
  std::shared_ptr<workflow::pipeline::Manager> manager{};
  std::shared_ptr<workflow::reporters::CaptureFlushWatcher> flush_watcher{};

  v2::Output applicable{};
  output::StreamerView out_rt{};
  std::shared_ptr<net::HttpServerComponent> archiver_server{};  // archiver mode only
  output::notify::IntegrationView nv{};

  const v2::Config& cfg() const { return *effective; }
  runtime::StopRegister& stoppers() const { return *sr; }
};

// The run's names; FQ_TAG_OVERRIDE and FQ_ORG_ID of the process environment win over the
// document's.
WorkflowRunState NewWorkflowRunState(const Context& ctx, const WorkflowRunParams& params,
                                     const WorkflowRunParts& parts) {
  V2ConfigPtr effective = InjectWorkflows(params.Config);
  std::string tag = effective->FQSettings.TagString();
  std::string org_id = RunOrgID(effective->OrgID);
  return WorkflowRunState{
      .ctx = ctx,
      .params = params,
      .parts = parts,
      .logger = *params.Logger,
      .shared_logger = std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), params.Logger),
      .vars = parts.vars ? *parts.vars : runtime::env::ProcessVars(),
      .clock = parts.clock ? *parts.clock : SystemClock(),
      .effective = std::move(effective),
      .host = runtime::Hostname(),
      .mode =
          params.AgentMode.empty() ? std::string(model::kAgentModeStandalone) : params.AgentMode,
      .tag = std::move(tag),
      .org_id = std::move(org_id)};
}

// The start line and the configuration, credentials masked.
void LogWorkflowRunStart(const WorkflowRunState& run) {
  if (run.params.BackendEnabled) {
    run.logger.Info(
        "RunConfig started with FQ api endpoint: %q, api key: %q, orgID: %q, tag: %q, host: %q, "
        "agentMode: %q",
        run.params.APIEndpoint, model::MaskAPIKey(run.params.APIKey), run.org_id, run.tag, run.host,
        run.mode);
  } else {
    run.logger.Info("RunConfig started with FQ api disabled, tag: %q, host: %q, agentMode: %q",
                    run.tag, run.host, run.mode);
  }
  run.logger.Debug("Running with configuration %+v", run.cfg());
}

std::unique_ptr<runtime::StopRegister> NewWorkflowStopRegister(const WorkflowRunState& run) {
  const Duration timeout = run.params.RunningConfigTest ? kWorkflowRunConfigTestStopperTimeout
                                                        : kWorkflowRunStopperTimeout;
  if (run.parts.new_stop_register) return run.parts.new_stop_register(timeout);
  return runtime::NewStopRegister(std::string(kWorkflowRunStopperName), timeout, run.logger);
}

// Configuration-test mode: the stopper that ends the agent on "stop-agent-execution"; none in
// any other mode. It is unsubscribed when the run returns.
struct ExternalStopperSubscription {
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<ExternalStopper> stopper;
  ~ExternalStopperSubscription() {
    if (stopper) events->Unsubscribe(model::kStopAgentExecutionEvent, "", *stopper);
  }
};
}  // namespace

std::shared_ptr<model::Subscriber> NewExternalStopper(std::function<void()> cancel) {
  return std::make_shared<ExternalStopper>(std::move(cancel));
}

namespace {

Result<std::shared_ptr<ExternalStopper>> SubscribeExternalStopper(const WorkflowRunState& run) {
  if (!run.params.RunningConfigTest) return nullptr;
  if (!run.params.CancelSelfShutdown) return Errorf("Failed to initialize external stopper");
  auto external = std::make_shared<ExternalStopper>(run.params.CancelSelfShutdown);
  if (auto r = run.events->Subscribe(model::kStopAgentExecutionEvent, "", external); !r)
    return Errorf("Failed to subscribe for stop agent events, err: %v", r.error());
  return external;
}

// The attribute provider, the dynamic source detector, the pod listener and the health
// forwarder.
Result<void> InitRunDiscovery(WorkflowRunState& run) {
  ingest::attributes::ProviderOptions ao;
  ao.events = run.events;
  if (run.mode == model::kAgentModeAggregator) ao.expire = std::chrono::minutes(40);
  run.attributes = ingest::attributes::NewProvider(run.logger, run.clock, ao);
  run.stoppers().Add(StopperOf(run.attributes));
  auto detector =
      NewRunSourceDetector({&run.logger, &run.clock, run.attributes, run.events, run.host, run.tag,
                            run.mode, run.cfg().FQSettings.GetSourceDetectionEvictionPeriod()});
  if (!detector)
    return Errorf("failed to initialize dynamic source generator, err: %v", detector.error());
  run.detector = *detector;
  // Inside a cluster the run follows the node's pods (the enrichment of pod sources, the pod
  // counter); the listener watches only while a subscriber needs it.
  run.pods = run.parts.pod_listener
                 ? run.parts.pod_listener
                 : NewRunPodListener(runtime::env::Lookup("KUBERNETES_SERVICE_HOST").has_value(),
                                     {}, run.events, run.shared_logger, run.vars, run.clock);
  run.stoppers().Add(StopperOf(run.pods, Sprintf("PodListener-%s", "fq-agent")));
  run.forwarder = std::make_shared<stats::health::Forwarder>(run.logger);
  return {};
}

// The process's settings of this run: the document's, the sentiment words, and what the
// backend says of onboarding and data preferences.
Result<void> LoadWorkflowRunSettings(WorkflowRunState& run) {
  run.settings = RunSettings(run.params, run.cfg(), run.tag, run.org_id);
  run.admin =
      run.params.AdminClient ? run.params.AdminClient : std::make_shared<model::NoOpAdminClient>();
  // The words that score a cluster pattern's sentiment; the built-in lists without the backend.
  auto words = run.admin->GetSentimentWords(run.ctx);
  if (words.error) {
    run.logger.Error(
        "Failed to load sentiment words from backend. Cluster pattern's will have sentiment score "
        "0, err: %v",
        *words.error);
  }
  run.logger.Debug("Loaded sentiment words: %v", words.words);
  run.settings.SentimentWords = words.words;
  auto backend_start =
      PrepareWorkflowBackend(run.ctx, run.logger,
                             {.enabled = run.params.BackendEnabled,
                              .disable_onboarding = run.params.DisableOnboarding,
                              .admin = run.admin.get(),
                              .agent_mode = run.mode,
                              .data_preferences = run.cfg().FQSettings.DataPreferences,
                              .vars = &run.vars,
                              .clock = &run.clock});
  if (!backend_start)
    return Errorf("failed to initialize agent runtime, err: %v", backend_start.error());
  run.settings.DataPreferences = backend_start->data_preferences;
  run.settings.IsOnboarding = backend_start->onboarding;
  if (backend_start->onboarding)
    run.settings.OnboardingSourceInterval = backend_start->onboarding_source_interval;
  run.rate_limiter = backend_start->rate_limiter;
  return {};
}

// The health manager, forwarding to the health forwarder.
Result<void> StartWorkflowHealth(WorkflowRunState& run) {
  run.health_rt = std::make_shared<HealthRuntime>(run.shared_logger, run.events);
  stats::health::ManagerSettings hs{.IsOnboarding = run.settings.IsOnboarding,
                                    .OrgID = run.org_id,
                                    .ConfigID = run.params.APIKey,
                                    .Tag = run.tag,
                                    .Host = run.host,
                                    .SelfConfiguration = nullptr};
  auto health = stats::health::NewManager(*run.health_rt, run.forwarder, std::move(hs),
                                          {stats::health::WithClock(run.clock)});
  if (!health) return Errorf("failed to initialize agent runtime, err: %v", health.error());
  run.health = *health;
  run.health->Start();
  run.stoppers().AddBlocking(run.health);
  run.health->RegisterTemporarily("safe_env_vars", std::make_shared<model::EnvVariableReporter>());
  return {};
}

// The aggregation view of the run and, in processor mode, the aggregator client.
Result<void> InitWorkflowAggregation(WorkflowRunState& run) {
  run.aggregation = WorkflowAggregationView{.mode = run.mode,
                                            .host = run.host,
                                            .tag = run.tag,
                                            .vars = &run.vars,
                                            .clock = &run.clock,
                                            .logger = run.shared_logger,
                                            .stoppers = run.sr,
                                            .events = run.events,
                                            .health = run.health,
                                            .attributes = run.attributes,
                                            .startup = run.startup};
  auto client = InitAggregatorClientV0(*run.aggregation);
  if (!client) return std::unexpected(client.error());
  run.aggregator_client = *client;
  return {};
}

// The process holder of this run.
void InitializeWorkflowHolder(const WorkflowRunState& run) {
  std::vector<holders::RuntimeOption> options = {
      holders::WithLogger(run.shared_logger),
      holders::WithEventManager(run.events),
      holders::WithAdminClient(run.admin),
      holders::WithAttributeProvider(run.attributes),
      holders::WithDynamicSourceGenerator(run.detector),
      holders::WithPodListener(run.pods),
      holders::WithHealthManager(run.health),
  };
  if (run.rate_limiter) options.push_back(holders::WithRateLimiter(run.rate_limiter));
  // Set by every run, to the no-op client when it is not a processor: the client of a processor
  // run before it logs to that run's logger, which ended with that run.
  options.push_back(holders::WithAggregatorClient(run.aggregator_client));
  holders::ProcessRuntime::Process().Initialize(options, run.settings);
}

// The backend's services; without the backend only the compaction client, which is made
// whatever the backend switch.
Result<void> StartWorkflowBackend(const WorkflowRunState& run) {
  auto& holder = holders::ProcessRuntime::Process();
  const v2::Config& cfg = run.cfg();
  const CompactorClientV0Request compaction{
      .client = {.endpoint = run.vars.Get("FQ_COMPACT_SERVICE_ENDPOINT"),
                 .org_id = run.org_id,
                 .config_id = run.params.APIKey,
                 .tag = run.tag,
                 .host = run.host,
                 .config_version = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       cfg.LastUpdated.time_since_epoch())
                                       .count(),
                 .events = run.events,
                 .health = run.health,
                 .logger = run.shared_logger,
                 .vars = &run.vars,
                 .clock = &run.clock},
      .loader = nullptr,
      .archives = &cfg.Outputs.Archives};
  Result<void> started;
  if (run.parts.backend_services) {
    started = run.parts.backend_services(run.ctx, run.stoppers());
  } else if (!run.params.BackendEnabled) {
    if (auto made = InitCompactorClientV0(compaction, holder, run.stoppers()); !made)
      started = std::unexpected(made.error());
  } else {
    started = StartWorkflowBackendServices(
        run.ctx, holder, run.stoppers(),
        {.logger = run.shared_logger,
         .events = run.events,
         .admin = run.admin,
         .health = run.health,
         .data_preferences = run.settings.DataPreferences,
         .dropped_columns = cfg.FQSettings.MetricColumnOptions.DroppedColumns,
         .tag = run.tag,
         .config_id = run.params.APIKey,
         .org_id = run.org_id,
         .agent_mode = run.mode,
         .host = run.host,
         .vars = &run.vars,
         .clock = &run.clock,
         .compaction = compaction});
  }
  if (!started) return Errorf("failed to initialize agent runtime, err: %v", started.error());
  return {};
}

// The backend's archive of the organisation's logs, over the backend pusher, which also takes
// the run's health entries.
Result<void> StartWorkflowArchive(WorkflowRunState& run) {
  auto& holder = holders::ProcessRuntime::Process();
  run.archive_rt = std::make_shared<archive::WriterView>(
      archive::WriterView::From(holder.Services(), run.vars, run.host));
  auto fq_archive = StartWorkflowBackendArchive(run.ctx, run.logger, run.stoppers(),
                                                {.enabled = run.params.BackendEnabled,
                                                 .agent_mode = run.mode,
                                                 .admin = run.admin,
                                                 .pusher = holder.FQPusher(),
                                                 .data_preferences = run.settings.DataPreferences,
                                                 .settings = &run.cfg().FQSettings,
                                                 .rt = run.archive_rt.get()});
  if (!fq_archive) return Errorf("failed to initialize agent runtime, err: %v", fq_archive.error());
  run.fq_archive = std::move(*fq_archive);
  run.forwarder->AddPusher("default", std::make_shared<PusherHealth>(holder.FQPusher()));
  return {};
}

// The process holder and what the backend provides, in the order they depend on each other.
Result<void> InitWorkflowRuntime(WorkflowRunState& run) {
  if (auto r = LoadWorkflowRunSettings(run); !r) return r;
  if (auto r = StartWorkflowHealth(run); !r) return r;
  if (auto r = InitWorkflowAggregation(run); !r) return r;
  InitializeWorkflowHolder(run);
  if (auto r = StartWorkflowBackend(run); !r) return r;
  return StartWorkflowArchive(run);
}

// The statistics beater the workflows activate; started only once they are built.
Result<void> InitStatBeater(WorkflowRunState& run) {
  run.beater = run.parts.stat_beater;
  if (run.beater) return {};
  stats::BeaterOptions bo;
  bo.env.logger = &run.logger;
  bo.env.clock = &run.clock;
  bo.env.vars = &run.vars;
  bo.agent_mode = run.mode;
  bo.custom_attributes = run.settings.CustomAttributes;
  auto made = stats::NewBeater(*run.registries, run.tag, std::move(bo));
  if (!made) return Errorf("failed to create stat beater, err: %v", made.error());
  run.own_beater = std::shared_ptr<stats::Beater>(std::move(*made));
  run.beater = run.own_beater;
  return {};
}

// The cursor store, when a source persists its cursors; a store that cannot be made leaves the
// run without one.
Result<std::shared_ptr<ingest::cursor::Provider>> StartWorkflowCursors(
    const WorkflowRunState& run) {
  if (!PersistsCursors(run.cfg())) return nullptr;
  const auto cs = run.cfg().FQSettings.GetPersistingCursorSettings();
  auto made = ingest::cursor::NewProvider(cs.Path.value_or(std::string(config::kDefaultCursorPath)),
                                          cs.FileName.value_or("cursor.json"),
                                          cs.FlushInterval.value_or(std::chrono::minutes(3)),
                                          run.shared_logger, run.clock);
  if (!made) {
    run.logger.Warn("Cannot initialize cursor provider, err: %v", made.error());
    return nullptr;
  }
  std::shared_ptr<ingest::cursor::Provider> cursors = *made;
  if (auto r = cursors->Start(run.ctx); !r) return std::unexpected(r.error());
  // Last of the run, as in the graph generation: its final save holds every line finished
  // while the pipeline and the destinations stop.
  run.stoppers().Add(cursors, runtime::WithPriority(kCursorStopPriority));
  return cursors;
}

// The statistics exposition, the registries, the statistics beater, the cursor store, the
// pipeline manager with the source detector over it, and the capture flush watcher.
Result<void> StartWorkflowPipeline(WorkflowRunState& run) {
  const v2::FQSetting& fs = run.cfg().FQSettings;
  // The exposition of the agent's statistics, which the runner stops after every run. The
  // views read whether it serves the rules' statistics.
  if (fs.InternalPromStatsEnabled || fs.RuleMetricsPromStatsEnabled) {
    metrics::promstats::Start(run.logger, fs.InternalPromStatsEnabled,
                              fs.RuleMetricsPromStatsEnabled);
  }
  auto& holder = holders::ProcessRuntime::Process();
  run.views = holders::WorkflowViews(holder, run.vars, run.params.FileHandOver);
  auto strategies = ingest::discovery::NewStrategyTables();
  if (!strategies) return std::unexpected(strategies.error());
  run.strategies = std::move(*strategies);
  auto ingesters = std::make_shared<ingest::Factory>(run.views->Config().ingest, run.stoppers());
  run.registries = std::make_shared<metrics::RegistryManager>(run.logger, run.clock);
  run.stoppers().Add(StopperOf(run.registries, "MetricsRegistryManager"));
  if (auto r = InitStatBeater(run); !r) return r;
  auto cursors = StartWorkflowCursors(run);
  if (!cursors) return std::unexpected(cursors.error());
  run.manager = std::make_shared<workflow::pipeline::Manager>(run.views->Manager(), ingesters,
                                                              *cursors, run.detector);
  if (auto r = run.manager->Start(run.ctx); !r) return r;
  run.stoppers().AddBlocking(run.manager->AsBlockingStopper());
  StartRunSourceDetector(run.detector, run.manager, run.stoppers());
  auto flush_watcher = StartCaptureFlushWatcher(holder, run.ctx, run.stoppers());
  if (!flush_watcher) return std::unexpected(flush_watcher.error());
  run.flush_watcher = *flush_watcher;
  return {};
}

// The outputs the filtered workflows refer to and the view their streamers are made from;
// in archiver mode the server the archive destinations with an `archiver` section serve their
// upload endpoints on, started once everything is built.
Result<void> PrepareWorkflowOutputs(WorkflowRunState& run) {
  auto& holder = holders::ProcessRuntime::Process();
  run.applicable = GetApplicableOutputs(run.cfg(), run.params.Filter, run.mode, run.logger);
  output::StreamerView& out = run.out_rt;
  out.logger = run.shared_logger;
  out.health_manager = run.health;
  out.report_interval = holder.GetReportIntervalConfigurator();
  out.fq_pusher = holder.FQPusher();
  out.tag = run.tag;
  out.config_id = run.params.APIKey;
  out.org_id = run.org_id;
  out.agent_mode = run.mode;
  out.running_config_test = run.params.RunningConfigTest;
  out.host_name = run.host;
  out.api_endpoint = run.params.APIEndpoint;
  out.clock = &run.clock;
  out.vars = &run.vars;
  out.archive_flush_interval = run.settings.ArchiveFlushInterval;
  out.archive_max_byte_limit = run.settings.ArchiveMaxByteLimit;
  auto archiver_server = NewArchiverServer(run.cfg(), run.mode, run.vars);
  if (!archiver_server) return std::unexpected(archiver_server.error());
  run.archiver_server = *archiver_server;
  out.archiver_server = run.archiver_server ? &run.archiver_server->server() : nullptr;
  return {};
}

// The view the notifiers are made from.
void PrepareWorkflowNotifiers(WorkflowRunState& run) {
  output::notify::IntegrationView& nv = run.nv;
  nv.tag = run.tag;
  nv.config_id = run.params.APIKey;
  nv.org_id = run.org_id;
  nv.host = run.host;
  nv.health_manager = run.health;
  nv.admin_client = holders::ProcessRuntime::Process().FQClient();
  nv.event_manager = run.events;
  nv.logger = run.shared_logger;
  nv.clock = &run.clock;
  nv.capture_size = run.settings.CaptureSize;
  nv.suppression_mode = run.vars.Get("FQ_SUPPRESSION_MODE");
  nv.default_suppression_window = run.vars.Get("FQ_DEFAULT_SUPPRESSION_WINDOW");
}

// The notifier and destination types the workflow documents may name.
Result<void> RegisterOutputTypes(const WorkflowRunParts& parts,
                                 output::NotifierRegistry& notifier_types,
                                 output::WorkflowDestinationRegistry& destination_types) {
  if (auto r = parts.register_notifiers ? parts.register_notifiers(notifier_types)
                                        : output::notify::RegisterNotifiers(notifier_types);
      !r)
    return r;
  return parts.register_destinations ? parts.register_destinations(destination_types)
                                     : RegisterWorkflowDestinations(destination_types);
}

// What every workflow of the run shares; the maps, the heartbeat and the archive groups follow.
RunShared NewRunShared(const WorkflowRunState& run) {
  return RunShared{
      .params = run.params,
      .parts = run.parts,
      .cfg = run.cfg(),
      .sr = run.stoppers(),
      .logger = run.shared_logger,
      .events = run.events,
      .health = run.health,
      .forwarder = run.forwarder,
      .registries = run.registries,
      .beater = run.beater,
      .views = run.views,
      .manager = run.manager,
      .strategies = run.strategies,
      .adaptor = holders::WorkflowAdaptorView(holders::ProcessRuntime::Process()),
      .output = run.out_rt,
      .notify = run.nv,
      .tag = run.tag,
      .host = run.host,
      .reporters = run.parts.reporters ? run.parts.reporters : DefaultWorkflowReporters(),
      .archive_rt = run.archive_rt,
      .flush_watcher = run.flush_watcher,
      .fq_archive_enabled = run.fq_archive.enabled,
      .fq_archive_writer = run.fq_archive.writer,
      .cluster_stores =
          run.mode == model::kAgentModeAggregator ? AggregatorClusterStores(run.host) : nullptr};
}

// The notifiers, pushers and thresholds of the applicable outputs, and the inputs by label.
Result<void> BuildOutputMaps(const WorkflowRunState& run, RunShared& shared,
                             const output::NotifierRegistry& notifier_types,
                             const output::WorkflowDestinationRegistry& destination_types) {
  auto& sr = run.stoppers();
  auto notifiers = workflow::adaptor::GetNotifierMap(notifier_types, run.nv, run.applicable);
  for (const auto& [n, notifier] : notifiers.notifiers) sr.Add(StopperOf(notifier));
  shared.notifiers = std::move(notifiers.notifiers);
  if (notifiers.error)
    return Errorf("failed to initialize output streams, err: %v", *notifiers.error);
  workflow::adaptor::OutputView ov;
  ov.output = run.out_rt;
  ov.agent_mode = run.mode;
  ov.config_test = run.params.RunningConfigTest;
  ov.backend_pusher = holders::ProcessRuntime::Process().FQPusher();
  auto pushers = workflow::adaptor::GetPusherMap(destination_types, ov, run.applicable);
  for (const auto& [n, p] : pushers.pushers)
    if (n != workflow::adaptor::kBackendPusherName) sr.Add(StopperOf(p), runtime::WithPriority(0));
  shared.pushers = std::move(pushers.pushers);
  if (pushers.error) return Errorf("failed to initialize output streams, err: %v", *pushers.error);
  // Started only once all are built; one that does not start fails the run the way a failed
  // build does, and the stop register stops what was made.
  if (auto failed = workflow::adaptor::StartPushers(run.ctx, shared.pushers, run.applicable))
    return Errorf("failed to initialize output streams, err: %v", *failed);
  auto thresholds = workflow::adaptor::GetThresholdMap(run.cfg().Thresholds);
  if (!thresholds) return Errorf("failed to initialize thresholds, err: %v", thresholds.error());
  shared.thresholds = std::move(*thresholds);
  shared.inputs = run.cfg().GetInputsMap(run.cfg().Sources);
  return {};
}

// The backend archive's reporter flushes on alerts and findings; a failed subscription only
// delays the flush.
void SubscribeArchiveReporter(const WorkflowRunState& run) {
  const auto& reporter = run.fq_archive.reporter;
  if (!reporter) return;
  if (auto r = run.events->Subscribe(model::kAlertTriggeredEvent, "", reporter); !r) {
    run.logger.Warn(
        "Archive reporter could not subscribe to %q event. Archive logs will not be flushed "
        "immediately after alerts triggered, err: %v",
        model::kAlertTriggeredEvent, r.error());
  }
  if (auto r = run.events->Subscribe(model::kFindingTriggeredEvent, "", reporter); !r) {
    run.logger.Warn(
        "Archive reporter could not subscribe to %q event. Archive logs will not be flushed "
        "immediately after findings found, err: %v",
        model::kFindingTriggeredEvent, r.error());
  }
}

// The workflows that run on this host, each with its metric registry, in name order.
Result<void> BuildWorkflows(const WorkflowRunState& run, RunShared& shared) {
  WorkflowSelection sel;
  sel.agent_mode = run.mode;
  sel.host = run.host;
  sel.cluster_agent = holders::IsClusterAgent();
  sel.clock = &run.clock;
  sel.inputs = &shared.inputs;
  sel.beater = shared.beater.get();
  for (auto& wf : GetActiveWorkflowsOrdered(run.cfg(), run.params.Filter, sel, run.logger)) {
    (void)run.registries->GetOrCreate(wf.Name);
    if (auto r = BuildWorkflow(run.ctx, shared, std::move(wf)); !r) return r;
  }
  return {};
}

// Running from "Configuration loaded and running" on (`on_running` is told then) until the
// context ends.
Result<void> RunUntilDone(const WorkflowRunState& run, const std::function<void()>& on_running) {
  int32_t expected = 1;
  if (!run.startup->compare_exchange_strong(expected, 0))
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 1 to 0"));
  run.logger.Info("Configuration loaded and running");
  if (on_running) on_running();
  run.ctx.Done().Wait();
  run.logger.Info("context is done so returning from RunConfig");
  expected = 0;
  if (!run.startup->compare_exchange_strong(expected, 1))
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 0 to 1"));
  return {};
}

// The run: built, running until ctx ends, and stopped. What it makes it registers with the
// run's stop register, whose stop is the last thing it does.
Result<void> RunWorkflows(const Context& ctx, const WorkflowRunParams& params,
                          const WorkflowRunParts& parts, const std::function<void()>& on_running) {
  if (params.Logger == nullptr || !params.Config)
    return Errorf("a workflow run needs a configuration");
  WorkflowRunState run = NewWorkflowRunState(ctx, params, parts);
  LogWorkflowRunStart(run);
  auto owned_sr = NewWorkflowStopRegister(run);
  run.sr = owned_sr.get();
  ReleaseStoppedWatchMaster release_master;
  MustStop must_stop{*owned_sr, run.logger};

  run.events = std::make_shared<model::event::Manager>(run.shared_logger);
  auto external = SubscribeExternalStopper(run);
  if (!external) return std::unexpected(external.error());
  ExternalStopperSubscription unsubscribe{run.events, *external};
  if (auto r = InitRunDiscovery(run); !r) return r;
  if (auto r = InitWorkflowRuntime(run); !r) return r;
  if (run.aggregator_client) {
    if (auto up = WaitUntilAggregatorUp(ctx, *run.aggregator_client, run.host, run.logger); !up)
      return up;
  }
  if (auto r = StartWorkflowPipeline(run); !r) return r;
  if (auto r = PrepareWorkflowOutputs(run); !r) return r;
  ArchiverServerGuard archiver_guard{run.archiver_server, run.logger};
  PrepareWorkflowNotifiers(run);

  output::NotifierRegistry notifier_types("notifier");
  output::WorkflowDestinationRegistry destination_types("destination");
  if (auto r = RegisterOutputTypes(parts, notifier_types, destination_types); !r) return r;
  RunShared shared = NewRunShared(run);
  if (auto r = BuildOutputMaps(run, shared, notifier_types, destination_types); !r) return r;
  auto usage = StartWorkflowHeartbeat(holders::ProcessRuntime::Process(), run.shared_logger,
                                      run.clock, params.StartMethod, run.stoppers());
  if (!usage) return std::unexpected(usage.error());
  shared.usage = *usage;
  SubscribeArchiveReporter(run);
  shared.archives = GroupArchives(run.cfg(), shared.pushers, run.mode);
  if (auto r = BuildWorkflows(run, shared); !r) return r;

  std::shared_ptr<workflow::aggregator::RunningServer> aggregator_server;
  if (run.mode == model::kAgentModeAggregator) {
    auto served = RunWorkflowAggregatorServer(ctx, *run.aggregation);
    if (!served) return std::unexpected(served.error());
    aggregator_server = *served;
  }
  // Started only now: the beater fixes its interval from the workflows' activations.
  if (run.own_beater) {
    run.own_beater->Start();
    run.stoppers().Add(StopperOf(run.own_beater));
  }
  if (run.archiver_server) {
    if (auto r = ServeArchiverServer(ctx, *run.archiver_server, run.logger); !r) return r;
  }
  return RunUntilDone(run, on_running);
}

// What the start of a run would refuse from the document and the environment alone, checked
// on copies of the start's registries; nothing is built and nothing is dialled.
Result<void> CheckWorkflowRun(const WorkflowRunParams& params, const WorkflowRunParts& parts) {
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

  const auto applicable = GetApplicableOutputs(cfg, params.Filter, mode, *params.Logger);
  output::NotifierRegistry notifier_types("notifier");
  if (auto r = parts.register_notifiers ? parts.register_notifiers(notifier_types)
                                        : output::notify::RegisterNotifiers(notifier_types);
      !r)
    return r;
  multierr::Error notifier_errs;
  for (const auto& t : applicable.Triggers) {
    if (!notifier_types.Contains(ascii::ToLower(t.Type)))
      notifier_errs.Append(Errorf("failed to create notifier: %s, err: %v", t.Type,
                                  Errorf("notifier type: %s is not supported", t.Type)));
  }
  if (auto e = notifier_errs.ErrorOrNil())
    return Errorf("failed to initialize output streams, err: %v", *e);

  output::WorkflowDestinationRegistry destination_types("destination");
  if (auto r = parts.register_destinations ? parts.register_destinations(destination_types)
                                           : RegisterWorkflowDestinations(destination_types);
      !r)
    return r;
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
  if (auto e = pusher_errs.ErrorOrNil())
    return Errorf("failed to initialize output streams, err: %v", *e);
  if (auto t = workflow::adaptor::GetThresholdMap(cfg.Thresholds); !t)
    return Errorf("failed to initialize thresholds, err: %v", t.error());
  return {};
}

}  // namespace

Result<void> RunConfig(const Context& ctx, const WorkflowRunParams& params,
                       const WorkflowRunParts& parts) {
  return RunWorkflows(ctx, params, parts, nullptr);
}

// What the run's task and its starter share.
struct WorkflowRun::State {
  std::mutex mu;
  std::condition_variable changed;
  bool running = false;
  bool ended = false;
  Result<void> result;
  Task task;
};

WorkflowRun::WorkflowRun(Context ctx, WorkflowRunParams params, WorkflowRunParts parts)
    : ctx_(std::move(ctx)),
      params_(std::move(params)),
      parts_(std::move(parts)),
      state_(std::make_shared<State>()) {}

WorkflowRun::~WorkflowRun() {
  if (state_->task.joinable()) state_->task.Join();
}

Result<void> WorkflowRun::Start() {
  if (state_->task.joinable()) return Errorf("the workflow run was started already");
  state_->task = runtime::StartTask(*params_.Logger, "RunConfig",
                                    [state = state_, ctx = ctx_, params = params_, parts = parts_] {
                                      auto r = RunWorkflows(ctx, params, parts, [&state] {
                                        std::lock_guard lock(state->mu);
                                        state->running = true;
                                        state->changed.notify_all();
                                      });
                                      std::lock_guard lock(state->mu);
                                      state->ended = true;
                                      state->result = std::move(r);
                                      state->changed.notify_all();
                                    });
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [this] { return state_->running || state_->ended; });
  if (state_->running) return {};
  lock.unlock();
  state_->task.Join();
  // A run whose context ended before it ran has nothing to report.
  return state_->result;
}

Result<void> WorkflowRun::Wait() {
  // A run that ended within Start was joined there.
  if (state_->task.joinable()) state_->task.Join();
  std::lock_guard lock(state_->mu);
  return state_->result;
}

Result<std::unique_ptr<WorkflowRun>> PrepareWorkflowRun(const Context& ctx,
                                                        WorkflowRunParams params,
                                                        WorkflowRunParts parts) {
  if (auto r = CheckWorkflowRun(params, parts); !r) return std::unexpected(r.error());
  return std::unique_ptr<WorkflowRun>(new WorkflowRun(ctx, std::move(params), std::move(parts)));
}

}  // namespace fq::agent
