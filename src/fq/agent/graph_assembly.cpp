// The graph assembly of one run and the shared services it installs in the run's holder.
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "fq/agent/backend_services.h"
#include "fq/agent/compaction_client.h"
#include "fq/agent/graph_run.h"
#include "fq/agent/heartbeat.h"
#include "fq/agent/metadata.h"
#include "fq/backend/columnfilter/filter.h"
#include "fq/backend/selfconfig/loader.h"
#include "fq/backend/selflog/uploader.h"
#include "fq/backend/throttle/manager.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/compaction/client/client.h"
#include "fq/config/v3/config.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/graph/diagnostic/diagnostics.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/graph.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/outputs/podcounter/strategy.h"
#include "fq/graph/processors/archive_buffer/archive_buffer.h"
#include "fq/graph/processors/enrichment/cloud_clients.h"
#include "fq/graph/processors/enrichment/enrichment.h"
#include "fq/graph/processors/incoming_stats.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/graph/register.h"
#include "fq/holders/agent_runtime.h"
#include "fq/holders/process_runtime.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/discovery/kubernetes/pod_counter.h"
#include "fq/ingest/discovery/kubernetes/pod_listener.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/promstats.h"
#include "fq/metrics/report_interval.h"
#include "fq/metrics/stat_layer.h"
#include "fq/model/core.h"
#include "fq/model/event/manager.h"
#include "fq/model/health.h"
#include "fq/model/noop.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/output/backend_pusher.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/rpc/client.h"
#include "fq/rpc/hosting.h"
#include "fq/runtime/env.h"
#include "fq/runtime/host.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"
#include "fq/stats/health/manager.h"
#include "fq/workflow/store/provider.h"

namespace fq::agent {

namespace {

using Getenv = std::function<std::optional<std::string>(const char*)>;

// The watch master as the graph's input nodes hold it from their construction on. The real one
// is made when the run starts, after the previous run has stopped and written its cursors.
class DeferredWatchMaster final : public graph::WatchMaster {
 public:
  // May be called while other threads use this object; calls that begin afterwards go to the new
  // target.
  void Set(std::shared_ptr<graph::WatchMaster> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  Result<void> Add(const Context& ctx, graph::InputNode& node, model::SourceDef source) override {
    auto t = Target();
    // An early Add is an error rather than a silent success, because the node would otherwise wait
    // for data that nobody reads for it.
    if (!t) return Errorf("input node %s cannot be fed: its run has not started", node.Name());
    return t->Add(ctx, node, std::move(source));
  }
  std::string Name() const override {
    auto t = Target();
    return t ? t->Name() : std::string("DeferredWatchMaster");
  }
  Result<void> Remove(const Context& ctx, graph::InputNode& node,
                      model::SourceDef source) override {
    // Without a target nothing can have been added, so there is nothing to undo and the removal
    // succeeds.
    auto t = Target();
    return t ? t->Remove(ctx, node, std::move(source)) : Result<void>(Ok());
  }
  // The target is started where it is made, when the run starts.
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context& ctx) override {
    auto t = Target();
    // A run that is dropped before its start has no target, and stopping it must still succeed.
    return t ? t->Stop(ctx) : Result<void>(Ok());
  }
  fq::Health Health() override {
    auto t = Target();
    return t ? t->Health() : LifecycleHealth("watch_master", false);
  }

 private:
  // Returns a copy taken under the lock, so the methods above call the target without holding mu_.
  // A slow Add then does not block other callers, and a target that calls back into this object
  // does not deadlock on it.
  std::shared_ptr<graph::WatchMaster> Target() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  // Mutable because Target() is const and still has to lock.
  mutable std::mutex mu_;
  std::shared_ptr<graph::WatchMaster> target_;
};

// The backend pusher as graph output nodes see it; each pushed item is copied, since the run's
// pusher keeps what it is given.
class GraphBackendPusher final : public graph::StoppablePusher {
 public:
  explicit GraphBackendPusher(std::shared_ptr<output::BackendPusher> pusher)
      : pusher_(std::move(pusher)) {}
  // Null entries are dropped, so three pointers with one null among them push two copies. The
  // originals are left as they were and remain the caller's.
  Result<void> BatchPush(const std::vector<item::Item*>& items,
                         const model::PushOptions& options) override {
    item::Items copies;
    copies.reserve(items.size());
    for (item::Item* i : items) {
      if (i != nullptr) copies.push_back(i->DeepCopy());
    }
    return pusher_->BatchPush(copies, options);
  }
  model::Features Features() const override { return pusher_->Features(); }
  int64_t TotalBytes() const override { return pusher_->TotalBytes(); }
  std::string Name() const override { return pusher_->Name(); }
  // Stops the run's shared pusher and not just this wrapper. Separate wrappers are made around
  // that one pusher for the graph, for source discovery and for the pod counter.
  Result<void> Stop(const Context& ctx) override { return pusher_->Stop(ctx); }

 private:
  std::shared_ptr<output::BackendPusher> pusher_;
};

// A component's health as the health manager asks for it.
class ComponentReporter final : public model::Reporter {
 public:
  explicit ComponentReporter(std::shared_ptr<Component> c) : c_(std::move(c)) {}
  model::Health Health() override { return c_->Health(); }

 private:
  // Shared, so the health manager can still ask for the component's health when other owners have
  // let it go.
  std::shared_ptr<Component> c_;
};

// Fits the diagnostics manager to the blocking stop interface. Stop runs to its end on the calling
// thread, and done is signalled afterwards whatever the result, so that whoever waits for the
// completion is not left waiting after a failed stop.
class DiagnosticsStopper final : public runtime::BlockingStopper {
 public:
  explicit DiagnosticsStopper(std::shared_ptr<graph::diagnostic::Manager> m) : m_(std::move(m)) {}
  std::string Name() const override { return m_->Name(); }
  void Stop(runtime::StopCompletion done) override {
    (void)m_->Stop(Background());
    done.Done();
  }

 private:
  std::shared_ptr<graph::diagnostic::Manager> m_;
};

using runtime::ServiceStopper;

// Keeps what the run's graph was made from (registry, catalogue, holder) until the very last
// stop, after the graph and every client.
class RunResources final : public runtime::Stopper {
 public:
  std::string Name() const override { return "RunConfigV3-Resources"; }
  // Releases in the reverse order of dependency. The graph goes first, since its nodes may hold
  // references into flow_runtime; the services, the registry and the holder follow. The aggregator
  // server is closed before its pointer is dropped.
  Result<void> Stop(const Context&) override {
    graph.reset();
    flow_runtime.reset();
    registry.reset();
    runtime.reset();
    if (aggregator_server) aggregator_server->Close();
    aggregator_server.reset();
    return Ok();
  }
  std::shared_ptr<graph::NodeRegistry> registry;
  std::shared_ptr<graph::FlowServices> flow_runtime;
  std::shared_ptr<holders::AgentRuntime> runtime;
  std::shared_ptr<graph::Graph> graph;
  // 1 while the graph is built and after the run has ended; the aggregator refuses pings then.
  std::shared_ptr<std::atomic<int32_t>> startup_running =
      std::make_shared<std::atomic<int32_t>>(1);
  // Stays null outside aggregator mode, and also when the assembly fails before the server is
  // made.
  std::shared_ptr<graph::aggregator::RunningServer> aggregator_server;
};

// Puts the startup flag back to 1 when the run ends (the first stopper to run).
class StartupFlagStopper final : public runtime::Stopper {
 public:
  explicit StartupFlagStopper(std::shared_ptr<std::atomic<int32_t>> flag)
      : flag_(std::move(flag)) {}
  std::string Name() const override { return "RunConfigV3-StartupFlag"; }
  Result<void> Stop(const Context&) override {
    // Expecting 0 ties this to a start-up that finished. A flag already at 1 means that the
    // start-up did not complete or that this stop ran before, and that is reported as an error.
    int32_t expected = 0;
    if (!flag_->compare_exchange_strong(expected, 1)) {
      return Errorf("failed to signal startup start, err: %v",
                    Errorf("failed to swap values from 0 to 1"));
    }
    return Ok();
  }

 private:
  std::shared_ptr<std::atomic<int32_t>> flag_;
};

// A named HTTP client frees its name when the run ends.
class NamedClientStopper final : public runtime::Stopper {
 public:
  explicit NamedClientStopper(std::shared_ptr<net::Client> c) : c_(std::move(c)) {}
  std::string Name() const override { return c_->Name(); }
  Result<void> Stop(const Context&) override {
    c_->Stop();
    return Ok();
  }

 private:
  std::shared_ptr<net::Client> c_;
};

// Writes the stacks of the running tasks at trace level on every tick.
class StackTracePrinter final : public runtime::Stopper {
 public:
  // The clock is kept by reference, so it must outlive the printer.
  StackTracePrinter(std::shared_ptr<runtime::Logger> logger, Clock& clock, Duration interval)
      : logger_(std::move(logger)), clock_(clock), interval_(interval) {}
  // The task uses this object, so it has to be joined before the members go away. After an
  // explicit Stop this second one finds no joinable task and returns.
  ~StackTracePrinter() override { (void)Stop(Background()); }
  std::string Name() const override { return "StackTracePrinter"; }
  Result<void> Start(const Context& ctx) {
    auto ticker = clock_.NewTicker(interval_);
    // Without a ticker no task is started, and Stop then has nothing to join.
    if (!ticker) return ticker.error();
    // The ticker moves into the closure so that the task owns it. Holding it as a shared pointer
    // keeps the closure copyable.
    task_ = StartNamedTask(
        "StackTracePrinter", [this, ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
          while (true) {
            std::optional<WallTime> tick;
            std::optional<bool> stop;
            // Index 0 is the tick. Index 1, a stop request, and index 2, the end of ctx, both
            // leave the loop, after which the ticker is stopped.
            int fired = Select({RecvCase(t->C(), tick), RecvCase(stop_, stop), DoneCase(ctx)});
            if (fired != 0) break;
            logger_->Trace("Running stack traces:\n%s", DescribeRunningTasks());
          }
          t->Stop();
        });
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    (void)stop_.TrySend(true);
    // Waits for the task, so no trace is written after Stop has returned. The check covers a
    // printer that was not started or has been stopped already.
    if (task_.joinable()) task_.Join();
    return Ok();
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  Duration interval_;
  // Room for one value lets Stop leave its request without waiting while the task is busy writing
  // a trace; the task sees it at its next Select.
  Channel<bool> stop_{1};
  Task task_;
};

// A variable set to an empty string counts as unset, so an empty FQ_TAG_OVERRIDE does not blank
// the tag but leaves the fallback in force.
std::string FirstNonEmpty(const Getenv& getenv, const char* name, std::string fallback) {
  if (auto v = getenv(name); v && !v->empty()) return *v;
  return fallback;
}

// The run's settings from the configuration and the environment.
holders::AgentConfig RunSettings(const RunV3Params& params, const config::v3::Config& cfg,
                                 const Getenv& getenv) {
  const config::v3::FQSetting& s = cfg.FQSettings;
  holders::AgentConfig c;
  c.APIEndpoint = params.APIEndpoint;
  c.ConfigID = params.APIKey;
  // The organisation can come from the environment. Health, diagnostics and the compaction client
  // later read it from the holder, so they all see the value chosen here.
  c.OrgID = GetOrgID(cfg, getenv);
  // The order is the environment, then the configured tag, then "Brim". With FQ_TAG_OVERRIDE unset
  // and no tag configured, the run is tagged "Brim".
  c.Tag = FirstNonEmpty(getenv, "FQ_TAG_OVERRIDE", s.Tag.empty() ? "Brim" : s.Tag);
  c.MultilineSize = s.GetMultilineSize();
  c.MultilineByteSize = s.GetMultilineByteSize();
  c.MaxIncompleteLineBufferSize = s.GetMaxIncompleteLineBufferSize().Bytes();
  c.AnomalyConfidencePeriod = s.GetAnomalyConfidencePeriod();
  c.AnomalyTolerance = s.GetAnomalyTolerance();
  c.AnomalyCoefficient = s.GetAnomalyCoefficient();
  c.SkipEmptyIntervals = s.GetSkipEmptyIntervals();
  c.OnlyReportNonZero = s.GetOnlyReportNonZero();
  c.SourceDiscoveryInterval = s.GetSourceDiscoveryInterval();
  c.ArchiveFlushInterval = s.GetArchiveFlushInterval();
  c.ArchiveMaxByteLimit = s.GetArchiveMaxByteLimit().Bytes();
  c.MaxFilePerGlobPath = s.GetMaxFilePerGlobPath();
  c.ForgetFileAfter = s.GetForgetFileAFter();
  c.ItemBufferFlushInterval = s.GetItemBufferFlushInterval();
  c.ItemBufferMaxByteLimit = s.GetItemBufferMaxByteLimit().Bytes();
  // This value and the two after it are fixed here and not read from the settings, so the
  // configuration cannot change them.
  c.TotalSeekCapacity = 5242880.0;
  c.MaxSeekSize = 4194304.0;
  c.FileTailerBufferSize = 1000;
  c.AgentMode = params.AgentMode;
  c.RunningConfigTest = params.RunningConfigTest;
  // Whole seconds since the epoch, with any fraction cut off: 12.9 s becomes 12. InitServices
  // multiplies by 1000 for the compaction client, which then gets 12000.
  c.ConfigLastUpdated =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.LastUpdated.time_since_epoch()).count();
  // An empty schema setting means the agent's own schema, so later code does not have to handle an
  // empty name.
  c.ItemSchema = s.GetItemSchema().empty() ? std::string(item::kSchemaFQ) : s.GetItemSchema();
  return c;
}

// The shared services of a run, in the order they depend on each other. While the backend is
// disabled every backend slot keeps its do-nothing form.
Result<void> InitServices(const Context& ctx, const RunV3Params& params, holders::AgentRuntime& rt,
                          runtime::StopRegister& stoppers, const runtime::Vars& vars, Clock& clock,
                          const std::string& host,
                          std::optional<graph::processors::ArchiveBufferProcessorDef>& archive_def) {
  auto logger = rt.Logger();
  const bool backend = params.BackendEnabled;

  // Onboarding state.
  if (backend && !params.DisableOnboarding &&
      CheckOnboarding(ctx, *logger, *rt.FQClient(), rt.GetAgentMode(), vars, clock)) {
    // Done before the health manager is made, because its settings read the flag back through
    // GetOnboardingState().
    rt.WithRateLimiter(std::make_shared<workflow::store::StaticRateLimitProvider>());
    rt.WithOnboardingState(true, OnboardingSourceWait(vars), params.OnboardingPeriod);
    logger->Info(
        "Agent is in onboarding state. Agent will run in onboarding state until next config "
        "reload");
  }

  // Self configuration: loaded and followed only with the backend; without it the holder's
  // do-nothing loader stands and the report interval is the fixed recording interval.
  if (backend) {
    // The compactor client is passed as a look-up because it is made only near the end of this
    // function. A pointer taken here would miss it.
    auto loader = std::make_shared<backend::selfconfig::SelfConfigurationLoader>(
        rt.GetEventManager(), rt.FQClient(), *logger,
        backend::selfconfig::CheckInterval(vars, *logger),
        // The holder outlives every stopper of the run.
        [&rt]() -> std::shared_ptr<model::ICompactorClient> { return rt.GetCompactorClient(); },
        &clock);
    loader->Start(true);
    stoppers.Add(
        std::make_shared<ServiceStopper<backend::selfconfig::SelfConfigurationLoader>>(loader));
    // Must be in the holder before the column filter, the compaction client and the self-log
    // uploader are set up, since each of those steps fetches the loader from there.
    rt.WithSelfConfigurationLoader(loader);
    auto self = loader->Get();
    logger->Debug("Self configuration: %+v", self);
    auto intervals =
        metrics::NewDefaultReportIntervalConfigurator(*rt.GetEventManager(), *logger, self);
    intervals->Start();
    stoppers.Add(
        std::make_shared<ServiceStopper<metrics::DefaultReportIntervalConfigurator>>(intervals));
    // The incoming statistics, the pod counter and source discovery all read this configurator
    // back from the holder, so they follow the same report interval.
    rt.WithMetricReportIntervalConfigurator(intervals);
  } else {
    logger->Debug("Self configuration: %+v", "<nil>");
    rt.WithMetricReportIntervalConfigurator(std::make_shared<model::NoOpReportIntervalConfigurator>(
        model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar)));
  }

  // Sentiment words.
  auto words = rt.FQClient()->GetSentimentWords(ctx);
  // A failed load does not end the run: the error is logged and whatever words came back are
  // installed all the same.
  if (words.error) {
    logger->Error(
        "Failed to load sentiment words from backend. Cluster pattern's will have sentiment "
        "score 0, err: %v",
        *words.error);
  }
  logger->Debug("Loaded sentiment words: %v", words.words);
  rt.WithSentimentWords(words.words.NegativeWords, words.words.PositiveWords);

  // Health manager, forwarding nothing.
  stats::health::ManagerSettings hs{.IsOnboarding = rt.GetOnboardingState(),
                                    .OrgID = rt.GetOrgID(),
                                    .ConfigID = rt.GetConfigID(),
                                    .Tag = rt.GetTag(),
                                    .Host = host,
                                    .SelfConfiguration = nullptr};
  auto health = stats::health::NewManager(rt, model::NoOpHealthForwarder(), std::move(hs),
                                          {stats::health::WithClock(clock)});
  // Unlike the sentiment words, the health manager is required, and the start-up ends here without
  // it.
  if (!health) return Errorf("failed to initialize health manager, err: %v", health.error());
  (*health)->Start();
  stoppers.AddBlocking(*health);
  (*health)->RegisterTemporarily("safe_env_vars", std::make_shared<model::EnvVariableReporter>());
  // Has to be set before the plain aggregator client and the throttle manager are made, as both
  // are given the health manager out of the holder.
  rt.WithHealthManager(*health);

  // Aggregator client: only a processor talks to an aggregator.
  if (rt.GetAgentMode() == kAgentModeProcessor) {
    // A processor without a destination ends the start-up with a message naming the variable,
    // instead of failing later at its first call.
    if (vars.Get("FQ_AGGREGATOR_DESTINATION").empty()) {
      return Errorf(
          "environment variable FQ_AGGREGATOR_DESTINATION must be set when agent is running in "
          "'processor' mode");
    }
    Duration retry_interval = std::chrono::seconds(90);
    // An unset or empty variable keeps the 90 seconds. A value that does not parse ends the
    // start-up rather than falling back to the default unnoticed.
    if (std::string t = vars.Get("FQ_AGGREGATOR_RETRY_INTERVAL"); !t.empty()) {
      auto d = ParseDuration(t);
      if (!d) return Errorf("failed to parse FQ_AGGREGATOR_RETRY_INTERVAL: %q, err: %v", t, d.error());
      retry_interval = *d;
    }
    // One result serves both clients: its TLS settings go into each HTTP client and its token into
    // the options they share.
    auto security = rpc::ClientSecurityFromVars(vars);
    if (!security) return std::unexpected(security.error());
    const std::string destination = vars.Get("FQ_AGGREGATOR_DESTINATION");
    // Pings go through the retrying client; every other call through the plain one, whose
    // failures the aggregating processors handle themselves.
    auto retrying = net::Client::NewClient(
        {"aggregator-cli"}, net::CustomTLSClientNoTimeout(security->tls),
        {net::WithRetry(retry_interval, std::chrono::seconds(5), std::chrono::milliseconds(50),
                        net::DefaultRetryIf),
         net::WithLogger(*logger)});
    // The stat layer is attached to this client only, so pings sent through the retrying client do
    // not pass through it.
    auto plain = net::Client::NewClient(
        {"no-retry-aggregator-cli"},
        net::CustomTLSClient(security->tls, std::chrono::seconds(5)),
        {metrics::WithStat(rt.GetHealthManager(), rt), net::WithLogger(*logger)});
    stoppers.Add(std::make_shared<NamedClientStopper>(retrying));
    stoppers.Add(std::make_shared<NamedClientStopper>(plain));
    rpc::ClientOptions co{.bearer_token = security->token};
    auto client = graph::aggregator::NewClient(
        logger, rpc::v2::NewAggregatorProtobufClient(destination, rpc::WrapClient(retrying), co),
        rpc::v2::NewAggregatorProtobufClient(destination, rpc::WrapClient(plain), co), clock);
    (void)client->Start(ctx);
    stoppers.Add(client, runtime::WithPriority(-1));
    // Read again in Assemble, where it becomes the aggregator client of the metric services.
    rt.WithAggregatorClientV2(client);
  }

  if (backend) {
    // Throttle status.
    auto throttle = std::make_shared<backend::throttle::Manager>(
        ctx,
        backend::throttle::ThrottleView{.admin = rt.FQClient(),
                                   .health = rt.GetHealthManager(),
                                   .logger = logger.get(),
                                   .clock = &clock},
        "AgentRunner");
    // With the backend on, throttling is required: a manager that fails to start ends the run's
    // start-up.
    if (auto started = throttle->Start(); !started) {
      return Errorf("failed to start throttle manager, err: %v", started.error());
    }
    stoppers.Add(std::make_shared<ServiceStopper<backend::throttle::Manager>>(throttle));
    rt.WithThrottleManager(throttle);

    // Data preferences.
    auto prefs = rt.FQClient()->GetDataPreferences(ctx);
    if (!prefs) return Errorf("failed to get data preferences of the org, err: %v", prefs.error());
    logger->Debug("Data preferences: %v", *prefs);
    // The toggles are read back from the holder at the end of this function to decide whether the
    // agent's own logs are uploaded.
    rt.WithDataPreferences(prefs->Toggles, prefs->ClusterReportFrequency);

    // The attribute columns dropped from pushed metrics: the graph settings', else the
    // organisation's, which follow the self-configuration.
    std::vector<model::DroppedColumn> agent_columns;
    // Without a configuration the list stays empty, which leaves the choice of columns to the
    // self-configuration.
    if (params.Config) {
      agent_columns = params.Config->FQSettings.MetricColumnOptions.ToDef().DroppedColumns;
    }
    std::shared_ptr<model::AgentLogIngestResourcePayload> self_conf;
    // The local shared pointer keeps the payload alive while the configurator is built from the
    // raw pointer below.
    if (auto loader = rt.GetSelfConfigurationLoader()) self_conf = loader->Get();
    auto column_filter = backend::columnfilter::NewDefaultConfigurator(
        rt.GetEventManager(), logger, agent_columns, self_conf.get());
    column_filter->Start();
    stoppers.Add(
        std::make_shared<ServiceStopper<backend::columnfilter::DefaultConfigurator>>(column_filter));

    // The backend pusher the graph's backend outputs share.
    auto pusher = NewRunBackendPusher(rt, vars, clock, host, column_filter);
    if (!pusher) return std::unexpected(pusher.error());
    stoppers.Add(std::make_shared<ServiceStopper<RunBackendPusher>>(*pusher));
    // The graph's pusher wrapper and the pod counter take the pusher out of the holder after this
    // function returns. Until it is set here, the holder has only its do-nothing form.
    rt.WithFqPusher(*pusher);

    // The buffer in front of the backend's archive output, from the assigned archive store.
    auto def = InitArchiverBuffer(ctx, rt, pusher->get(), backend);
    if (!def) return std::unexpected(def.error());
    // Handed back through the reference parameter, which Assemble puts into the archive services.
    // While the backend is off, this block is skipped and archive_def stays without a value.
    archive_def = std::move(*def);
  }

  // Diagnostics of the graph's nodes.
  graph::diagnostic::DiagnosticsView drt{
      rt.GetOrgID(),    rt.GetConfigID(), rt.GetTag(), rt.GetEventManager(),
      rt.ItemFactory(), logger,           &clock};
  auto diagnostics = graph::diagnostic::NewManager(
      drt, host, nullptr, {.report_interval = params.DiagnosticReportInterval});
  if (!diagnostics) {
    return Errorf("failed to create diagnostic manager, err: %v", diagnostics.error());
  }
  (void)(*diagnostics)->Start(ctx);
  stoppers.AddBlocking(std::make_shared<DiagnosticsStopper>(*diagnostics));
  // Assemble reads this back for the flow services, so it must be set before the nodes are made.
  rt.WithDiagnosticManager(*diagnostics);

  // Compaction client, whatever the backend switch.
  if (std::string endpoint = vars.Get("FQ_COMPACT_SERVICE_ENDPOINT"); !endpoint.empty()) {
    // Milliseconds, as the workflow generation sends, so a reload between the two generations
    // never pins the compactor to older settings.
    auto client = NewRunCompactClient({.endpoint = endpoint,
                                       .org_id = rt.GetOrgID(),
                                       .config_id = rt.GetConfigID(),
                                       .tag = rt.GetTag(),
                                       .host = host,
                                       .config_version = rt.GetConfigLastUpdated() * 1000,
                                       .events = rt.GetEventManager(),
                                       .health = *health,
                                       .logger = logger,
                                       .vars = &vars,
                                       .clock = &clock});
    if (!client) return std::unexpected(client.error());
    // Placed in the holder before the self configuration is applied below, since the loader
    // reaches the client through its look-up on the holder.
    rt.WithCompactorClient(*client);
    (*client)->Start();
    // A lower priority stops later. With -100 the client outlasts the self-log uploader, which is
    // added with 0 below and may still send its last logs through it.
    stoppers.Add(CompactClientStopper(*client), runtime::WithPriority(-100));
    // The backend archive destination follows the current self configuration; without the
    // backend none is loaded and the destination is withdrawn.
    if (backend) {
      rt.GetSelfConfigurationLoader()->UpdateFQArchiveCompaction();
    } else {
      (*client)->UnregisterFQDestination(kFQArchiveCompactDestination);
    }
  }

  // The agent's own logs, when the organisation takes them: last, so that they go through the
  // compaction client when the run has one.
  if (backend && IngestsDataSet(rt.GetDataPreferences(), model::dataset::kAgentSelfLog)) {
    backend::selflog::UploaderView srt;
    srt.admin = rt.FQClient();
    srt.events = rt.GetEventManager();
    srt.health = rt.GetHealthManager();
    srt.logger = logger;
    srt.loader = rt.GetSelfConfigurationLoader();
    srt.tag = rt.GetTag();
    srt.org_id = rt.GetOrgID();
    srt.host = host;
    srt.vars = &vars;
    srt.clock = &clock;
    auto uploader = std::make_shared<backend::selflog::SelfLogUploaderComponent>(
        std::move(srt), rt.GetCompactorClient());
    // A failed start leaves the run without self-log upload but does not end it, and an uploader
    // that did not start is not added to the register.
    if (auto started = uploader->Start(ctx); started) {
      stoppers.Add(
          std::make_shared<ServiceStopper<backend::selflog::SelfLogUploaderComponent>>(uploader),
          runtime::WithPriority(0));
    }
  }
  return Ok();
}

// The configured node types, and those the flow puts beside them (the statistics node behind an
// input, the buffer before a destination), that no module registered.
std::vector<std::string> UnregisteredTypes(const config::v3::Config& cfg,
                                           const graph::NodeRegistry& registry) {
  // A set lists each type once and in sorted order, so five nodes of one unknown type give a
  // single name and the error text does not depend on the order of the nodes.
  std::set<std::string> missing;
  bool inputs = false;
  bool destinations = false;
  for (const auto& node : cfg.Nodes) {
    auto reg = registry.Find(node.Type);
    if (!reg) {
      // An unregistered type has no kind to look at, so the node is left out of the two flags
      // below.
      missing.insert(node.Type);
      continue;
    }
    graph::Kind kind = (*reg)->kind;
    // A "source_manipulate" node calls for the statistics node just as an input does, whatever
    // kind it is registered with.
    inputs = inputs || kind == graph::Kind::kInput || node.Type == "source_manipulate";
    destinations =
        destinations || kind == graph::Kind::kDestination || kind == graph::Kind::kBackendOutput;
  }
  // The flow inserts the statistics and buffer types by itself, so a configuration can need them
  // without naming them. One input linked to one destination is therefore checked for four types:
  // its own two and these two.
  if (inputs && !registry.Find(graph::executionflow::kIncomingStatsType)) {
    missing.insert(std::string(graph::executionflow::kIncomingStatsType));
  }
  if (destinations && !registry.Find(graph::executionflow::kItemBufferType)) {
    missing.insert(std::string(graph::executionflow::kItemBufferType));
  }
  return {missing.begin(), missing.end()};
}

// An input from which no link leads to an output reads its data for nothing: the run goes on,
// and the warning says where the data stops.
void WarnAboutDeadEnds(const config::v3::Config& cfg, const graph::NodeRegistry& registry,
                       runtime::Logger& log) {
  std::map<std::string, std::vector<std::string>> next;
  // Turns the list of links into a map from each node to its direct successors, which the search
  // below walks. Links a to b and a to c give a the list b, c.
  for (const auto& l : cfg.Links) next[l.From].push_back(l.To);
  std::map<std::string, graph::Kind> kinds;
  for (const auto& n : cfg.Nodes) {
    // A node whose type is not registered gets no entry, so it counts neither as an input nor as
    // an output.
    if (auto reg = registry.Find(n.Type)) kinds.emplace(n.Name, (*reg)->kind);
  }
  // A link may name something that is no known node; the look-up then finds nothing and the answer
  // is no.
  auto is_output = [&](const std::string& name) {
    auto k = kinds.find(name);
    return k != kinds.end() &&
           (k->second == graph::Kind::kDestination || k->second == graph::Kind::kBackendOutput ||
            k->second == graph::Kind::kNotifier);
  };
  for (const auto& n : cfg.Nodes) {
    auto kind = kinds.find(n.Name);
    if (kind == kinds.end() || kind->second != graph::Kind::kInput) continue;
    // Searches the graph separately from each input. With links a to b and b to c, where c is a
    // destination, the search takes a, queues b, finds c as a successor of b and gives no warning.
    std::set<std::string> seen{n.Name};
    std::vector<std::string> todo{n.Name};
    bool reaches = false;
    while (!todo.empty() && !reaches) {
      std::string at = std::move(todo.back());
      todo.pop_back();
      // For a node without outgoing links, next[at] adds an empty list, and that path ends there.
      for (const auto& to : next[at]) {
        if (is_output(to)) reaches = true;
        // Only a name not seen before is queued. This ends the search even when the links form a
        // loop, and visits a node once when several paths lead to it.
        if (seen.insert(to).second) todo.push_back(to);
      }
    }
    if (!reaches) {
      log.Warn("Input node %s has no path to an output node: what it reads goes nowhere", n.Name);
    }
  }
}

// Second half of a run, called through the GraphStart that Assemble returns. It starts the
// heartbeat, the cursor store, the watch master and the graph, in that order. An error is returned
// without undoing the earlier steps; those are in stoppers, whose owner has to stop them.
Result<void> StartRun(const Context& ctx, const RunV3Params& params,
                      runtime::StopRegister& stoppers, const GraphAssemblyOptions& options,
                      const std::shared_ptr<holders::AgentRuntime>& rt,
                      const std::shared_ptr<DeferredWatchMaster>& deferred,
                      const std::shared_ptr<graph::Graph>& g, runtime::Logger& log, Clock& clock,
                      const runtime::Vars& vars,
                      const std::shared_ptr<std::atomic<int32_t>>& startup_running) {
  const config::v3::Config& cfg = *params.Config;
  // The exposition of the agent's statistics: the runner stops it after every run, so it
  // starts here, once the previous run has stopped, with this run's switches.
  if (cfg.FQSettings.InternalPromStatsEnabled) {
    metrics::promstats::Start(log, cfg.FQSettings.InternalPromStatsEnabled,
                              cfg.FQSettings.RuleMetricsPromStatsEnabled);
  }
  // Heartbeat.
  GraphBeatRuntime beat_rt = GraphBeatRuntime::From(*rt);
  beat_rt.clock = &clock;
  // The beat runtime is moved into the strategy, so the clock has to be set on it before this
  // line.
  auto strategy = NewGraphBeaterStrategy(std::move(beat_rt));
  if (!strategy) return Errorf("failed to create usage beater strategy, err: %v", strategy.error());
  auto beater = std::make_shared<Beater>(*strategy, rt->Logger(), clock);
  if (auto r = beater->Start(params.StartReason); !r) return r;
  stoppers.Add(beater);
  // ComponentReporter only passes Health() on, so the health manager sees the state the beater
  // itself reports.
  rt->GetHealthManager()->Register(kBeaterName, std::make_shared<ComponentReporter>(beater));

  // Cursor store.
  std::shared_ptr<ingest::cursor::Provider> cursors;
  // Without cursor settings, cursors stays null and is handed to the watch master like that; no
  // position is then stored across restarts by this run.
  if (auto pcs = cfg.FQSettings.GetPersistingCursorSettings()) {
    std::string path = pcs->Path.value_or(std::string(config::v3::kDefaultCursorPath));
    std::string file = pcs->FileName.value_or(std::string(config::v3::kDefaultCursorFileName));
    Duration flush = pcs->FlushInterval.value_or(config::v3::kDefaultCursorFlushInterval);
    // A configured interval of zero or less is replaced by the default. Only a positive value from
    // the settings takes effect.
    if (flush <= Duration::zero()) flush = config::v3::kDefaultCursorFlushInterval;
    // Running on without the store would re-read or skip files at the next start, and a
    // store another agent holds would mix two agents' positions: the start fails instead.
    auto made = ingest::cursor::NewProvider(path, file, flush, rt->Logger(), clock);
    if (!made) return Errorf("Cannot initialize cursor provider, err: %v", made.error());
    cursors = *made;
    if (auto r = cursors->Start(ctx); !r) return r;
    // Added only after its start, so a store that could not be started is not asked to stop.
    stoppers.Add(cursors, runtime::WithPriority(kCursorStopPriority));
  }

  // Source discovery.
  WatchMasterFactory make_watch_master =
      options.watch_master ? options.watch_master : SourceDiscovery(options.pod_log_root, &vars);
  // The stop register travels in the request, and the returned watch master is not added to it
  // here. A custom factory has to see to its own stopping.
  auto watch_master = make_watch_master(WatchMasterRequest{ctx, rt, stoppers, cursors});
  if (!watch_master) return Errorf("failed to create watch master, err: %v", watch_master.error());
  deferred->Set(*watch_master);

  if (auto r = g->Start(ctx); !r) {
    return Errorf("failed to start graph of the agent, err: %v", r.error());
  }
  // Moves the flag from 1 to 0 once the graph runs, which is when the aggregator stops refusing
  // pings. If the flag is not at 1, something else has changed it, and the start is reported as
  // failed.
  if (int32_t expected = 1; !startup_running->compare_exchange_strong(expected, 0)) {
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 1 to 0"));
  }
  // Only the aggregator serves pings, so only this mode has to raise the flag again on the way
  // down. The stopper is added after the swap above because it expects to find 0.
  if (params.AgentMode == kAgentModeAggregator) {
    stoppers.Add(std::make_shared<StartupFlagStopper>(startup_running));
  }

  // Needs both the trace level and the exact value "1". The level is checked once here, so raising
  // it later in the run does not start the printer.
  if (log.TraceOn() && vars.Get("FQ_V3_ENABLE_STACK_TRACE_PRINT") == "1") {
    Duration interval = std::chrono::seconds(1);
    // A missing or unreadable interval, zero or a negative value all leave the one second set
    // above.
    if (auto d = ParseDuration(vars.Get("FQ_V3_STACK_TRACE_PRINT_INTERVAL"));
        d && *d > Duration::zero()) {
      interval = *d;
    }
    auto printer = std::make_shared<StackTracePrinter>(rt->Logger(), clock, interval);
    // The printer is only an aid: if it cannot start, the run goes on without it.
    if (auto r = printer->Start(ctx); r) stoppers.Add(printer);
  }
  return Ok();
}

// First half of a run. It builds the holder, the services and the graph, and returns a closure
// that starts the graph later. On an error it returns at once and undoes nothing itself; the owner
// of stoppers has to stop what was added so far.
Result<GraphStart> Assemble(const Context& ctx, const RunV3Params& params,
                            runtime::StopRegister& stoppers, const GraphAssemblyOptions& options) {
  // An option left unset falls back to the process: its variable table here, its environment
  // look-up and the system clock on the next two lines.
  const runtime::Vars& vars = options.vars != nullptr ? *options.vars : runtime::env::ProcessVars();
  Getenv getenv = options.getenv ? options.getenv : Getenv(runtime::env::Lookup);
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  // Both params.Config and params.Logger are dereferenced without a check, so the caller must set
  // them.
  const config::v3::Config& cfg = *params.Config;
  runtime::Logger& log = *params.Logger;
  const std::string& host = runtime::Hostname();

  // Start line and the configuration, credentials masked.
  holders::AgentConfig settings = RunSettings(params, cfg, getenv);
  if (params.BackendEnabled) {
    log.Info(
        "RunConfig started with FQ api endpoint: %q, api key: %q, orgID: %q, tag: %q, host: %q, "
        "agentMode: %q",
        params.APIEndpoint, MaskAPIKey(params.APIKey), settings.OrgID, settings.Tag, host,
        params.AgentMode);
  } else {
    log.Info("RunConfig started with FQ api disabled, tag: %q, host: %q, agentMode: %q",
             settings.Tag, host, params.AgentMode);
  }
  log.Debug("Running with configuration %+v", cfg);

  // The run's holder.
  auto keep = std::make_shared<RunResources>();
  // The lowest possible priority makes this the last stop of the run. It is added while still
  // empty, so an error later in the assembly still releases whatever has been stored in it by
  // then.
  stoppers.Add(keep, runtime::WithPriority(std::numeric_limits<int64_t>::min()));
  auto rt = std::make_shared<holders::AgentRuntime>(std::move(settings));
  keep->runtime = rt;
  rt->WithAdminClient(params.AdminClient);
  // This pointer has an empty owner: it points at the caller's logger but never deletes it. The
  // logger must therefore outlive the run and everything that takes a copy from the holder.
  rt->WithLogger(std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), params.Logger));
  std::shared_ptr<model::EventManager> events = params.EventManager;
  // Without a manager from the caller, the run gets one of its own.
  if (!events) events = std::make_shared<model::event::Manager>(rt->Logger());
  rt->WithEventManager(events);
  // Inside a cluster the run follows the node's pods; the listener watches only while a
  // subscriber (a "K8s" source) needs it.
  const bool in_cluster = getenv("KUBERNETES_SERVICE_HOST").has_value();
  platform::kubernetes::InClusterOptions where = options.in_cluster;
  // A look-up given in options.in_cluster is kept. Otherwise the cluster client reads the same
  // environment that decided in_cluster above.
  if (!where.getenv) where.getenv = getenv;
  std::shared_ptr<model::PodListener> pods =
      NewRunPodListener(in_cluster, std::move(where), events, rt->Logger(), vars, clock);
  stoppers.Add(std::make_shared<ServiceStopper<model::PodListener>>(pods));
  rt->WithPodListener(pods);
  // Without an override, the engine is the process-wide one and not something made for this run.
  rt->SetLeaderEngine(options.leader_engine ? options.leader_engine
                                            : holders::ProcessRuntime::Process().GetLeaderEngine());
  // The holder, the node registry and the flow services all share this one catalogue.
  std::shared_ptr<graph::nodespec::Manager> catalogue = graph::nodespec::NewManager();
  rt->WithNodeSpecManager(catalogue);

  std::optional<graph::processors::ArchiveBufferProcessorDef> archive_def;
  // From here on the holder supplies the pusher, the health manager and the report interval, so
  // the code that reads those has to come after this call.
  if (auto r = InitServices(ctx, params, *rt, stoppers, vars, clock, host, archive_def); !r) {
    return std::unexpected(r.error());
  }
  // The counter is built from the holder's pusher and report interval, which InitServices has just
  // installed.
  if (auto counter = NewRunPodCounter(*rt, params.BackendEnabled, in_cluster, clock)) {
    stoppers.Add(std::make_shared<ServiceStopper<model::PodCounter>>(counter));
    rt->WithPodCounter(std::move(counter));
  }

  if (params.AgentMode == kAgentModeAggregator) {
    if (vars.Get("FQ_AGGREGATOR_LISTEN_PORT").empty()) {
      return Errorf(
          "FQ_AGGREGATOR_LISTEN_PORT must be set when agent is running in 'aggregator' mode");
    }
    if (std::string t = vars.Get("FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL"); !t.empty()) {
      if (auto d = ParseDuration(t); !d) {
        return Errorf("failed to parse FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL: %q, err: %v", t,
                      d.error());
      }
    }
    Duration send_error_interval{};
    // The same text was parsed and checked just above, so the result is dereferenced without
    // another check. An unset variable leaves the interval at zero.
    if (std::string t = vars.Get("FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL"); !t.empty()) {
      send_error_interval = *ParseDuration(t);
    }
    auto security = rpc::ServerSecurityFromVars(vars);
    if (!security) return std::unexpected(security.error());
    if (security->insecure) {
      log.Warn(
          "FQ_AGGREGATOR_INSECURE=1: the aggregator serves processors without authentication");
    }
    // The server shares the startup flag, which is still 1. It can therefore run while the graph
    // is being built, and it begins to take pings when StartRun sets the flag to 0.
    graph::aggregator::ServerView view{.events = rt->GetEventManager(),
                                       .health = rt->GetHealthManager(),
                                       .logger = rt->Logger(),
                                       .startup_running = keep->startup_running,
                                       .clock = &clock,
                                       .host = host};
    auto served = graph::aggregator::RunServer({.ctx = ctx,
                                                .port = vars.Get("FQ_AGGREGATOR_LISTEN_PORT"),
                                                .stoppers = &stoppers,
                                                .view = std::move(view),
                                                .send_error_interval = send_error_interval,
                                                .bearer_token = security->token,
                                                .tls = security->tls});
    if (!served) return std::unexpected(served.error());
    // Kept with the run's resources, so the server is closed in the last stop.
    keep->aggregator_server = *served;
  }

  // The node types of this build.
  auto registry = std::make_shared<graph::NodeRegistry>(catalogue);
  // CreateExecutionFlow is given the registry as a raw pointer, so the run's resources hold the
  // shared one for as long as the graph lives.
  keep->registry = registry;
  auto register_types = options.register_node_types ? options.register_node_types
                                                    : std::function(graph::Register);
  if (auto r = register_types(*registry); !r) {
    return Errorf("failed to register node types, err: %v", r.error());
  }

  // Constructors may keep a reference to it: it lives as long as the run.
  auto flow_rt_ptr = std::make_shared<graph::FlowServices>();
  keep->flow_runtime = flow_rt_ptr;
  graph::FlowServices& flow_rt = *flow_rt_ptr;
  flow_rt.node = graph::node::NodeView{rt->GetHealthManager(), rt->GetTag(), rt->ItemFactory(),
                                       rt->Logger(), &clock};
  flow_rt.services = rt->GraphServices();
  // Set after services has been assigned as a whole; placed before that line, it would be
  // overwritten.
  flow_rt.services.run.clock = &clock;
  flow_rt.diagnostics = rt->GetDiagnosticManager();
  flow_rt.node_specs = catalogue;
  flow_rt.agent_mode = rt->GetAgentMode();
  flow_rt.item_buffer_max_bytes = rt->GetItemBufferMaxByteLimit();
  flow_rt.item_buffer_flush_interval = rt->GetItemBufferFlushInterval();
  // While the backend is off this wraps the holder's do-nothing pusher, so the output nodes need
  // no switch of their own.
  flow_rt.fq_pusher = std::make_shared<GraphBackendPusher>(rt->FQPusher());
  // The incoming statistics follow the run's report interval; enrichment finds pods through the
  // run's pod listener and cloud attributes through the instance-metadata clients, each made on
  // a node's first look-up.
  flow_rt.incoming_stats = std::make_shared<const graph::processors::IncomingStatsView>(
      graph::processors::IncomingStatsView{rt->GetReportIntervalConfigurator()});
  {
    namespace enrichment = graph::processors::enrichment;
    platform::cloud::EC2Settings ec2;
    ec2.session.logger = rt->Logger();
    flow_rt.enrichment = std::make_shared<const enrichment::EnrichmentView>(
        enrichment::EnrichmentView{rt->GetPodListener(), enrichment::EC2ClientFactory(ec2),
                                   enrichment::GCPClientFactory(platform::cloud::GCPSettings())});
  }
  // The aggregating processors reach the aggregator through the run's client (processor mode).
  flow_rt.metric_services = std::make_shared<const graph::processors::reporters::MetricServicesView>(
      graph::processors::reporters::MetricServicesView{.fq_client = nullptr,
                                                       .attribute_provider = nullptr,
                                                       .aggregator_client = rt->AggregatorClientV2()});
  // Built after InitServices because that is where the compactor client and the loader are put
  // into the holder and archive_def is filled. Without the backend, archive_def has no value.
  flow_rt.archive = std::make_shared<const graph::processors::ArchiveServicesView>(
      graph::processors::ArchiveServicesView{rt->GetCompactorClient(),
                                             rt->GetSelfConfigurationLoader(), archive_def});
  // Runs when the shared services are complete but before the configuration is checked or a node
  // is made, so the hook is also called for a configuration that is refused below.
  if (options.on_assembled) options.on_assembled(*rt, flow_rt);

  // Checked ahead of CreateExecutionFlow, so no node is constructed from a configuration that is
  // refused.
  if (auto refused = graph::inputs::RefuseUnverifiedCommands(cfg, params.ConfigFromBackend,
                                                             params.APITLSVerificationDisabled);
      !refused) {
    return Errorf("failed to create execution flow, err: %v", refused.error());
  }
  if (auto missing = UnregisteredTypes(cfg, *registry); !missing.empty()) {
    std::string names;
    // The separator goes in front of every name but the first: "a" and "b" give "a, b".
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    // A catalogued type this agent cannot run would leave the user's data unread or unsent: the
    // run ends naming it rather than running a part of the graph.
    return Errorf("failed to create execution flow, err: node types %s are not part of this agent",
                  names);
  }

  graph::executionflow::FlowInputs in;
  in.name = std::string(kGraphName);
  auto watch_master = std::make_shared<DeferredWatchMaster>();
  in.watch_master = watch_master;
  // Borrowed, not copied: the configuration belongs to params.Config and has to stay in place
  // while the flow is made.
  in.config = &cfg;
  in.registry = registry.get();
  in.backend_enabled = params.BackendEnabled;
  in.async_links = params.AsyncLinks;
  in.always_copy_links = graph::executionflow::AlwaysCopyLinksFromVars(vars);
  in.graph_options.vars = &vars;
  auto made = graph::executionflow::CreateExecutionFlow(ctx, flow_rt, in);
  if (!made) return Errorf("failed to create execution flow, err: %v", made.error());
  std::shared_ptr<graph::Graph> g = std::move(*made);
  keep->graph = g;
  // Added before the graph is started, so a run that is dropped between assembly and start still
  // stops the graph through the register.
  stoppers.Add(g, runtime::WithPriority(kGraphStopPriority));
  // Placed after the flow has been made, so the warnings appear only for a configuration that
  // could be built. It writes log lines and cannot fail the run.
  WarnAboutDeadEnds(cfg, *registry, log);

  // What competes with a run still going on (the cursor file, the files the inputs read) starts
  // here, once the previous run has stopped.
  return GraphStart([=, &stoppers, &log, &clock, &vars]() -> Result<void> {
    // The context, params, options and the shared pointers are copies held by the closure.
    // stoppers, log, clock and vars are references and must still exist when the caller runs it.
    return StartRun(ctx, params, stoppers, options, rt, watch_master, g, log, clock, vars,
                    keep->startup_running);
  });
}

}  // namespace

// Returns the factory that StartRun uses when the options name no other. The vars pointer is
// stored as it is, so the table must outlive both the factory and the watch masters made by it.
WatchMasterFactory SourceDiscovery(std::string pod_log_root, const runtime::Vars* vars) {
  // One for all the runs made with this factory: a reload resumes every continuing file where
  // the stopped run left it.
  auto hand_over = std::make_shared<ingest::file::HandOver>();
  // The hand-over object is captured by shared pointer, so each call of this factory works on the
  // same one. A second call of SourceDiscovery would create a new object, without the positions
  // left in the first.
  return [pod_log_root, vars,
          hand_over](const WatchMasterRequest& req) -> Result<std::shared_ptr<graph::WatchMaster>> {
    const auto& rt = req.runtime;
    ingest::RunHooks hooks;
    hooks.vars = vars;
    hooks.hand_over = hand_over;
    hooks.report_interval = rt->GetReportIntervalConfigurator();
    hooks.leader_engine = rt->GetLeaderEngine();
    // Listeners register the tags their sources' lines yield here.
    hooks.attributes = rt->GetAttributeProvider();
    // Holds the runtime weakly, so the hook does not keep a finished run's holder alive. Once the
    // holder is gone the answer is false.
    hooks.is_agent_stopping = [weak = std::weak_ptr(rt)] {
      auto held = weak.lock();
      return held && held->IsAgentStopping();
    };
    auto services = rt->GraphServices();
    // The hooks are moved away here, so each field has to be set above this line.
    auto ingest_rt = ingest::RuntimeFrom(services.run, std::move(hooks));
    auto inputs_rt = graph::inputs::InputsView::From(
        services, std::make_shared<GraphBackendPusher>(rt->FQPusher()), std::move(ingest_rt));
    inputs_rt.pod_listener = rt->GetPodListener();
    inputs_rt.pod_counter = rt->GetPodCounter();
    inputs_rt.pod_log_root = pod_log_root;
    inputs_rt.vars = vars;
    auto wm = graph::inputs::NewWatchMaster(std::move(inputs_rt), req.stoppers, req.cursors);
    // The watch master is started here because DeferredWatchMaster::Start does nothing. It gets a
    // background context and not the one in the request, so the end of the run's context does not
    // stop it by itself; that takes a call to Stop.
    if (auto started = wm->Start(Background()); !started) return std::unexpected(started.error());
    return std::shared_ptr<graph::WatchMaster>(std::move(wm));
  };
}

// Picks the pod listener for the run. Outside a cluster the other arguments are ignored and a
// do-nothing listener is returned, so callers need no separate case for it.
std::shared_ptr<model::PodListener> NewRunPodListener(bool in_cluster,
                                                      platform::kubernetes::InClusterOptions where,
                                                      std::shared_ptr<model::EventManager> events,
                                                      std::shared_ptr<runtime::Logger> logger,
                                                      const runtime::Vars& vars, Clock& clock) {
  if (!in_cluster) return std::make_shared<model::NoOpPodListener>();
  namespace kube = ingest::discovery::kubernetes;
  kube::PodListenerOptions o;
  o.name = kube::PodListenerName();
  o.events = std::move(events);
  o.logger = std::move(logger);
  // The table and the clock are stored as pointers, so both must outlive the listener.
  o.vars = &vars;
  o.clock = &clock;
  // The Kubernetes client is not made here but whenever the listener calls this function. A
  // failure then goes to the listener as an error instead of failing the assembly of the run.
  o.new_client = [where]() -> Result<std::shared_ptr<const platform::kubernetes::Client>> {
    auto made = platform::kubernetes::NewInClusterClient(where);
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<const platform::kubernetes::Client>(std::move(*made));
  };
  return kube::NewPodListener(std::move(o));
}

// Needs both the backend and a cluster, since the counts of pods go out through the backend
// pusher. With either one missing, a do-nothing counter is returned.
std::shared_ptr<model::PodCounter> NewRunPodCounter(holders::AgentRuntime& rt, bool backend_enabled,
                                                    bool in_cluster, Clock& clock) {
  if (!backend_enabled || !in_cluster) return std::make_shared<model::NoOpPodCounter>();
  graph::outputs::podcounter::PodCountView view;
  // Goes through the copying wrapper, so the items the counter pushes remain its own.
  view.fq_pusher = std::make_shared<GraphBackendPusher>(rt.FQPusher());
  view.config_id = rt.GetConfigID();
  view.tag = rt.GetTag();
  view.item_factory = rt.ItemFactory();
  view.clock = &clock;
  auto strategy = graph::outputs::podcounter::New(std::move(view));
  return ingest::discovery::kubernetes::NewPodCounter(
      {.tag = rt.GetTag(),
       .config_id = rt.GetConfigID(),
       .strategy = std::move(strategy),
       .intervals = rt.GetReportIntervalConfigurator(),
       .logger = rt.Logger(),
       .clock = &clock});
}

// The options move into the closure once and are used again for every build. When
// options.watch_master is set, that same factory, with any state it holds, therefore serves the
// runs before and after a reload.
GraphBuild NewGraphBuild(GraphAssemblyOptions options) {
  return [options = std::move(options)](const Context& ctx, const RunV3Params& params,
                                        runtime::StopRegister& stoppers) -> Result<GraphStart> {
    return Assemble(ctx, params, stoppers, options);
  };
}

// The environment wins over the configuration. With FQ_ORG_ID set to "x" and a configured "y" the
// result is "x"; an empty variable counts as unset and gives "y".
std::string GetOrgID(const config::v3::Config& config,
                     const std::function<std::optional<std::string>(const char*)>& getenv) {
  // An empty getenv function means the process environment, so callers without a look-up of their
  // own can pass none.
  auto v = getenv ? getenv("FQ_ORG_ID") : runtime::env::Lookup("FQ_ORG_ID");
  if (v && !v->empty()) return *v;
  // May be empty: nothing here requires an organisation to be set.
  return config.OrgID;
}

}  // namespace fq::agent
