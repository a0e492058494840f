/*
 * Builds and starts the selected workflows one after another over parts the run shares. For each,
 * BuildWorkflow makes the store and fan-outs, gathers them into a context that it registers with
 * the pipeline manager, and only then hands the sources to discovery and makes the reporters.
 * Started parts are put in the run's stop register along the way. An error at any step is returned
 * at once without undoing earlier steps, so stopping what already runs is left to whoever owns
 * that register.
 */
#include "fq/agent/workflow_run/workflow.h"

#include <algorithm>

#include "fq/agent/workflow_run/archives.h"
#include "fq/agent/workflow_run/discovery.h"
#include "fq/agent/workflow_run/selection.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/holders/process_runtime.h"
#include "fq/holders/workflow_views.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/registry.h"
#include "fq/model/pusher.h"
#include "fq/runtime/logger.h"
#include "fq/stats/health/forwarder.h"
#include "fq/workflow/adaptor/adaptor.h"
#include "fq/workflow/discovery/watch_master.h"
#include "fq/workflow/pipeline/manager.h"
#include "fq/workflow/ptypes/contracts.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/store/provider.h"
#include "fq/workflow/views.h"

namespace fq::agent {
namespace v2 = config::v2;

using runtime::StopperOf;

namespace {

// The workflow's store over its cluster provider, and the rule contexts it keeps.
struct WorkflowStore {
  // Shared by the store, which is created with it, and the reporters, which receive it as
  // rule_contexts.
  std::shared_ptr<workflow::store::RuleContextLogProvider> rules;
  std::shared_ptr<workflow::store::Provider> store;
};

// Start order matters here: the rule contexts are running before the store built on them is
// created. Each of the two is registered for stopping only after its Start succeeded, so a failed
// Start leaves no stopper for that part, while a failing store still leaves the rule contexts
// registered.
Result<WorkflowStore> StartWorkflowStore(
    const Context& ctx, const RunEnv& env, const std::string& name,
    const workflow::store::StoreView& view,
    const workflow::store::AggregatorClusterStoreFactory& cluster_stores,
    std::shared_ptr<model::HealthManager> health) {
  auto clusters = workflow::store::NewClusterProvider(view, name, cluster_stores);
  if (!clusters) return Errorf("Failed to get cluster provider, err: %v", clusters.error());
  WorkflowStore w;
  w.rules = std::make_shared<workflow::store::RuleContextLogProvider>();
  if (auto r = w.rules->Start(ctx); !r) return std::unexpected(r.error());
  env.stoppers.Add(StopperOf(w.rules));
  std::vector<workflow::store::ProviderOption> options = {workflow::store::WithName(name)};
  // Only the exact value "1" turns the option on; "true" or an unset variable leaves it off.
  if (env.vars.Get("FQ_LOG_OBJECT_POOL_ENABLED") == "1") {
    env.logger->Debug("Creating store for workflow %s WithLogObjectPoolEnabled option", name);
    options.push_back(workflow::store::WithLogObjectPoolEnabled());
  }
  auto store = workflow::store::NewProvider(view, *clusters, w.rules, std::move(health), options);
  if (!store) return Errorf("Failed to create store for workflow %s, err: %v", name, store.error());
  w.store = *store;
  if (auto r = w.store->Start(ctx); !r) return std::unexpected(r.error());
  env.stoppers.Add(StopperOf(w.store));
  return w;
}

// The workflow's streaming fan-out and its notifier over the run's notifiers.
struct WorkflowFanOuts {
  std::shared_ptr<model::StoppablePusher> pusher;
  std::shared_ptr<model::StoppableNotifier> notifier;
};

// The pusher comes first because the notifier is built over it. If the notifier can't be made, the
// pusher is already running and is stopped through the register.
Result<WorkflowFanOuts> StartWorkflowFanOuts(const Context& ctx, runtime::StopRegister& sr,
                                             const v2::WorkflowConfig& wf,
                                             const RunOutputs& outputs,
                                             const FanOutMakers& makers) {
  WorkflowFanOuts w;
  w.pusher = StreamingFanOut(wf, wf.Name, outputs.pushers, true, makers.pushers);
  // Registered before Start, unlike the store's parts, so the stopper is in place even when Start
  // fails.
  sr.Add(StopperOf(w.pusher), runtime::WithPriority(0));
  if (auto r = w.pusher->Start(ctx); !r) return std::unexpected(r.error());
  // The notifier is handed a plain pointer, which owns nothing. The shared pointers in
  // WorkflowFanOuts, and later in the workflow's context, are what keep the pusher alive.
  auto notifier = NotifierFanOut(wf, wf.Name, outputs.notifiers, w.pusher.get(), makers.notifiers);
  if (!notifier) return Errorf("Failed to get notifier err: %v", notifier.error());
  w.notifier = *notifier;
  sr.Add(StopperOf(w.notifier));
  return w;
}

// The workflow's context as the pipelines see it.
std::shared_ptr<workflow::ptypes::WorkflowContext> NewWorkflowContext(
    const v2::Config& cfg, const v2::WorkflowConfig& wf, const RunOutputs& outputs,
    const WorkflowServices& services, const WorkflowStore& store, const WorkflowFanOuts& fan_outs,
    WorkflowArchives archives) {
  // The context shares ownership of the store, pusher and notifier, so they live at least as long
  // as anything that holds the context. The archives parameter is taken by value so that its
  // writers can be moved in.
  auto context = std::make_shared<workflow::ptypes::WorkflowContext>();
  context->Name = wf.Name;
  context->Notifier = fan_outs.notifier;
  context->Pusher = fan_outs.pusher;
  context->Store = store.store;
  context->ThresholdDefs = wf.GetThresholdDefs(outputs.thresholds);
  context->StatBeater = services.beater;
  // Resolves the workflow's condition names to definitions. The result follows the order of
  // wf.Conditions, the first definition with a matching name wins, and a name without a definition
  // adds nothing. With conditions {b, a, x} and definitions a and b, ConditionDefs holds b, then
  // a.
  if (!cfg.WorkflowConditions.empty()) {
    for (const auto& c : wf.Conditions)
      for (const auto& def : cfg.WorkflowConditions)
        if (def.Name == c) {
          context->ConditionDefs.push_back({def.Name, def.Type});
          break;
        }
  }
  context->HealthManager = services.health;
  context->HealthForwader = services.forwarder;
  context->MetricsRegistryManager = services.registries;
  context->UsageBeaterStrategy = services.usage;
  context->CustomerArchiveEnabled = archives.enabled;
  context->CustomerObservationWriters = std::move(archives.writers);
  // The archive recorders build their records in the one schema every archive writer takes;
  // without it they would hand the writers empty values.
  context->FQObservationSchema = std::string(model::kArchiveLogPayloadSchema);
  context->FQArchiveEnabled = services.fq_archive_enabled;
  context->FQObservationWriter = services.fq_archive_writer;
  return context;
}

// Discovery: the workflow's sources go to the watch master, which feeds its pipelines.
Result<void> StartWorkflowDiscovery(const RunEnv& env, const RunFacts& facts, const v2::Config& cfg,
                                    const v2::WorkflowConfig& wf, std::vector<v2::Inputs>& inputs,
                                    const WorkflowIntake& intake) {
  // An error from here or from the pipeline definitions below returns before Add, so the watch
  // master never gets part of a workflow's sources.
  auto master = workflow::discovery::GetWatchMaster(
      RunWatchMasterParams(holders::ProcessRuntime::Process(), facts.host, env.stoppers,
                           intake.adaptor, cfg.FQSettings.GranularIncomingMetricsEnabled, env.vars,
                           intake.views->Config().ingest->GetReadProgress(), intake.strategies));
  if (!master) return Errorf("Failed to get watch master, err: %v", master.error());
  auto defs = workflow::adaptor::FromWorkflowToPipelineDef(*intake.adaptor, facts.tag, wf, inputs,
                                                           cfg.Filters, cfg.ProcessingRules,
                                                           cfg.WorkflowConditions);
  if (!defs) return Errorf("Failed to start discovery, err: %v", defs.error());
  // The queue pointer uses shared_ptr's aliasing constructor: it points at the manager's
  // notification queue but shares ownership of the manager. Holding the queue therefore keeps the
  // manager alive, and the queue is never deleted on its own.
  auto sources = RunWorkflowSources(cfg, wf, inputs, std::move(*defs),
                                    std::shared_ptr<workflow::discovery::PipelineQueue>(
                                        intake.manager, &intake.manager->Notification()));
  if (auto r = (*master)->Add(sources); !r)
    return Errorf("Failed to start discovery, err: %v", r.error());
  return {};
}

// The workflow's observation reporter and, when it runs the cluster rule, its cluster reporter
// over a fan-out of its own.
Result<void> StartWorkflowReporters(const Context& ctx, runtime::StopRegister& sr,
                                    const WorkflowReporterFactory& reporters,
                                    const std::shared_ptr<v2::ClusterRule>& cluster,
                                    const v2::WorkflowConfig& wf, const PusherMap& pushers,
                                    const MultiPusherFactory& make_multi_pusher,
                                    WorkflowReporterRequest req) {
  // Without a reporter factory nothing would use the cluster fan-out, so it isn't made either.
  if (!reporters) return {};
  // Defining a cluster rule isn't enough: its name must also be among the workflow's processors.
  // Otherwise req.cluster_pusher and the sampling settings keep their defaults.
  if (cluster &&
      std::find(wf.Processors.begin(), wf.Processors.end(), cluster->Name) != wf.Processors.end()) {
    // A workflow named "web" gets a second fan-out named "web_clustering" over the same pushers,
    // separate from the one made in StartWorkflowFanOuts.
    req.cluster_pusher =
        StreamingFanOut(wf, Sprintf("%s_clustering", wf.Name), pushers, false, make_multi_pusher);
    sr.Add(StopperOf(req.cluster_pusher), runtime::WithPriority(0));
    if (auto r = req.cluster_pusher->Start(ctx); !r) return r;
    req.samples_per_cluster = cluster->SampleSize;
    req.include_pattern_info_in_samples = cluster->IncludePatternInfoInSamples;
  }
  // The factory runs after the cluster pusher has started, so the reporters it makes can push at
  // once.
  auto made = reporters(ctx, req);
  if (!made) return std::unexpected(made.error());
  // The factory's result is a list of stoppers, moved into the register so that the reporters end
  // with the run.
  for (auto& s : *made) sr.Add(std::move(s));
  return {};
}

// The order of steps is part of the contract: each step uses what earlier ones made, and discovery
// comes after the context is registered because it can start feeding pipelines. Check these
// dependencies before moving a step.
Result<void> BuildWorkflow(const Context& ctx, const WorkflowBuild& b,
                           const v2::WorkflowConfig& wf) {
  auto& sr = b.env.stoppers;
  auto store = StartWorkflowStore(ctx, b.env, wf.Name, *b.intake.views->Store(),
                                  b.intake.cluster_stores, b.services.health);
  if (!store) return std::unexpected(store.error());
  auto fan_outs = StartWorkflowFanOuts(ctx, sr, wf, b.outputs, b.makers);
  if (!fan_outs) return std::unexpected(fan_outs.error());
  // Resolved once, so that discovery and the statistics beater work from the same list.
  std::vector<v2::Inputs> inputs = wf.GetSources(b.intake.inputs);
  auto archives = BuildWorkflowArchives({.workflow = wf,
                                         .groups = b.outputs.archives,
                                         .cfg = b.cfg,
                                         .rt = *b.services.archive_rt,
                                         .agent_mode = b.facts.mode,
                                         .stoppers = sr,
                                         .multi_pusher = b.makers.pushers,
                                         .events = b.events,
                                         .ctx = ctx});
  if (!archives) return std::unexpected(archives.error());
  auto context =
      NewWorkflowContext(b.cfg, wf, b.outputs, b.services, *store, *fan_outs, std::move(*archives));
  // The manager and the flush watcher must know the workflow before StartWorkflowDiscovery adds
  // its sources, or pipelines could arrive for a workflow nobody has registered.
  b.intake.manager->RegisterWorkflow(context);
  if (b.intake.flush_watcher) b.intake.flush_watcher->RegisterWorkflow(context);
  if (b.on_workflow) b.on_workflow(*context);
  if (auto r = StartWorkflowDiscovery(b.env, b.facts, b.cfg, wf, inputs, b.intake); !r) return r;
  WorkflowReporterRequest reporting;
  reporting.workflow = wf.Name;
  reporting.pusher = fan_outs->pusher;
  reporting.notifier = fan_outs->notifier;
  // The same provider the store was created with, so that reporters and store share one set of
  // rule contexts.
  reporting.rule_contexts = store->rules;
  reporting.store = store->store;
  reporting.events = b.events;
  if (auto r = StartWorkflowReporters(ctx, sr, b.reporters, b.cfg.ProcessingRules.ClusterRule, wf,
                                      b.outputs.pushers, b.makers.pushers, std::move(reporting));
      !r)
    return r;
  // Comes last, so a workflow that failed to build activates no beats from here.
  UpdateStatBeater(wf, inputs, *b.services.beater);
  b.env.logger->Info("Workflow %q is built", wf.Name);
  return {};
}

}  // namespace

Result<void> BuildWorkflows(const Context& ctx, const WorkflowBuild& b,
                            const model::WorkflowFilter& filter) {
  // The selection borrows the clock, inputs and beater as plain pointers. They belong to the
  // build, which outlives this call.
  WorkflowSelection sel;
  sel.agent_mode = b.facts.mode;
  sel.host = b.facts.host;
  sel.cluster_agent = holders::IsClusterAgent();
  sel.clock = &b.env.clock;
  sel.inputs = &b.intake.inputs;
  sel.beater = b.services.beater.get();
  // Selection is complete before the first build, so in archiver mode the beats of the other
  // workflows are already active by then. The metric registry is created ahead of each build.
  for (auto& wf : GetActiveWorkflowsOrdered(b.cfg, filter, sel, *b.env.logger)) {
    (void)b.services.registries->GetOrCreate(wf.Name);
    // Workflows built before the failing one stay running, and those after it in name order are
    // not attempted.
    if (auto r = BuildWorkflow(ctx, b, wf); !r) return r;
  }
  return {};
}

}  // namespace fq::agent
