#include "fq/agent/workflow_run/process_holder.h"

#include "fq/agent/services/compaction_client.h"
#include "fq/archive/runtime.h"
#include "fq/base/format.h"
#include "fq/holders/process_runtime.h"
#include "fq/model/noop.h"
#include "fq/model/pusher.h"
#include "fq/runtime/logger.h"
#include "fq/stats/health/forwarder.h"
#include "fq/stats/health/manager.h"

namespace fq::agent {
namespace v2 = config::v2;

namespace {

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
holders::ProcessConfig RunSettings(const v2::Config& cfg, const RunFacts& facts,
                                   const RunSwitches& sw) {
  const v2::FQSetting& s = cfg.FQSettings;
  holders::ProcessConfig c;
  c.APIEndpoint = sw.api_endpoint;
  c.ConfigID = facts.config_id;
  c.OrgID = facts.org_id;
  c.Tag = facts.tag;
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
  c.AgentMode = sw.agent_mode;
  c.RunningConfigTest = sw.running_config_test;
  c.IsOnboarding = false;
  c.OnboardingPeriod = sw.onboarding_period;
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

// What the settings take of the backend: the sentiment words, and what the backend says of
// onboarding and data preferences.
struct BackendSettings {
  model::SentimentWords words;
  WorkflowBackendStart start;
};

Result<BackendSettings> LoadBackendSettings(const Context& ctx, const RunEnv& env,
                                            const RunFacts& facts, const v2::Config& cfg,
                                            const RunSwitches& sw, model::AdminClient& admin) {
  runtime::Logger& logger = *env.logger;
  BackendSettings out;
  // The words that score a cluster pattern's sentiment; the built-in lists without the backend.
  auto words = admin.GetSentimentWords(ctx);
  if (words.error) {
    logger.Error(
        "Failed to load sentiment words from backend. Cluster pattern's will have sentiment score "
        "0, err: %v",
        *words.error);
  }
  logger.Debug("Loaded sentiment words: %v", words.words);
  out.words = words.words;
  auto backend_start = PrepareWorkflowBackend(ctx, logger,
                                              {.enabled = sw.backend_enabled,
                                               .disable_onboarding = sw.disable_onboarding,
                                               .admin = &admin,
                                               .agent_mode = facts.mode,
                                               .data_preferences = cfg.FQSettings.DataPreferences,
                                               .vars = &env.vars,
                                               .clock = &env.clock});
  if (!backend_start)
    return Errorf("failed to initialize agent runtime, err: %v", backend_start.error());
  out.start = std::move(*backend_start);
  return out;
}

// The health manager, forwarding to the health forwarder.
Result<std::shared_ptr<stats::health::Manager>> StartWorkflowHealth(
    const Context& ctx, const RunEnv& env, const RunFacts& facts,
    std::shared_ptr<model::EventManager> events,
    std::shared_ptr<stats::health::Forwarder> forwarder, bool onboarding) {
  const stats::health::FixedManagerRuntime view(env.logger, std::move(events));
  stats::health::ManagerSettings hs{.IsOnboarding = onboarding,
                                    .OrgID = facts.org_id,
                                    .ConfigID = facts.config_id,
                                    .Tag = facts.tag,
                                    .Host = facts.host,
                                    .SelfConfiguration = nullptr};
  auto made = stats::health::NewManager(view, std::move(forwarder), std::move(hs),
                                        {stats::health::WithClock(env.clock)});
  if (!made) return Errorf("failed to initialize agent runtime, err: %v", made.error());
  std::shared_ptr<stats::health::Manager> health = *made;
  if (auto started = health->Start(ctx); !started) return std::unexpected(started.error());
  env.stoppers.AddBlocking(health);
  health->RegisterTemporarily("safe_env_vars", std::make_shared<model::EnvVariableReporter>());
  return health;
}

// The process holder of this run.
void InitializeWorkflowHolder(const RunEnv& env, std::shared_ptr<model::EventManager> events,
                              const RunDiscovery& discovery, const RunRuntime& rt,
                              std::shared_ptr<model::RateLimitProvider> rate_limiter) {
  std::vector<holders::RuntimeOption> options = {
      holders::WithLogger(env.logger),
      holders::WithEventManager(std::move(events)),
      holders::WithAdminClient(rt.admin),
      holders::WithAttributeProvider(discovery.attributes),
      holders::WithDynamicSourceGenerator(discovery.detector),
      holders::WithPodListener(discovery.pods),
      holders::WithHealthManager(rt.health),
  };
  if (rate_limiter) options.push_back(holders::WithRateLimiter(std::move(rate_limiter)));
  // Set by every run, to the no-op client when it is not a processor: the client of a processor
  // run before it logs to that run's logger, which ended with that run.
  options.push_back(holders::WithAggregatorClient(rt.aggregator));
  holders::ProcessRuntime::Process().Initialize(options, rt.settings);
}

// The backend's services; without the backend only the compaction client, which is made
// whatever the backend switch.
Result<void> StartWorkflowBackend(const Context& ctx, const RunEnv& env, const RunFacts& facts,
                                  const v2::Config& cfg, const RunSwitches& sw,
                                  const RunRuntime& rt,
                                  std::shared_ptr<model::EventManager> events) {
  auto& holder = holders::ProcessRuntime::Process();
  const CompactorClientV0Request compaction{
      .client = {.endpoint = env.vars.Get("FQ_COMPACT_SERVICE_ENDPOINT"),
                 .org_id = facts.org_id,
                 .config_id = facts.config_id,
                 .tag = facts.tag,
                 .host = facts.host,
                 .config_version = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       cfg.LastUpdated.time_since_epoch())
                                       .count(),
                 .events = events,
                 .health = rt.health,
                 .logger = env.logger,
                 .vars = &env.vars,
                 .clock = &env.clock},
      .loader = nullptr,
      .archives = &cfg.Outputs.Archives};
  Result<void> started;
  if (sw.backend_services) {
    started = sw.backend_services(ctx, env.stoppers);
  } else if (!sw.backend_enabled) {
    if (auto made = InitCompactorClientV0(ctx, compaction, holder, env.stoppers); !made)
      started = std::unexpected(made.error());
  } else {
    started = StartWorkflowBackendServices(
        ctx, holder, env.stoppers,
        {.logger = env.logger,
         .events = std::move(events),
         .admin = rt.admin,
         .health = rt.health,
         .data_preferences = rt.settings.DataPreferences,
         .dropped_columns = cfg.FQSettings.MetricColumnOptions.DroppedColumns,
         .facts = facts,
         .vars = &env.vars,
         .clock = &env.clock,
         .compaction = compaction});
  }
  if (!started) return Errorf("failed to initialize agent runtime, err: %v", started.error());
  return {};
}

// The backend's archive of the organisation's logs, over the backend pusher, which also takes
// the run's health entries.
struct BackendArchive {
  std::shared_ptr<archive::WriterView> archive_rt;
  WorkflowBackendArchive fq_archive;
};

Result<BackendArchive> StartWorkflowArchive(const Context& ctx, const RunEnv& env,
                                            const RunFacts& facts, const v2::Config& cfg,
                                            bool backend_enabled, const RunRuntime& rt,
                                            stats::health::Forwarder& forwarder) {
  auto& holder = holders::ProcessRuntime::Process();
  BackendArchive out;
  out.archive_rt = std::make_shared<archive::WriterView>(
      archive::WriterView::From(holder.Services(), env.vars, facts.host));
  auto fq_archive = StartWorkflowBackendArchive(ctx, *env.logger, env.stoppers,
                                                {.enabled = backend_enabled,
                                                 .agent_mode = facts.mode,
                                                 .admin = rt.admin,
                                                 .pusher = holder.FQPusher(),
                                                 .data_preferences = rt.settings.DataPreferences,
                                                 .settings = &cfg.FQSettings,
                                                 .rt = out.archive_rt.get()});
  if (!fq_archive) return Errorf("failed to initialize agent runtime, err: %v", fq_archive.error());
  out.fq_archive = std::move(*fq_archive);
  forwarder.AddPusher("default", std::make_shared<PusherHealth>(holder.FQPusher()));
  return out;
}

}  // namespace

Result<RunRuntime> InitWorkflowRuntime(const Context& ctx, const RunEnv& env, const RunFacts& facts,
                                       const v2::Config& cfg, const RunSwitches& sw,
                                       const RunDiscovery& discovery,
                                       std::shared_ptr<model::EventManager> events,
                                       std::shared_ptr<std::atomic<int32_t>> startup) {
  RunRuntime rt;
  rt.settings = RunSettings(cfg, facts, sw);
  rt.admin = sw.admin ? sw.admin : std::make_shared<model::NoOpAdminClient>();
  auto backend = LoadBackendSettings(ctx, env, facts, cfg, sw, *rt.admin);
  if (!backend) return std::unexpected(backend.error());
  rt.settings.SentimentWords = backend->words;
  rt.settings.DataPreferences = backend->start.data_preferences;
  rt.settings.IsOnboarding = backend->start.onboarding;
  if (backend->start.onboarding)
    rt.settings.OnboardingSourceInterval = backend->start.onboarding_source_interval;

  auto health =
      StartWorkflowHealth(ctx, env, facts, events, discovery.forwarder, rt.settings.IsOnboarding);
  if (!health) return std::unexpected(health.error());
  rt.health = *health;

  // The aggregation view of the run and, in processor mode, the aggregator client.
  rt.aggregation = WorkflowAggregationView{.mode = facts.mode,
                                           .host = facts.host,
                                           .tag = facts.tag,
                                           .vars = &env.vars,
                                           .clock = &env.clock,
                                           .logger = env.logger,
                                           .stoppers = &env.stoppers,
                                           .events = events,
                                           .health = rt.health,
                                           .attributes = discovery.attributes,
                                           .startup = std::move(startup)};
  auto client = InitAggregatorClientV0(ctx, rt.aggregation);
  if (!client) return std::unexpected(client.error());
  rt.aggregator = *client;

  InitializeWorkflowHolder(env, events, discovery, rt, backend->start.rate_limiter);
  if (auto r = StartWorkflowBackend(ctx, env, facts, cfg, sw, rt, events); !r)
    return std::unexpected(r.error());
  auto archive =
      StartWorkflowArchive(ctx, env, facts, cfg, sw.backend_enabled, rt, *discovery.forwarder);
  if (!archive) return std::unexpected(archive.error());
  rt.archive_rt = std::move(archive->archive_rt);
  rt.fq_archive = std::move(archive->fq_archive);
  return rt;
}

}  // namespace fq::agent
