// The graph assembly of one run and the shared services it installs in the run's holder.
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "fq/agent/graph_run/backend.h"
#include "fq/agent/graph_run/run.h"
#include "fq/agent/services/compaction_client.h"
#include "fq/agent/services/heartbeat.h"
#include "fq/agent/services/organisation.h"
#include "fq/agent/services/pods.h"
#include "fq/agent/services/stop_order.h"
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
#include "fq/model/masking.h"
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
  void Set(std::shared_ptr<graph::WatchMaster> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  Result<void> Add(const Context& ctx, graph::InputNode& node, model::SourceDef source) override {
    auto t = Target();
    if (!t) return Errorf("input node %s cannot be fed: its run has not started", node.Name());
    return t->Add(ctx, node, std::move(source));
  }
  std::string Name() const override {
    auto t = Target();
    return t ? t->Name() : std::string("DeferredWatchMaster");
  }
  Result<void> Remove(const Context& ctx, graph::InputNode& node,
                      model::SourceDef source) override {
    auto t = Target();
    return t ? t->Remove(ctx, node, std::move(source)) : Result<void>(Ok());
  }
  // The target is started where it is made, when the run starts.
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context& ctx) override {
    auto t = Target();
    return t ? t->Stop(ctx) : Result<void>(Ok());
  }
  fq::Health Health() override {
    auto t = Target();
    return t ? t->Health() : LifecycleHealth("watch_master", false);
  }

 private:
  std::shared_ptr<graph::WatchMaster> Target() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<graph::WatchMaster> target_;
};

// The backend pusher as graph output nodes see it; each pushed item is copied, since the run's
// pusher keeps what it is given.
class GraphBackendPusher final : public graph::StoppableItemPusher {
 public:
  explicit GraphBackendPusher(std::shared_ptr<output::BackendPusher> pusher)
      : pusher_(std::move(pusher)) {}
  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) override {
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
  std::shared_ptr<Component> c_;
};

// The manager stops within the register's wait for it.
class DiagnosticsStopper final : public runtime::BlockingStopper {
 public:
  DiagnosticsStopper(std::shared_ptr<graph::diagnostic::Manager> m,
                     std::shared_ptr<runtime::Logger> logger)
      : m_(std::move(m)), logger_(std::move(logger)) {}
  std::string Name() const override { return m_->Name(); }
  void Stop(runtime::StopCompletion done) override {
    if (auto stopped = m_->Stop(done.deadline()); !stopped) {
      logger_->Error("Failed to stop %s, err: %v", m_->Name(), stopped.error());
    }
    done.Done();
  }

 private:
  std::shared_ptr<graph::diagnostic::Manager> m_;
  std::shared_ptr<runtime::Logger> logger_;
};

using runtime::ServiceStopper;

// Keeps what the run's graph was made from (registry, catalogue, holder) until the very last
// stop, after the graph and every client.
class RunResources final : public runtime::Stopper {
 public:
  std::string Name() const override { return "RunConfigV3-Resources"; }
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
  std::shared_ptr<std::atomic<int32_t>> startup_running = std::make_shared<std::atomic<int32_t>>(1);
  std::shared_ptr<graph::aggregator::RunningServer> aggregator_server;
};

// Puts the startup flag back to 1 when the run ends (the first stopper to run).
class StartupFlagStopper final : public runtime::Stopper {
 public:
  explicit StartupFlagStopper(std::shared_ptr<std::atomic<int32_t>> flag)
      : flag_(std::move(flag)) {}
  std::string Name() const override { return "RunConfigV3-StartupFlag"; }
  Result<void> Stop(const Context&) override {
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
  StackTracePrinter(std::shared_ptr<runtime::Logger> logger, Clock& clock, Duration interval)
      : logger_(std::move(logger)), clock_(clock), interval_(interval) {}
  ~StackTracePrinter() override { (void)Stop(Background()); }
  std::string Name() const override { return "StackTracePrinter"; }
  Result<void> Start(const Context& ctx) {
    auto ticker = clock_.NewTicker(interval_);
    if (!ticker) return ticker.error();
    task_ = StartNamedTask(
        "StackTracePrinter", [this, ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
          while (true) {
            std::optional<WallTime> tick;
            std::optional<bool> stop;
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
    if (task_.joinable()) task_.Join();
    return Ok();
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  Duration interval_;
  Channel<bool> stop_{1};
  Task task_;
};

std::string FirstNonEmpty(const Getenv& getenv, const char* name, std::string fallback) {
  if (auto v = getenv(name); v && !v->empty()) return *v;
  return fallback;
}

// Who the run is, as the runner names it: the backend's endpoint and the run's key, the agent
// mode and whether the run only tests its configuration.
struct RunIdentity {
  std::string api_endpoint;
  std::string api_key;
  std::string agent_mode;
  bool running_config_test = false;
};

// The run's settings from the configuration and the environment.
holders::AgentConfig RunSettings(const RunIdentity& who, const config::v3::Config& cfg,
                                 const Getenv& getenv) {
  const config::v3::FQSetting& s = cfg.FQSettings;
  holders::AgentConfig c;
  c.APIEndpoint = who.api_endpoint;
  c.ConfigID = who.api_key;
  c.OrgID = GetOrgID(cfg, getenv);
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
  c.TotalSeekCapacity = 5242880.0;
  c.MaxSeekSize = 4194304.0;
  c.FileTailerBufferSize = 1000;
  c.AgentMode = who.agent_mode;
  c.RunningConfigTest = who.running_config_test;
  c.ConfigLastUpdated =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.LastUpdated.time_since_epoch()).count();
  c.ItemSchema = s.GetItemSchema().empty() ? std::string(item::kSchemaFQ) : s.GetItemSchema();
  return c;
}

// What the run's services are switched by: the backend, onboarding, the diagnostics' report
// interval (zero: the manager's own) and the attribute columns the configuration drops from
// pushed metrics.
struct ServiceSwitches {
  bool backend = false;
  bool disable_onboarding = false;
  Duration onboarding_period{0};
  Duration diagnostic_report_interval{0};
  std::vector<model::DroppedColumn> dropped_columns;
};

// What every service step of a run reads: the run's context and holder, the stop register its
// services join, the environment and the switches.
struct ServiceStep {
  const Context& ctx;
  holders::AgentRuntime& rt;
  runtime::StopRegister& stoppers;
  const runtime::Vars& vars;
  Clock& clock;
  const std::string& host;
  const ServiceSwitches& switches;

  bool backend() const { return switches.backend; }
  runtime::Logger& log() const { return *rt.Logger(); }
};

// Onboarding: only a standalone agent of an organisation that activated its first agent a
// moment ago onboards, without rate limits.
void InitOnboardingState(const ServiceStep& s) {
  if (!s.backend() || s.switches.disable_onboarding) return;
  if (!CheckOnboarding(s.ctx, s.log(), *s.rt.FQClient(), s.rt.GetAgentMode(), s.vars, s.clock)) {
    return;
  }
  s.rt.WithRateLimiter(std::make_shared<workflow::store::StaticRateLimitProvider>());
  s.rt.WithOnboardingState(true, OnboardingSourceWait(s.vars), s.switches.onboarding_period);
  s.log().Info(
      "Agent is in onboarding state. Agent will run in onboarding state until next config "
      "reload");
}

// Self configuration: loaded and followed only with the backend; without it the holder's
// do-nothing loader stands and the report interval is the fixed recording interval.
void InitSelfConfiguration(const ServiceStep& s) {
  auto& rt = s.rt;
  auto logger = rt.Logger();
  if (!s.backend()) {
    logger->Debug("Self configuration: %+v", "<nil>");
    rt.WithMetricReportIntervalConfigurator(std::make_shared<model::NoOpReportIntervalConfigurator>(
        model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar)));
    return;
  }
  auto loader = std::make_shared<backend::selfconfig::SelfConfigurationLoader>(
      rt.GetEventManager(), rt.FQClient(), *logger,
      backend::selfconfig::CheckInterval(s.vars, *logger),
      // The holder outlives every stopper of the run.
      [&rt]() -> std::shared_ptr<model::ICompactorClient> { return rt.GetCompactorClient(); },
      &s.clock);
  loader->Start(true);
  s.stoppers.Add(
      std::make_shared<ServiceStopper<backend::selfconfig::SelfConfigurationLoader>>(loader));
  rt.WithSelfConfigurationLoader(loader);
  auto self = loader->Get();
  logger->Debug("Self configuration: %+v", self);
  auto intervals =
      metrics::NewDefaultReportIntervalConfigurator(*rt.GetEventManager(), *logger, self);
  if (auto started = intervals->Start(s.ctx); !started) {
    logger->Error("%v", started.error());
  }
  s.stoppers.Add(
      std::make_shared<ServiceStopper<metrics::DefaultReportIntervalConfigurator>>(intervals));
  rt.WithMetricReportIntervalConfigurator(intervals);
}

// The words that score a cluster pattern's sentiment; a failed look-up leaves them empty.
void InitSentimentWords(const ServiceStep& s) {
  auto words = s.rt.FQClient()->GetSentimentWords(s.ctx);
  if (words.error) {
    s.log().Error(
        "Failed to load sentiment words from backend. Cluster pattern's will have sentiment "
        "score 0, err: %v",
        *words.error);
  }
  s.log().Debug("Loaded sentiment words: %v", words.words);
  s.rt.WithSentimentWords(words.words.NegativeWords, words.words.PositiveWords);
}

// The health manager, forwarding nothing.
Result<void> InitHealthManager(const ServiceStep& s) {
  auto& rt = s.rt;
  stats::health::ManagerSettings hs{.IsOnboarding = rt.GetOnboardingState(),
                                    .OrgID = rt.GetOrgID(),
                                    .ConfigID = rt.GetConfigID(),
                                    .Tag = rt.GetTag(),
                                    .Host = s.host,
                                    .SelfConfiguration = nullptr};
  auto health = stats::health::NewManager(rt, model::NoOpHealthForwarder(), std::move(hs),
                                          {stats::health::WithClock(s.clock)});
  if (!health) return Errorf("failed to initialize health manager, err: %v", health.error());
  if (auto started = (*health)->Start(s.ctx); !started) return started;
  s.stoppers.AddBlocking(*health);
  (*health)->RegisterTemporarily("safe_env_vars", std::make_shared<model::EnvVariableReporter>());
  rt.WithHealthManager(*health);
  return Ok();
}

// FQ_AGGREGATOR_RETRY_INTERVAL, 90 seconds when unset.
Result<Duration> AggregatorRetryInterval(const runtime::Vars& vars) {
  std::string t = vars.Get("FQ_AGGREGATOR_RETRY_INTERVAL");
  if (t.empty()) return Duration(std::chrono::seconds(90));
  auto d = ParseDuration(t);
  if (!d) return Errorf("failed to parse FQ_AGGREGATOR_RETRY_INTERVAL: %q, err: %v", t, d.error());
  return *d;
}

// The aggregator client: only a processor talks to an aggregator.
Result<void> InitAggregatorClient(const ServiceStep& s) {
  auto& rt = s.rt;
  if (rt.GetAgentMode() != model::kAgentModeProcessor) return Ok();
  if (s.vars.Get("FQ_AGGREGATOR_DESTINATION").empty()) {
    return Errorf(
        "environment variable FQ_AGGREGATOR_DESTINATION must be set when agent is running in "
        "'processor' mode");
  }
  auto retry_interval = AggregatorRetryInterval(s.vars);
  if (!retry_interval) return std::unexpected(retry_interval.error());
  auto security = rpc::ClientSecurityFromVars(s.vars);
  if (!security) return std::unexpected(security.error());
  const std::string destination = s.vars.Get("FQ_AGGREGATOR_DESTINATION");
  auto logger = rt.Logger();
  // Pings go through the retrying client; every other call through the plain one, whose
  // failures the aggregating processors handle themselves.
  auto retrying =
      net::Client::NewClient({"aggregator-cli"}, net::CustomTLSClientNoTimeout(security->tls),
                             {net::WithRetry(*retry_interval, std::chrono::seconds(5),
                                             std::chrono::milliseconds(50), net::DefaultRetryIf),
                              net::WithLogger(*logger)});
  auto plain = net::Client::NewClient(
      {"no-retry-aggregator-cli"}, net::CustomTLSClient(security->tls, std::chrono::seconds(5)),
      {metrics::WithStat(rt.GetHealthManager(), rt), net::WithLogger(*logger)});
  s.stoppers.Add(std::make_shared<NamedClientStopper>(retrying));
  s.stoppers.Add(std::make_shared<NamedClientStopper>(plain));
  rpc::ClientOptions co{.bearer_token = security->token};
  auto client = graph::aggregator::NewClient(
      logger, rpc::v2::NewAggregatorProtobufClient(destination, rpc::WrapClient(retrying), co),
      rpc::v2::NewAggregatorProtobufClient(destination, rpc::WrapClient(plain), co), s.clock);
  if (auto started = client->Start(s.ctx); !started) return started;
  s.stoppers.Add(client, runtime::WithPriority(-1));
  rt.WithAggregatorClientV2(client);
  return Ok();
}

// The throttle status of the organisation, with the backend.
Result<void> InitThrottleManager(const ServiceStep& s) {
  if (!s.backend()) return Ok();
  auto throttle = std::make_shared<backend::throttle::Manager>(
      s.ctx,
      backend::throttle::ThrottleView{.admin = s.rt.FQClient(),
                                      .health = s.rt.GetHealthManager(),
                                      .logger = s.rt.Logger().get(),
                                      .clock = &s.clock},
      "AgentRunner");
  if (auto started = throttle->Start(s.ctx); !started) {
    return Errorf("failed to start throttle manager, err: %v", started.error());
  }
  s.stoppers.Add(std::make_shared<ServiceStopper<backend::throttle::Manager>>(throttle));
  s.rt.WithThrottleManager(throttle);
  return Ok();
}

// The organisation's data preferences, with the backend.
Result<void> InitDataPreferences(const ServiceStep& s) {
  if (!s.backend()) return Ok();
  auto prefs = s.rt.FQClient()->GetDataPreferences(s.ctx);
  if (!prefs) return Errorf("failed to get data preferences of the org, err: %v", prefs.error());
  s.log().Debug("Data preferences: %v", *prefs);
  s.rt.WithDataPreferences(prefs->Toggles, prefs->ClusterReportFrequency);
  return Ok();
}

// The attribute columns dropped from pushed metrics: the graph settings', else the
// organisation's, which follow the self-configuration.
std::shared_ptr<backend::columnfilter::DefaultConfigurator> StartColumnFilter(
    const ServiceStep& s) {
  std::shared_ptr<model::AgentLogIngestResourcePayload> self_conf;
  if (auto loader = s.rt.GetSelfConfigurationLoader()) self_conf = loader->Get();
  auto column_filter = backend::columnfilter::NewDefaultConfigurator(
      s.rt.GetEventManager(), s.rt.Logger(), s.switches.dropped_columns, self_conf.get());
  if (auto started = column_filter->Start(s.ctx); !started) {
    s.log().Error("%v", started.error());
  }
  s.stoppers.Add(
      std::make_shared<ServiceStopper<backend::columnfilter::DefaultConfigurator>>(column_filter));
  return column_filter;
}

// The backend pusher the graph's backend outputs share, and the buffer in front of the
// backend's archive output from the assigned archive store; none without the backend.
Result<std::optional<graph::processors::ArchiveBufferProcessorDef>> InitBackendPusher(
    const ServiceStep& s) {
  if (!s.backend()) return std::nullopt;
  auto pusher = NewRunBackendPusher(s.ctx, s.rt, s.vars, s.clock, s.host, StartColumnFilter(s));
  if (!pusher) return std::unexpected(pusher.error());
  if (auto started = (*pusher)->Start(s.ctx); !started) return std::unexpected(started.error());
  s.stoppers.Add(std::make_shared<ServiceStopper<RunBackendPusher>>(*pusher));
  s.rt.WithFqPusher(*pusher);
  return InitArchiverBuffer(s.ctx, s.rt, pusher->get(), true);
}

// The pod counter, inside a cluster and with the backend.
void InitPodCounter(const ServiceStep& s, bool in_cluster) {
  if (auto counter = NewRunPodCounter(s.rt, s.backend(), in_cluster, s.clock)) {
    s.stoppers.Add(std::make_shared<ServiceStopper<model::PodCounter>>(counter));
    s.rt.WithPodCounter(std::move(counter));
  }
}

// The diagnostics of the graph's nodes.
Result<void> InitDiagnosticManager(const ServiceStep& s) {
  auto& rt = s.rt;
  graph::diagnostic::DiagnosticsView view{.org_id = rt.GetOrgID(),
                                          .config_id = rt.GetConfigID(),
                                          .tag = rt.GetTag(),
                                          .event_manager = rt.GetEventManager(),
                                          .item_factory = rt.ItemFactory(),
                                          .logger = rt.Logger(),
                                          .clock = &s.clock};
  auto diagnostics = graph::diagnostic::NewManager(
      view, s.host, nullptr, {.report_interval = s.switches.diagnostic_report_interval});
  if (!diagnostics) {
    return Errorf("failed to create diagnostic manager, err: %v", diagnostics.error());
  }
  // A manager that cannot start is logged; the graph then runs without node diagnostics.
  if (auto started = (*diagnostics)->Start(s.ctx); !started) {
    rt.Logger()->Error("%v", started.error());
  }
  s.stoppers.AddBlocking(std::make_shared<DiagnosticsStopper>(*diagnostics, rt.Logger()));
  rt.WithDiagnosticManager(*diagnostics);
  return Ok();
}

// The compaction client, whatever the backend switch.
Result<void> InitCompactorClient(const ServiceStep& s) {
  std::string endpoint = s.vars.Get("FQ_COMPACT_SERVICE_ENDPOINT");
  if (endpoint.empty()) return Ok();
  auto& rt = s.rt;
  // Milliseconds, as the workflow generation sends, so a reload between the two generations
  // never pins the compactor to older settings.
  auto client = NewRunCompactClient({.endpoint = endpoint,
                                     .org_id = rt.GetOrgID(),
                                     .config_id = rt.GetConfigID(),
                                     .tag = rt.GetTag(),
                                     .host = s.host,
                                     .config_version = rt.GetConfigLastUpdated() * 1000,
                                     .events = rt.GetEventManager(),
                                     .health = rt.GetHealthManager(),
                                     .logger = rt.Logger(),
                                     .vars = &s.vars,
                                     .clock = &s.clock});
  if (!client) return std::unexpected(client.error());
  rt.WithCompactorClient(*client);
  if (auto started = (*client)->Start(s.ctx); !started) return std::unexpected(started.error());
  s.stoppers.Add(CompactClientStopper(*client), runtime::WithPriority(-100));
  // The backend archive destination follows the current self configuration; without the
  // backend none is loaded and the destination is withdrawn.
  if (s.backend()) {
    rt.GetSelfConfigurationLoader()->UpdateFQArchiveCompaction();
  } else {
    (*client)->UnregisterFQDestination(kFQArchiveCompactDestination);
  }
  return Ok();
}

// The agent's own logs, when the organisation takes them: last, so that they go through the
// compaction client when the run has one.
Result<void> InitSelfLogUploader(const ServiceStep& s) {
  auto& rt = s.rt;
  if (!s.backend() || !IngestsDataSet(rt.GetDataPreferences(), model::dataset::kAgentSelfLog)) {
    return Ok();
  }
  backend::selflog::UploaderView view;
  view.admin = rt.FQClient();
  view.events = rt.GetEventManager();
  view.health = rt.GetHealthManager();
  view.logger = rt.Logger();
  view.loader = rt.GetSelfConfigurationLoader();
  view.tag = rt.GetTag();
  view.org_id = rt.GetOrgID();
  view.host = s.host;
  view.vars = &s.vars;
  view.clock = &s.clock;
  auto uploader = std::make_shared<backend::selflog::SelfLogUploaderComponent>(
      std::move(view), rt.GetCompactorClient());
  if (auto started = uploader->Start(s.ctx); !started) return started;
  s.stoppers.Add(
      std::make_shared<ServiceStopper<backend::selflog::SelfLogUploaderComponent>>(uploader),
      runtime::WithPriority(0));
  return Ok();
}

// The shared services of a run, in the order they depend on each other, and the archive
// buffer's definition (none without the backend). While the backend is disabled every backend
// slot keeps its do-nothing form.
Result<std::optional<graph::processors::ArchiveBufferProcessorDef>> InitServices(
    const ServiceStep& s, bool in_cluster) {
  InitOnboardingState(s);
  InitSelfConfiguration(s);
  InitSentimentWords(s);
  if (auto r = InitHealthManager(s); !r) return std::unexpected(r.error());
  if (auto r = InitAggregatorClient(s); !r) return std::unexpected(r.error());
  if (auto r = InitThrottleManager(s); !r) return std::unexpected(r.error());
  if (auto r = InitDataPreferences(s); !r) return std::unexpected(r.error());
  auto archive_def = InitBackendPusher(s);
  if (!archive_def) return archive_def;
  InitPodCounter(s, in_cluster);
  if (auto r = InitDiagnosticManager(s); !r) return std::unexpected(r.error());
  if (auto r = InitCompactorClient(s); !r) return std::unexpected(r.error());
  if (auto r = InitSelfLogUploader(s); !r) return std::unexpected(r.error());
  return archive_def;
}

// The configured node types, and those the flow puts beside them (the statistics node behind an
// input, the buffer before a destination), that no module registered.
std::vector<std::string> UnregisteredTypes(const config::v3::Config& cfg,
                                           const graph::NodeRegistry& registry) {
  std::set<std::string> missing;
  bool inputs = false;
  bool destinations = false;
  for (const auto& node : cfg.Nodes) {
    auto reg = registry.Find(node.Type);
    if (!reg) {
      missing.insert(node.Type);
      continue;
    }
    graph::Kind kind = (*reg)->kind;
    inputs = inputs || kind == graph::Kind::kInput || (*reg)->counts_incoming;
    destinations =
        destinations || kind == graph::Kind::kDestination || kind == graph::Kind::kBackendOutput;
  }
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
  for (const auto& l : cfg.Links) next[l.From].push_back(l.To);
  std::map<std::string, graph::Kind> kinds;
  for (const auto& n : cfg.Nodes) {
    if (auto reg = registry.Find(n.Type)) kinds.emplace(n.Name, (*reg)->kind);
  }
  auto is_output = [&](const std::string& name) {
    auto k = kinds.find(name);
    return k != kinds.end() &&
           (k->second == graph::Kind::kDestination || k->second == graph::Kind::kBackendOutput ||
            k->second == graph::Kind::kNotifier);
  };
  for (const auto& n : cfg.Nodes) {
    auto kind = kinds.find(n.Name);
    if (kind == kinds.end() || kind->second != graph::Kind::kInput) continue;
    std::set<std::string> seen{n.Name};
    std::vector<std::string> todo{n.Name};
    bool reaches = false;
    while (!todo.empty() && !reaches) {
      std::string at = std::move(todo.back());
      todo.pop_back();
      for (const auto& to : next[at]) {
        if (is_output(to)) reaches = true;
        if (seen.insert(to).second) todo.push_back(to);
      }
    }
    if (!reaches) {
      log.Warn("Input node %s has no path to an output node: what it reads goes nowhere", n.Name);
    }
  }
}

// What the steps of one assembly read: the run's context, where it logs and registers what it
// starts, the environment, and what the assembly keeps until the run's last stop.
struct AssemblyStep {
  const Context& ctx;
  runtime::Logger& log;
  runtime::StopRegister& stoppers;
  const runtime::Vars& vars;
  const Getenv& getenv;
  Clock& clock;
  const std::string& host;
  RunResources& keep;
};

// The start line and the configuration, credentials masked.
void LogRunStart(const AssemblyStep& a, const config::v3::Config& cfg,
                 const holders::AgentConfig& settings, bool backend_enabled) {
  if (backend_enabled) {
    a.log.Info(
        "RunConfig started with FQ api endpoint: %q, api key: %q, orgID: %q, tag: %q, host: %q, "
        "agentMode: %q",
        settings.APIEndpoint, model::MaskAPIKey(settings.ConfigID), settings.OrgID, settings.Tag,
        a.host, settings.AgentMode);
  } else {
    a.log.Info("RunConfig started with FQ api disabled, tag: %q, host: %q, agentMode: %q",
               settings.Tag, a.host, settings.AgentMode);
  }
  a.log.Debug("Running with configuration %+v", cfg);
}

// The run's holder with its backend client, logger and event manager (a new bus when `events`
// is absent).
std::shared_ptr<holders::AgentRuntime> NewRunHolder(const AssemblyStep& a,
                                                    holders::AgentConfig settings,
                                                    std::shared_ptr<model::AdminClient> admin,
                                                    std::shared_ptr<model::EventManager> events) {
  auto rt = std::make_shared<holders::AgentRuntime>(std::move(settings));
  a.keep.runtime = rt;
  rt->WithAdminClient(std::move(admin));
  rt->WithLogger(std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), &a.log));
  if (!events) events = std::make_shared<model::event::Manager>(rt->Logger());
  rt->WithEventManager(events);
  return rt;
}

// Inside a cluster the run follows the node's pods; the listener watches only while a
// subscriber (a "K8s" source) needs it. Whether the run is inside a cluster comes back.
// `leader_engine` is the process holder's when absent.
bool InstallPodListener(const AssemblyStep& a, holders::AgentRuntime& rt,
                        platform::kubernetes::InClusterOptions where,
                        std::shared_ptr<platform::kubernetes::K8sLeaderEngine> leader_engine) {
  const bool in_cluster = a.getenv("KUBERNETES_SERVICE_HOST").has_value();
  if (!where.getenv) where.getenv = a.getenv;
  std::shared_ptr<model::PodListener> pods = NewRunPodListener(
      in_cluster, std::move(where), rt.GetEventManager(), rt.Logger(), a.vars, a.clock);
  a.stoppers.Add(std::make_shared<ServiceStopper<model::PodListener>>(pods));
  rt.WithPodListener(pods);
  rt.SetLeaderEngine(leader_engine ? std::move(leader_engine)
                                   : holders::ProcessRuntime::Process().GetLeaderEngine());
  return in_cluster;
}

// FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL: zero when unset.
Result<Duration> SendErrorInterval(const runtime::Vars& vars) {
  std::string t = vars.Get("FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL");
  if (t.empty()) return Duration{};
  auto d = ParseDuration(t);
  if (!d) {
    return Errorf("failed to parse FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL: %q, err: %v", t,
                  d.error());
  }
  return *d;
}

// The aggregator's server, in aggregator mode; it refuses pings while the startup flag is 1.
Result<void> ServeAggregator(const AssemblyStep& a, holders::AgentRuntime& rt) {
  if (rt.GetAgentMode() != model::kAgentModeAggregator) return Ok();
  if (a.vars.Get("FQ_AGGREGATOR_LISTEN_PORT").empty()) {
    return Errorf(
        "FQ_AGGREGATOR_LISTEN_PORT must be set when agent is running in 'aggregator' mode");
  }
  auto send_error_interval = SendErrorInterval(a.vars);
  if (!send_error_interval) return std::unexpected(send_error_interval.error());
  auto security = rpc::ServerSecurityFromVars(a.vars);
  if (!security) return std::unexpected(security.error());
  if (security->insecure) {
    a.log.Warn("FQ_AGGREGATOR_INSECURE=1: the aggregator serves processors without authentication");
  }
  graph::aggregator::ServerView view{.events = rt.GetEventManager(),
                                     .health = rt.GetHealthManager(),
                                     .logger = rt.Logger(),
                                     .startup_running = a.keep.startup_running,
                                     .clock = &a.clock,
                                     .host = a.host};
  auto served = graph::aggregator::RunServer({.ctx = a.ctx,
                                              .port = a.vars.Get("FQ_AGGREGATOR_LISTEN_PORT"),
                                              .stoppers = &a.stoppers,
                                              .view = std::move(view),
                                              .send_error_interval = *send_error_interval,
                                              .bearer_token = security->token,
                                              .tls = security->tls});
  if (!served) return std::unexpected(served.error());
  a.keep.aggregator_server = *served;
  return Ok();
}

// The node types of this build: those `register_node_types` registers, graph::Register's when
// it is empty.
Result<std::shared_ptr<graph::NodeRegistry>> RegisterNodeTypes(
    const AssemblyStep& a, std::shared_ptr<graph::nodespec::Manager> catalogue,
    const std::function<Result<void>(graph::NodeRegistry&)>& register_node_types) {
  auto registry = std::make_shared<graph::NodeRegistry>(std::move(catalogue));
  a.keep.registry = registry;
  auto register_types = register_node_types ? register_node_types : std::function(graph::Register);
  if (auto r = register_types(*registry); !r) {
    return Errorf("failed to register node types, err: %v", r.error());
  }
  return registry;
}

// What the graph's nodes take of the run. Constructors may keep a reference to it: it lives as
// long as the run.
graph::FlowServices& NewFlowServices(
    const AssemblyStep& a, holders::AgentRuntime& rt,
    std::shared_ptr<graph::nodespec::Manager> catalogue,
    std::optional<graph::processors::ArchiveBufferProcessorDef> archive_def) {
  namespace processors = graph::processors;
  a.keep.flow_runtime = std::make_shared<graph::FlowServices>();
  graph::FlowServices& flow = *a.keep.flow_runtime;
  flow.node = graph::node::NodeView{.health_manager = rt.GetHealthManager(),
                                    .tag = rt.GetTag(),
                                    .item_factory = rt.ItemFactory(),
                                    .logger = rt.Logger(),
                                    .clock = &a.clock};
  flow.services = rt.GraphServices();
  flow.services.run.clock = &a.clock;
  flow.diagnostics = rt.GetDiagnosticManager();
  flow.node_specs = std::move(catalogue);
  flow.agent_mode = rt.GetAgentMode();
  flow.item_buffer_max_bytes = rt.GetItemBufferMaxByteLimit();
  flow.item_buffer_flush_interval = rt.GetItemBufferFlushInterval();
  flow.fq_pusher = std::make_shared<GraphBackendPusher>(rt.FQPusher());
  // The incoming statistics follow the run's report interval; enrichment finds pods through the
  // run's pod listener and cloud attributes through the instance-metadata clients, each made on
  // a node's first look-up.
  flow.incoming_stats = std::make_shared<const processors::IncomingStatsView>(
      processors::IncomingStatsView{.report_interval = rt.GetReportIntervalConfigurator()});
  platform::cloud::EC2Settings ec2;
  ec2.session.logger = rt.Logger();
  namespace enrichment = processors::enrichment;
  flow.enrichment = std::make_shared<const enrichment::EnrichmentView>(enrichment::EnrichmentView{
      .pod_listener = rt.GetPodListener(),
      .ec2_client = enrichment::EC2ClientFactory(ec2),
      .gcp_client = enrichment::GCPClientFactory(platform::cloud::GCPSettings())});
  // The aggregating processors reach the aggregator through the run's client (processor mode).
  flow.metric_services = std::make_shared<const processors::reporters::MetricServicesView>(
      processors::reporters::MetricServicesView{.fq_client = nullptr,
                                                .attribute_provider = nullptr,
                                                .aggregator_client = rt.AggregatorClientV2()});
  flow.archive = std::make_shared<const processors::ArchiveServicesView>(
      processors::ArchiveServicesView{.compactor = rt.GetCompactorClient(),
                                      .self_configuration = rt.GetSelfConfigurationLoader(),
                                      .backend_def = std::move(archive_def)});
  return flow;
}

// Where the configuration came from, and whether the backend's certificate is verified: a
// configuration from an unverified backend may not run commands.
struct ConfigOrigin {
  bool from_backend = false;
  bool api_tls_verification_disabled = false;
};

// What the graph must not be built from: unverified commands, and node types this agent cannot
// run, which would leave the user's data unread or unsent.
Result<void> CheckBuildable(const config::v3::Config& cfg, const graph::NodeRegistry& registry,
                            ConfigOrigin origin) {
  if (auto refused = graph::inputs::RefuseUnverifiedCommands(cfg, origin.from_backend,
                                                             origin.api_tls_verification_disabled);
      !refused) {
    return Errorf("failed to create execution flow, err: %v", refused.error());
  }
  if (auto missing = UnregisteredTypes(cfg, registry); !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return Errorf("failed to create execution flow, err: node types %s are not part of this agent",
                  names);
  }
  return Ok();
}

// How the graph is linked: with the backend's outputs or without, and with asynchronous links
// or direct calls only.
struct GraphLinks {
  bool backend_enabled = false;
  bool async_links = false;
};

// The graph, registered to stop after the run's other components; its inputs are fed through a
// watch master the run's start makes.
Result<std::shared_ptr<graph::Graph>> BuildGraph(const AssemblyStep& a,
                                                 const config::v3::Config& cfg,
                                                 graph::FlowServices& flow,
                                                 const graph::NodeRegistry& registry,
                                                 std::shared_ptr<DeferredWatchMaster> watch_master,
                                                 GraphLinks links) {
  graph::executionflow::FlowInputs in;
  in.name = std::string(kGraphName);
  in.watch_master = std::move(watch_master);
  in.config = &cfg;
  in.registry = &registry;
  in.backend_enabled = links.backend_enabled;
  in.async_links = links.async_links;
  in.always_copy_links = graph::executionflow::AlwaysCopyLinksFromVars(a.vars);
  in.graph_options.vars = &a.vars;
  auto made = graph::executionflow::CreateExecutionFlow(a.ctx, flow, in);
  if (!made) return Errorf("failed to create execution flow, err: %v", made.error());
  std::shared_ptr<graph::Graph> g = std::move(*made);
  a.keep.graph = g;
  a.stoppers.Add(g, runtime::WithPriority(kGraphStopPriority));
  WarnAboutDeadEnds(cfg, registry, a.log);
  return g;
}

// What every step of the run's start reads: the run's context, stop register, environment,
// clock and holder. It outlives the assembly's own stack.
struct StartEnv {
  Context ctx;
  runtime::StopRegister& stoppers;
  const runtime::Vars& vars;
  Clock& clock;
  std::shared_ptr<holders::AgentRuntime> rt;

  runtime::Logger& log() const { return *rt->Logger(); }
};

// What the run's start is given by the assembly: the configuration, the reason the agent starts,
// the watch master's factory, and the graph with what feeds it and the startup flag.
struct StartPlan {
  std::shared_ptr<const config::v3::Config> config;
  std::string start_reason;
  WatchMasterFactory make_watch_master;
  std::shared_ptr<DeferredWatchMaster> watch_master;
  std::shared_ptr<graph::Graph> graph;
  std::shared_ptr<std::atomic<int32_t>> startup_running;
};

// The heartbeat, started with the reason the agent starts.
Result<void> StartHeartbeat(const StartEnv& r, const std::string& start_reason) {
  GraphBeatRuntime beat_rt = GraphBeatRuntime::From(*r.rt);
  beat_rt.clock = &r.clock;
  auto strategy = NewGraphBeaterStrategy(std::move(beat_rt));
  if (!strategy) return Errorf("failed to create usage beater strategy, err: %v", strategy.error());
  auto beater = std::make_shared<Beater>(*strategy, r.rt->Logger(), r.clock);
  if (auto started = beater->Start(start_reason); !started) return started;
  r.stoppers.Add(beater);
  r.rt->GetHealthManager()->Register(kBeaterName, std::make_shared<ComponentReporter>(beater));
  return Ok();
}

// The cursor store, when the settings ask for one. Running on without it would re-read or skip
// files at the next start, and a store another agent holds would mix two agents' positions:
// the start fails instead.
Result<std::shared_ptr<ingest::cursor::Provider>> StartCursorStore(
    const StartEnv& r, const config::v3::FQSetting& settings) {
  auto pcs = settings.GetPersistingCursorSettings();
  if (!pcs) return nullptr;
  std::string path = pcs->Path.value_or(std::string(config::v3::kDefaultCursorPath));
  std::string file = pcs->FileName.value_or(std::string(config::v3::kDefaultCursorFileName));
  Duration flush = pcs->FlushInterval.value_or(config::v3::kDefaultCursorFlushInterval);
  if (flush <= Duration::zero()) flush = config::v3::kDefaultCursorFlushInterval;
  auto made = ingest::cursor::NewProvider(path, file, flush, r.rt->Logger(), r.clock);
  if (!made) return Errorf("Cannot initialize cursor provider, err: %v", made.error());
  std::shared_ptr<ingest::cursor::Provider> cursors = *made;
  if (auto started = cursors->Start(r.ctx); !started) return std::unexpected(started.error());
  r.stoppers.Add(cursors, runtime::WithPriority(kCursorStopPriority));
  return cursors;
}

// Source discovery: the watch master the graph's inputs are fed through, set into `deferred`.
Result<void> StartSourceDiscovery(const StartEnv& r, const WatchMasterFactory& make_watch_master,
                                  std::shared_ptr<ingest::cursor::Provider> cursors,
                                  DeferredWatchMaster& deferred) {
  auto watch_master =
      make_watch_master(WatchMasterRequest{r.ctx, r.rt, r.stoppers, std::move(cursors)});
  if (!watch_master) return Errorf("failed to create watch master, err: %v", watch_master.error());
  if (auto started = (*watch_master)->Start(r.ctx); !started) {
    return Errorf("failed to create watch master, err: %v", started.error());
  }
  deferred.Set(*watch_master);
  return Ok();
}

// The stacks of the running tasks at trace level, when asked for.
void StartStackTracePrinter(const StartEnv& r) {
  if (!r.log().TraceOn() || r.vars.Get("FQ_V3_ENABLE_STACK_TRACE_PRINT") != "1") return;
  Duration interval = std::chrono::seconds(1);
  if (auto d = ParseDuration(r.vars.Get("FQ_V3_STACK_TRACE_PRINT_INTERVAL"));
      d && *d > Duration::zero()) {
    interval = *d;
  }
  auto printer = std::make_shared<StackTracePrinter>(r.rt->Logger(), r.clock, interval);
  if (auto started = printer->Start(r.ctx); started) {
    r.stoppers.Add(printer);
  } else {
    r.log().Warn("Failed to start the stack-trace printer, err: %v", started.error());
  }
}

// What competes with a run still going on (the statistics exposition, the cursor file, the
// files the inputs read) starts here, once the previous run has stopped.
Result<void> StartRun(const StartEnv& r, const StartPlan& plan) {
  const config::v3::FQSetting& settings = plan.config->FQSettings;
  // The runner stops the exposition after every run, so it starts with this run's switches.
  if (settings.InternalPromStatsEnabled) {
    metrics::promstats::Start(r.log(), settings.InternalPromStatsEnabled,
                              settings.RuleMetricsPromStatsEnabled);
  }
  if (auto started = StartHeartbeat(r, plan.start_reason); !started) return started;
  auto cursors = StartCursorStore(r, settings);
  if (!cursors) return std::unexpected(cursors.error());
  if (auto started = StartSourceDiscovery(r, plan.make_watch_master, *cursors, *plan.watch_master);
      !started) {
    return started;
  }
  if (auto started = plan.graph->Start(r.ctx); !started) {
    return Errorf("failed to start graph of the agent, err: %v", started.error());
  }
  if (int32_t expected = 1; !plan.startup_running->compare_exchange_strong(expected, 0)) {
    return Errorf("failed to signal startup finish, err: %v",
                  Errorf("failed to swap values from 1 to 0"));
  }
  if (r.rt->GetAgentMode() == model::kAgentModeAggregator) {
    r.stoppers.Add(std::make_shared<StartupFlagStopper>(plan.startup_running));
  }
  StartStackTracePrinter(r);
  return Ok();
}

Result<GraphStart> Assemble(const Context& ctx, const RunV3Params& params,
                            runtime::StopRegister& stoppers, const GraphAssemblyOptions& options) {
  const runtime::Vars& vars = options.vars != nullptr ? *options.vars : runtime::env::ProcessVars();
  const Getenv getenv = options.getenv ? options.getenv : Getenv(runtime::env::Lookup);
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  const std::string& host = runtime::Hostname();
  const config::v3::Config& cfg = *params.Config;
  auto keep = std::make_shared<RunResources>();
  const AssemblyStep a{.ctx = ctx,
                       .log = *params.Logger,
                       .stoppers = stoppers,
                       .vars = vars,
                       .getenv = getenv,
                       .clock = clock,
                       .host = host,
                       .keep = *keep};

  holders::AgentConfig settings = RunSettings({.api_endpoint = params.APIEndpoint,
                                               .api_key = params.APIKey,
                                               .agent_mode = params.AgentMode,
                                               .running_config_test = params.RunningConfigTest},
                                              cfg, getenv);
  LogRunStart(a, cfg, settings, params.BackendEnabled);
  stoppers.Add(keep, runtime::WithPriority(std::numeric_limits<int64_t>::min()));
  if (a.log.TraceOn()) {
    holders::AgentConfig shown = settings;
    shown.ConfigID = model::MaskAPIKey(shown.ConfigID);
    a.log.Trace("Runtime config: %+v", shown);
  }
  std::shared_ptr<holders::AgentRuntime> rt =
      NewRunHolder(a, std::move(settings), params.AdminClient, params.EventManager);
  const bool in_cluster = InstallPodListener(a, *rt, options.in_cluster, options.leader_engine);
  std::shared_ptr<graph::nodespec::Manager> catalogue = graph::nodespec::NewManager();
  rt->WithNodeSpecManager(catalogue);

  const ServiceSwitches switches{
      .backend = params.BackendEnabled,
      .disable_onboarding = params.DisableOnboarding,
      .onboarding_period = params.OnboardingPeriod,
      .diagnostic_report_interval = params.DiagnosticReportInterval,
      .dropped_columns = cfg.FQSettings.MetricColumnOptions.ToDef().DroppedColumns};
  auto archive_def = InitServices(ServiceStep{.ctx = ctx,
                                              .rt = *rt,
                                              .stoppers = stoppers,
                                              .vars = vars,
                                              .clock = clock,
                                              .host = host,
                                              .switches = switches},
                                  in_cluster);
  if (!archive_def) return std::unexpected(archive_def.error());
  if (auto served = ServeAggregator(a, *rt); !served) return std::unexpected(served.error());

  auto registry = RegisterNodeTypes(a, catalogue, options.register_node_types);
  if (!registry) return std::unexpected(registry.error());
  graph::FlowServices& flow = NewFlowServices(a, *rt, catalogue, std::move(*archive_def));
  if (options.on_assembled) options.on_assembled(*rt, flow);
  if (auto ok =
          CheckBuildable(cfg, **registry,
                         {.from_backend = params.ConfigFromBackend,
                          .api_tls_verification_disabled = params.APITLSVerificationDisabled});
      !ok) {
    return std::unexpected(ok.error());
  }
  auto watch_master = std::make_shared<DeferredWatchMaster>();
  auto g = BuildGraph(a, cfg, flow, **registry, watch_master,
                      {.backend_enabled = params.BackendEnabled, .async_links = params.AsyncLinks});
  if (!g) return std::unexpected(g.error());

  StartEnv env{.ctx = ctx, .stoppers = stoppers, .vars = vars, .clock = clock, .rt = rt};
  StartPlan plan{.config = params.Config,
                 .start_reason = params.StartReason,
                 .make_watch_master = options.watch_master
                                          ? options.watch_master
                                          : SourceDiscovery(options.pod_log_root, &vars),
                 .watch_master = std::move(watch_master),
                 .graph = *g,
                 .startup_running = keep->startup_running};
  return GraphStart(
      [env = std::move(env), plan = std::move(plan)]() { return StartRun(env, plan); });
}

}  // namespace

WatchMasterFactory SourceDiscovery(std::string pod_log_root, const runtime::Vars* vars) {
  // One for all the runs made with this factory: a reload resumes every continuing file where
  // the stopped run left it.
  auto hand_over = std::make_shared<ingest::file::HandOver>();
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
    hooks.is_agent_stopping = [weak = std::weak_ptr(rt)] {
      auto held = weak.lock();
      return held && held->IsAgentStopping();
    };
    auto services = rt->GraphServices();
    auto ingest_rt = ingest::RuntimeFrom(services.run, std::move(hooks));
    // The run's input type tables, made once for every input and watcher of the run.
    graph::inputs::InputTypes types;
    if (auto filled = graph::inputs::FillInputTypes(types); !filled) {
      return std::unexpected(filled.error());
    }
    auto inputs_rt = graph::inputs::InputsView::From(
        services, std::make_shared<GraphBackendPusher>(rt->FQPusher()), std::move(ingest_rt),
        std::move(types));
    inputs_rt.pod_listener = rt->GetPodListener();
    inputs_rt.pod_counter = rt->GetPodCounter();
    inputs_rt.pod_log_root = pod_log_root;
    inputs_rt.vars = vars;
    return std::shared_ptr<graph::WatchMaster>(
        graph::inputs::NewWatchMaster(std::move(inputs_rt), req.stoppers, req.cursors));
  };
}

std::shared_ptr<model::PodCounter> NewRunPodCounter(holders::AgentRuntime& rt, bool backend_enabled,
                                                    bool in_cluster, Clock& clock) {
  if (!backend_enabled || !in_cluster) return std::make_shared<model::NoOpPodCounter>();
  graph::outputs::podcounter::PodCountView view;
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

GraphBuild NewGraphBuild(GraphAssemblyOptions options) {
  return [options = std::move(options)](const Context& ctx, const RunV3Params& params,
                                        runtime::StopRegister& stoppers) -> Result<GraphStart> {
    return Assemble(ctx, params, stoppers, options);
  };
}

std::string GetOrgID(const config::v3::Config& config,
                     const std::function<std::optional<std::string>(const char*)>& getenv) {
  return RunOrgID(config.OrgID, getenv);
}

}  // namespace fq::agent
