/*
 * Assembles a workflow run step by step, keeps it going until its context ends and stops what was
 * registered, whichever step returned. RunWorkflows is the spine: results of earlier steps feed
 * later ones, and its scope guards make the order of its local declarations part of the shutdown.
 * RunConfig calls it on the caller's thread; WorkflowRun calls it in a task and learns through a
 * mutex-guarded state whether the run came up or ended first. PrepareWorkflowRun comes before
 * that: it checks the document without building the run and creates the WorkflowRun.
 */
#include "fq/agent/workflow_run/run.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "fq/agent/services/organisation.h"
#include "fq/agent/services/workflow_heartbeat.h"
#include "fq/agent/workflow_run/aggregation.h"
#include "fq/agent/workflow_run/archiver_server.h"
#include "fq/agent/workflow_run/discovery.h"
#include "fq/agent/workflow_run/facts.h"
#include "fq/agent/workflow_run/fan_outs.h"
#include "fq/agent/workflow_run/inject.h"
#include "fq/agent/workflow_run/outputs.h"
#include "fq/agent/workflow_run/pipeline.h"
#include "fq/agent/workflow_run/process_holder.h"
#include "fq/agent/workflow_run/workflow.h"
#include "fq/archive/reporter.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/holders/process_runtime.h"
#include "fq/holders/workflow_views.h"
#include "fq/model/event/manager.h"
#include "fq/model/masking.h"
#include "fq/net/http_server.h"
#include "fq/runtime/host.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"
#include "fq/stats/beater.h"
#include "fq/stats/health/manager.h"
#include "fq/workflow/adaptor/outputs.h"
#include "fq/workflow/aggregator/server.h"
#include "fq/workflow/discovery/watch_master.h"

namespace fq::agent {
namespace v2 = config::v2;

namespace {

using runtime::StopperOf;

// Ends the agent at the first "stop-agent-execution" of a configuration test.
class ExternalStopper final : public model::Subscriber {
 public:
  explicit ExternalStopper(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  std::string Name() const override { return std::string(kExternalStopperName); }
  void ProcessEvent(const model::EventData& event) override {
    // The flag turns false after the first stop event, so later ones return here without calling
    // cancel_ again.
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

// The register's stop, whatever the way out of the run.
// Declared before the run's MustStop: once the run has stopped its watch master, the process
// slot lets go of it while what the run gave it still lives.
struct ReleaseStoppedWatchMaster {
  // Members and locals are destroyed in reverse order of declaration, so this runs after
  // ~MustStop, when the register has already stopped the watch master.
  ~ReleaseStoppedWatchMaster() { workflow::discovery::WatchMasterSlot::Shared().ReleaseStopped(); }
};

// Stops the register from a destructor, so that an early return in RunWorkflows stops the steps
// done so far just as a normal end does. It holds only references: the register and the logger
// must outlive it.
struct MustStop {
  runtime::StopRegister& sr;
  runtime::Logger& logger;
  ~MustStop() {
    // The deadline hangs on Background() and not on the run's context, which has normally ended by
    // now and would leave the stoppers no time at all.
    auto [deadline, cancel] = WithTimeout(Background(), kWorkflowRunStopDeadline);
    auto r = sr.Stop(deadline);
    cancel();
    // The run's result is already fixed when this destructor runs, so a failed stop is reported
    // through the logger and does not reach the caller as an error.
    if (!r) logger.Fatal("Agent could not be stopped properly, err: %v", r.error());
  }
};

// The run's names; FQ_TAG_OVERRIDE and FQ_ORG_ID of the process environment win over the
// document's.
RunFacts NewRunFacts(const std::string& agent_mode, const std::string& api_key,
                     const v2::Config& effective) {
  // An empty agent mode becomes standalone here, and later steps compare facts.mode, not the raw
  // parameter. config_id holds the API key itself, so it has to be masked wherever it is logged,
  // as LogWorkflowRunStart does.
  return RunFacts{
      .host = runtime::Hostname(),
      .mode = agent_mode.empty() ? std::string(model::kAgentModeStandalone) : agent_mode,
      .tag = effective.FQSettings.TagString(),
      .org_id = RunOrgID(effective.OrgID),
      .config_id = api_key};
}

// The start line and the configuration, credentials masked.
void LogWorkflowRunStart(runtime::Logger& logger, const RunFacts& facts, bool backend_enabled,
                         const std::string& api_endpoint, const v2::Config& cfg) {
  if (backend_enabled) {
    logger.Info(
        "RunConfig started with FQ api endpoint: %q, api key: %q, orgID: %q, tag: %q, host: %q, "
        "agentMode: %q",
        api_endpoint, model::MaskAPIKey(facts.config_id), facts.org_id, facts.tag, facts.host,
        facts.mode);
  } else {
    logger.Info("RunConfig started with FQ api disabled, tag: %q, host: %q, agentMode: %q",
                facts.tag, facts.host, facts.mode);
  }
  logger.Debug("Running with configuration %+v", cfg);
}

std::unique_ptr<runtime::StopRegister> NewWorkflowStopRegister(
    bool config_test,
    const std::function<std::unique_ptr<runtime::StopRegister>(Duration)>& new_stop_register,
    runtime::Logger& logger) {
  // A configuration test gets 5 seconds, any other run 10. A replacement register is given the
  // same timeout, so a test sees the value that the real one would get.
  const Duration timeout =
      config_test ? kWorkflowRunConfigTestStopperTimeout : kWorkflowRunStopperTimeout;
  if (new_stop_register) return new_stop_register(timeout);
  return runtime::NewStopRegister(std::string(kWorkflowRunStopperName), timeout, logger);
}

// Configuration-test mode: the stopper that ends the agent on "stop-agent-execution"; none in
// any other mode. It is unsubscribed when the run returns.
struct ExternalStopperSubscription {
  // Sharing both pointers keeps the manager and the stopper alive until the destructor has
  // unsubscribed. An empty stopper, as outside a configuration test, makes the destructor do
  // nothing.
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<ExternalStopper> stopper;
  ~ExternalStopperSubscription() {
    if (stopper) events->Unsubscribe(model::kStopAgentExecutionEvent, "", *stopper);
  }
};

Result<std::shared_ptr<ExternalStopper>> SubscribeExternalStopper(
    bool config_test, const std::function<void()>& cancel, model::EventManager& events) {
  // The empty pointer is a success, not an error: callers check the Result for failure and the
  // pointer inside it for presence.
  if (!config_test) return nullptr;
  // Without a cancel function the stop event could not end the test, so the run is refused instead
  // of waiting for a stop that has no effect. CheckWorkflowRun refuses the same case with the same
  // text.
  if (!cancel) return Errorf("Failed to initialize external stopper");
  auto external = std::make_shared<ExternalStopper>(cancel);
  if (auto r = events.Subscribe(model::kStopAgentExecutionEvent, "", external); !r)
    return Errorf("Failed to subscribe for stop agent events, err: %v", r.error());
  return external;
}

// The backend archive's reporter flushes on alerts and findings; a failed subscription only
// delays the flush.
void SubscribeArchiveReporter(model::EventManager& events,
                              const std::shared_ptr<archive::ArchiveReporter>& reporter,
                              runtime::Logger& logger) {
  // The reporter may be absent, and then there is nothing to subscribe. The two subscriptions
  // below are independent: if the one for alerts fails, the one for findings is still tried.
  if (!reporter) return;
  if (auto r = events.Subscribe(model::kAlertTriggeredEvent, "", reporter); !r) {
    logger.Warn(
        "Archive reporter could not subscribe to %q event. Archive logs will not be flushed "
        "immediately after alerts triggered, err: %v",
        model::kAlertTriggeredEvent, r.error());
  }
  if (auto r = events.Subscribe(model::kFindingTriggeredEvent, "", reporter); !r) {
    logger.Warn(
        "Archive reporter could not subscribe to %q event. Archive logs will not be flushed "
        "immediately after findings found, err: %v",
        model::kFindingTriggeredEvent, r.error());
  }
}

// Running from "Configuration loaded and running" on (`on_running` is told then) until the
// context ends.
Result<void> RunUntilDone(const Context& ctx, runtime::Logger& logger,
                          std::atomic<int32_t>& startup, const std::function<void()>& on_running) {
  // The flag goes from 1 to 0 here and back to 1 once the context has ended. Any other value at
  // either point makes the exchange fail and ends the run with an error; if it happens here,
  // on_running is not called, so WorkflowRun::Start sees a run that ended without running.
  int32_t expected = 1;
  if (!startup.compare_exchange_strong(expected, 0))
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 1 to 0"));
  logger.Info("Configuration loaded and running");
  if (on_running) on_running();
  ctx.Done().Wait();
  logger.Info("context is done so returning from RunConfig");
  // After the first exchange succeeded expected still holds 1, so it must be set to 0 or the swap
  // back would look for the wrong value.
  expected = 0;
  if (!startup.compare_exchange_strong(expected, 1))
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 0 to 1"));
  return {};
}

// The run: built step by step, running until ctx ends, and stopped. Each step takes what it
// needs of what the steps before it made and registers what it starts with the run's stop
// register, whose stop is the last thing the run does.
Result<void> RunWorkflows(const Context& ctx, const WorkflowRunParams& params,
                          const WorkflowRunParts& parts, const std::function<void()>& on_running) {
  if (params.Logger == nullptr || !params.Config)
    return Errorf("a workflow run needs a configuration");
  runtime::Logger& logger = *params.Logger;
  // The document with the workflows that settings switch on (agent statistics, Kubernetes
  // traffic): every step sees it.
  const V2ConfigPtr effective = InjectWorkflows(params.Config);
  // cfg refers into the document that effective owns, so effective must stay in scope for as long
  // as cfg is used.
  const v2::Config& cfg = *effective;
  const RunFacts facts = NewRunFacts(params.AgentMode, params.APIKey, cfg);
  LogWorkflowRunStart(logger, facts, params.BackendEnabled, params.APIEndpoint, cfg);

  // What the steps make and the register's stoppers may still reach (the pipeline manager, the
  // archiver server behind the destinations' upload endpoints) lives until the register has
  // stopped.
  std::shared_ptr<model::EventManager> events;
  // 1 while the run assembles and after its context ended, 0 while it runs.
  auto startup = std::make_shared<std::atomic<int32_t>>(1);
  // These start empty and are filled by move further down. If they were declared at their own
  // steps, they would be destroyed before must_stop runs, while stoppers might still use them.
  std::optional<RunDiscovery> discovery;
  std::optional<RunRuntime> rt;
  std::optional<RunPipeline> pipeline;
  std::optional<OutputViews> views;

  auto owned_sr =
      NewWorkflowStopRegister(params.RunningConfigTest, parts.new_stop_register, logger);
  // The logger pointer is built with an empty owner, so it shares no ownership: the caller's
  // logger must outlive the run and whatever keeps env.logger. Absent vars and clock fall back to
  // the process environment and the system clock.
  const RunEnv env{
      .logger = std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), params.Logger),
      .vars = parts.vars ? *parts.vars : runtime::env::ProcessVars(),
      .clock = parts.clock ? *parts.clock : SystemClock(),
      .stoppers = *owned_sr};
  ReleaseStoppedWatchMaster release_master;
  // From here on each return stops the register. The locals declared below are destroyed before
  // that stop, those above after it.
  MustStop must_stop{*owned_sr, logger};

  events = std::make_shared<model::event::Manager>(env.logger);
  auto external =
      SubscribeExternalStopper(params.RunningConfigTest, params.CancelSelfShutdown, *events);
  if (!external) return std::unexpected(external.error());
  // Declared after must_stop, so the stopper is unsubscribed before the register stops, and a stop
  // event sent during the shutdown no longer reaches it through this subscription.
  ExternalStopperSubscription unsubscribe{events, *external};

  auto made_discovery = StartRunDiscovery(
      env, facts, events, cfg.FQSettings.GetSourceDetectionEvictionPeriod(), parts.pod_listener);
  if (!made_discovery) return std::unexpected(made_discovery.error());
  discovery = std::move(*made_discovery);

  // Discovery comes first because the runtime takes it as an argument. The mode is passed as
  // given, perhaps empty, while facts carries the defaulted one.
  auto made_rt = InitWorkflowRuntime(ctx, env, facts, cfg,
                                     {.api_endpoint = params.APIEndpoint,
                                      .agent_mode = params.AgentMode,
                                      .backend_enabled = params.BackendEnabled,
                                      .disable_onboarding = params.DisableOnboarding,
                                      .onboarding_period = params.OnboardingPeriod,
                                      .running_config_test = params.RunningConfigTest,
                                      .admin = params.AdminClient,
                                      .backend_services = parts.backend_services},
                                     *discovery, events, startup);
  if (!made_rt) return std::unexpected(made_rt.error());
  rt = std::move(*made_rt);
  // There is a link only in processor mode. The wait comes before the pipeline is started, so a
  // processor whose aggregator does not come up fails without having started it.
  if (rt->aggregator) {
    if (auto up = WaitUntilAggregatorUp(ctx, *rt->aggregator, facts.host, logger); !up) return up;
  }

  // Uses the detector made by discovery and the custom attributes from the settings that the
  // process holder was initialised with, so both earlier steps must have succeeded.
  auto made_pipeline = StartWorkflowPipeline(ctx, env, facts,
                                             {.cfg = cfg,
                                              .detector = discovery->detector,
                                              .file_hand_over = params.FileHandOver,
                                              .stat_beater = parts.stat_beater,
                                              .custom_attributes = rt->settings.CustomAttributes});
  if (!made_pipeline) return std::unexpected(made_pipeline.error());
  pipeline = std::move(*made_pipeline);

  // The archive limits and the capture size come from the holder's settings and not straight from
  // the document, so this step has to follow InitWorkflowRuntime.
  auto made_views =
      PrepareWorkflowOutputs(env, facts, cfg, params.Filter, rt->health, events,
                             {.api_endpoint = params.APIEndpoint,
                              .running_config_test = params.RunningConfigTest,
                              .archive_flush_interval = rt->settings.ArchiveFlushInterval,
                              .archive_max_byte_limit = rt->settings.ArchiveMaxByteLimit,
                              .capture_size = rt->settings.CaptureSize});
  if (!made_views) return std::unexpected(made_views.error());
  views = std::move(*made_views);
  // The guard leaves scope before must_stop, while views, declared further up, still owns the
  // server.
  ArchiverServerGuard archiver_guard{views->archiver_server, logger};

  // The registries are filled before BuildOutputMaps, which takes the types from them;
  // CheckWorkflowRun fills its own pair in the same way.
  OutputTypes types;
  if (auto r = RegisterOutputTypes(parts.register_notifiers, parts.register_destinations, types);
      !r)
    return r;
  auto outputs =
      BuildOutputMaps(ctx, env.stoppers, cfg, facts.mode, *views, types, params.RunningConfigTest);
  if (!outputs) return std::unexpected(outputs.error());
  // Reads the process holder, so it must come after InitWorkflowRuntime; its result is handed to
  // the workflows as the usage service.
  auto usage = StartWorkflowHeartbeat(holders::ProcessRuntime::Process(), env.logger, env.clock,
                                      params.StartMethod, env.stoppers);
  if (!usage) return std::unexpected(usage.error());
  SubscribeArchiveReporter(*events, rt->fq_archive.reporter, logger);

  // The next four structures only gather what earlier steps made; BuildWorkflows gets them all
  // through build. A service that a new step provides must therefore exist before this point.
  const WorkflowServices services{.health = rt->health,
                                  .forwarder = discovery->forwarder,
                                  .registries = pipeline->registries,
                                  .beater = pipeline->beater,
                                  .usage = *usage,
                                  .fq_archive_writer = rt->fq_archive.writer,
                                  .fq_archive_enabled = rt->fq_archive.enabled,
                                  .archive_rt = rt->archive_rt};
  const FanOutMakers makers{.pushers = RunMultiPusher(views->streamer, env.logger),
                            .notifiers = RunMultiNotifier(views->notify)};
  // Cluster stores are given only in aggregator mode; in every other mode the slot is null.
  const WorkflowIntake intake{
      .views = pipeline->views,
      .manager = pipeline->manager,
      .flush_watcher = pipeline->flush_watcher,
      .adaptor = holders::WorkflowAdaptorView(holders::ProcessRuntime::Process()),
      .strategies = pipeline->strategies,
      .inputs = cfg.GetInputsMap(cfg.Sources),
      .cluster_stores = facts.mode == model::kAgentModeAggregator
                            ? AggregatorClusterStores(facts.host)
                            : nullptr};
  const WorkflowBuild build{
      .cfg = cfg,
      .facts = facts,
      .env = env,
      .events = events,
      .services = services,
      .outputs = *outputs,
      .makers = makers,
      .intake = intake,
      .reporters = parts.reporters ? parts.reporters : DefaultWorkflowReporters(),
      .on_workflow = parts.on_workflow};
  if (auto r = BuildWorkflows(ctx, build, params.Filter); !r) return r;

  std::shared_ptr<workflow::aggregator::RunningServer> aggregator_server;
  // The aggregator is served only after BuildWorkflows has succeeded, so a failed build returns
  // before this server is started. aggregator_server keeps the server referenced until the run
  // returns.
  if (facts.mode == model::kAgentModeAggregator) {
    auto served = RunWorkflowAggregatorServer(ctx, rt->aggregation);
    if (!served) return std::unexpected(served.error());
    aggregator_server = *served;
  }
  // Started only now: the beater fixes its interval from the workflows' activations.
  if (pipeline->own_beater) {
    if (auto started = pipeline->own_beater->Start(ctx); !started) return started;
    // Registered only after a successful start, so the register is not asked to stop a beater that
    // did not start.
    env.stoppers.Add(StopperOf(pipeline->own_beater));
  }
  // Serving starts last, when the outputs and workflows are in place; views holds no server when
  // none is needed, and the step is skipped.
  if (views->archiver_server) {
    if (auto r = ServeArchiverServer(ctx, *views->archiver_server, logger); !r) return r;
  }
  // Blocks until the context ends. The returned value is set first, then the guards run, so the
  // caller gets it only after the stop.
  return RunUntilDone(ctx, logger, *startup, on_running);
}

// What the start of a run would refuse from the document and the environment alone, checked
// on copies of the start's registries; nothing is built and nothing is dialled.
Result<void> CheckWorkflowRun(const WorkflowRunParams& params, const WorkflowRunParts& parts) {
  // RunWorkflows makes this same check for RunConfig, which does not come through here. For a
  // WorkflowRun it also protects Start, which dereferences the logger without a test of its own.
  if (params.Logger == nullptr || !params.Config)
    return Errorf("a workflow run needs a configuration");
  if (params.RunningConfigTest && !params.CancelSelfShutdown)
    return Errorf("Failed to initialize external stopper");
  const runtime::Vars& vars = parts.vars ? *parts.vars : runtime::env::ProcessVars();
  // The injected document is checked, not the one given, because the run builds its outputs from
  // the injected one.
  const V2ConfigPtr effective = InjectWorkflows(params.Config);
  const v2::Config& cfg = *effective;
  // Must apply the same default as NewRunFacts; otherwise the check could judge the outputs for
  // another mode than the one the run uses.
  const std::string mode =
      params.AgentMode.empty() ? std::string(model::kAgentModeStandalone) : params.AgentMode;
  // Only the error matters here: the port is worked out again when the run prepares its outputs,
  // and nothing is opened by this check.
  if (auto port = ArchiverPort(cfg, mode, vars); !port) return std::unexpected(port.error());

  const auto applicable = GetApplicableOutputs(cfg, params.Filter, mode, *params.Logger);
  // These registries are local and dropped on return, so the register functions in parts are
  // called once here and again at the start; they must tolerate being called twice.
  OutputTypes types;
  if (auto r = RegisterNotifierTypes(parts.register_notifiers, types.notifiers); !r) return r;
  if (auto r = CheckTriggers(applicable, types.notifiers); !r) return r;
  if (auto r = RegisterDestinationTypes(parts.register_destinations, types.destinations); !r)
    return r;
  if (auto r = CheckDestinations(applicable, types.destinations, mode, params.RunningConfigTest);
      !r)
    return r;
  // The map is thrown away; a threshold that cannot be converted is refused now instead of while
  // the next run is being built.
  if (auto t = workflow::adaptor::GetThresholdMap(cfg.Thresholds); !t)
    return Errorf("failed to initialize thresholds, err: %v", t.error());
  return {};
}

}  // namespace

// Accepts an empty cancel: the stopper then only marks itself as done at the first stop event.
// SubscribeExternalStopper is stricter and refuses an empty one.
std::shared_ptr<model::Subscriber> NewExternalStopper(std::function<void()> cancel) {
  return std::make_shared<ExternalStopper>(std::move(cancel));
}

Result<void> RunConfig(const Context& ctx, const WorkflowRunParams& params,
                       const WorkflowRunParts& parts) {
  // Passes no on_running callback, since the caller is blocked until the run has stopped and has
  // no starter to wake.
  return RunWorkflows(ctx, params, parts, nullptr);
}

// What the run's task and its starter share.
struct WorkflowRun::State {
  // Guards running, ended and result. running is set once and stays true after the run has ended,
  // so both flags can be true together.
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
  // The task takes copies of the context, parameters and parts and shares the state, so it does
  // not touch this object. Pointers inside the copies, such as the logger, still have to outlive
  // the task.
  state_->task = runtime::StartTask(*params_.Logger, "RunConfig",
                                    [state = state_, ctx = ctx_, params = params_, parts = parts_] {
                                      auto r = RunWorkflows(ctx, params, parts, [&state] {
                                        std::lock_guard lock(state->mu);
                                        state->running = true;
                                        state->changed.notify_all();
                                      });
                                      // RunWorkflows has returned, so its guards have already
                                      // stopped everything registered: whoever sees ended knows
                                      // that the stop is over.
                                      std::lock_guard lock(state->mu);
                                      state->ended = true;
                                      state->result = std::move(r);
                                      state->changed.notify_all();
                                    });
  std::unique_lock lock(state_->mu);
  // The condition is tested under the mutex, so a run that comes up or fails before this wait
  // begins is not missed. ended is part of it because a run that fails while it is built never
  // sets running.
  state_->changed.wait(lock, [this] { return state_->running || state_->ended; });
  // A run that came up and has since failed also counts as started here; its error is returned by
  // Wait.
  if (state_->running) return {};
  lock.unlock();
  // After the join nothing writes the result any more, so it can be read without the mutex.
  state_->task.Join();
  // A run whose context ended before it ran has nothing to report.
  return state_->result;
}

Result<void> WorkflowRun::Wait() {
  // A run that ended within Start was joined there.
  if (state_->task.joinable()) state_->task.Join();
  // The result is copied and not moved out, so repeated calls, or a call after a failed Start,
  // return the same outcome.
  std::lock_guard lock(state_->mu);
  return state_->result;
}

Result<std::unique_ptr<WorkflowRun>> PrepareWorkflowRun(const Context& ctx,
                                                        WorkflowRunParams params,
                                                        WorkflowRunParts parts) {
  // The check must come before the moves below, which leave params and parts emptied.
  if (auto r = CheckWorkflowRun(params, parts); !r) return std::unexpected(r.error());
  // The constructor is private and open to this friend only, which std::make_unique is not, hence
  // the plain new.
  return std::unique_ptr<WorkflowRun>(new WorkflowRun(ctx, std::move(params), std::move(parts)));
}

}  // namespace fq::agent
