#include "fq/holders/process_runtime.h"

#include <cstdlib>

#include "fq/holders/config_text.h"
#include "fq/holders/shared_noop.h"
#include "fq/model/core.h"
#include "fq/model/noop.h"

namespace fq::holders {
namespace {

std::shared_ptr<model::MetricReportIntervalConfigurator> DefaultConfigurator() {
  return std::make_shared<model::NoOpReportIntervalConfigurator>(
      model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar));
}

bool EnvIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

const std::shared_ptr<model::NoOpEventMgr>& SharedNoOpEventMgr() {
  static const auto mgr = std::make_shared<model::NoOpEventMgr>();
  return mgr;
}

const std::shared_ptr<model::InternalPusher>& SharedNoOpFQPusher() {
  static const std::shared_ptr<model::InternalPusher> pusher =
      std::make_shared<model::NoOpFQPusher>();
  return pusher;
}

void ProcessConfig::GoFormat(std::string& out, const FormatSpec&) const {
  internal::StructText s(out);
  s.Field("APIEndpoint", APIEndpoint)
      .Field("ConfigID", ConfigID.empty() ? std::string() : std::string("********"))
      .Field("OrgID", OrgID)
      .Field("Tag", Tag)
      .Field("SoftCPULimit", SoftCPULimit)
      .Field("CaptureSize", CaptureSize)
      .Field("CaptureByteSize", CaptureByteSize)
      .Field("CaptureDuration", CaptureDuration)
      .Field("CaptureCentered", CaptureCentered)
      .Field("CaptureFlushMode", CaptureFlushMode)
      .Field("CaptureFlushCustom", CaptureFlushCustom)
      .Field("CaptureFlushFallbackMode", CaptureFlushFallbackMode)
      .Field("MultilineSize", MultilineSize)
      .Field("MultilineByteSize", MultilineByteSize)
      .Field("GracePeriod", GracePeriod)
      .Field("AnomalyConfidencePeriod", AnomalyConfidencePeriod)
      .Field("AnomalyTolerance", AnomalyTolerance)
      .Field("SkipEmptyIntervals", SkipEmptyIntervals)
      .Field("OnlyReportNonZero", OnlyReportNonZero)
      .Field("AnomalyCoefficient", AnomalyCoefficient)
      .Field("DataPreferences", DataPreferences)
      .Field("SentimentWords", SentimentWords)
      .Field("CustomAttributes", CustomAttributes)
      .Field("AgentMode", AgentMode)
      .Field("RunningConfigTest", RunningConfigTest)
      .Field("IsOnboarding", IsOnboarding)
      .Field("OnboardingPeriod", OnboardingPeriod)
      .Field("OnboardingSourceInterval", OnboardingSourceInterval)
      .Field("MaxFilePerGlobPath", MaxFilePerGlobPath)
      .Field("ForgetFileAfter", ForgetFileAfter)
      .Field("TotalSeekCapacity", TotalSeekCapacity)
      .Field("MaxSeekSize", MaxSeekSize)
      .Field("MinSeekSize", MinSeekSize)
      .Field("InitialSeekSize", InitialSeekSize)
      .Field("MaxIncompleteLineBufferSize", MaxIncompleteLineBufferSize)
      .Field("SourceDiscoveryInterval", SourceDiscoveryInterval)
      .Field("FileTailerBufferSize", FileTailerBufferSize)
      .Field("RouterPerSrcBufferSize", RouterPerSrcBufferSize)
      .Field("ArchiveFlushInterval", ArchiveFlushInterval)
      .Field("ArchiveFlushOnFQAC", ArchiveFlushOnFQAC)
      .Field("ArchiveFlushOnMetricFinding", ArchiveFlushOnMetricFinding)
      .Field("GranularIncomingMetricsEnabled", GranularIncomingMetricsEnabled)
      .Field("ArchiveMaxByteLimit", ArchiveMaxByteLimit)
      .Field("SourceDetectionEvictionPeriod", SourceDetectionEvictionPeriod)
      .Field("ConfigLastUpdated", ConfigLastUpdated);
}

#define FQ_REPLACING_OPTION(NAME, TYPE, SLOT, FALLBACK)                   \
  RuntimeOption NAME(std::shared_ptr<TYPE> service) {                     \
    return [service = std::move(service)](ProcessSlots& slots) {          \
      slots.SLOT = service ? std::shared_ptr<TYPE>(service) : (FALLBACK); \
    };                                                                    \
  }
#define FQ_STORING_OPTION(NAME, TYPE, SLOT)                                               \
  RuntimeOption NAME(std::shared_ptr<TYPE> service) {                                     \
    return [service = std::move(service)](ProcessSlots& slots) { slots.SLOT = service; }; \
  }

FQ_REPLACING_OPTION(WithFqPusher, model::InternalPusher, fq_pusher, SharedNoOpFQPusher())
FQ_REPLACING_OPTION(WithAdminClient, model::AdminClient, admin_client,
                    SharedNoOp<model::NoOpAdminClient>())
FQ_REPLACING_OPTION(WithAggregatorClient, rpc::v1::Aggregator, aggregator_client,
                    SharedNoOp<rpc::v1::NoOpAggClient>())
FQ_REPLACING_OPTION(WithAttributeProvider, model::AttributeProvider, attribute_provider,
                    SharedNoOp<model::NoOpAttributeProvider>())
FQ_REPLACING_OPTION(WithEventManager, model::EventManager, event_manager, SharedNoOpEventMgr())
FQ_REPLACING_OPTION(WithPodListener, model::PodListener, pod_listener,
                    SharedNoOp<model::NoOpPodListener>())
FQ_REPLACING_OPTION(WithSelfConfigurationLoader, model::SelfConfigurationLoader,
                    self_configuration_loader, SharedNoOp<model::NoOpSelfConfigurationLoader>())
FQ_REPLACING_OPTION(WithMetricReportIntervalConfigurator, model::MetricReportIntervalConfigurator,
                    report_interval_configurator, DefaultConfigurator())
FQ_REPLACING_OPTION(WithLogger, Logger, logger, NewDefaultLogger())
FQ_REPLACING_OPTION(WithHealthManager, model::HealthManager, health_manager,
                    model::NoOpHealthManager())
FQ_REPLACING_OPTION(WithThrottleManager, model::ThrottleManager, throttle_manager,
                    SharedNoOp<model::NoOpThrottleManager>())
FQ_STORING_OPTION(WithRateLimiter, model::RateLimitProvider, rate_limit_provider)
FQ_STORING_OPTION(WithDynamicSourceGenerator, model::SourceGenerator, dynamic_source_generator)
FQ_STORING_OPTION(WithPodCounter, model::PodCounter, pod_counter)
FQ_STORING_OPTION(WithCompactorClient, model::ICompactorClient, compactor_client)
#undef FQ_REPLACING_OPTION
#undef FQ_STORING_OPTION

ProcessRuntime::ProcessRuntime() {
  slots_.logger = NewDefaultLogger();
  slots_.health_manager = model::NoOpHealthManager();
}

ProcessRuntime& ProcessRuntime::Process() {
  static ProcessRuntime* const instance = new ProcessRuntime();  // lives as long as the process
  return *instance;
}

void ProcessRuntime::Initialize(const std::vector<RuntimeOption>& options, const Config& conf) {
  std::lock_guard lock(mu_);
  conf_ = std::make_shared<const Config>(conf);
  start_time_ = std::chrono::system_clock::now();
  for (const auto& option : options) option(slots_);

  auto fill = [](auto& slot, auto fallback) {
    if (!slot) slot = std::move(fallback);
  };
  fill(slots_.fq_pusher, SharedNoOpFQPusher());
  fill(slots_.admin_client, SharedNoOp<model::NoOpAdminClient>());
  fill(slots_.aggregator_client, SharedNoOp<rpc::v1::NoOpAggClient>());
  fill(slots_.event_manager, SharedNoOpEventMgr());
  fill(slots_.pod_listener, SharedNoOp<model::NoOpPodListener>());
  fill(slots_.self_configuration_loader, SharedNoOp<model::NoOpSelfConfigurationLoader>());
  fill(slots_.attribute_provider, SharedNoOp<model::NoOpAttributeProvider>());
  if (!slots_.report_interval_configurator) {
    slots_.report_interval_configurator = DefaultConfigurator();
  }
  if (!slots_.logger) slots_.logger = NewDefaultLogger();
  fill(slots_.health_manager, model::NoOpHealthManager());
  fill(slots_.throttle_manager, SharedNoOp<model::NoOpThrottleManager>());

  stopping_ = false;
  slots_.logger->Debug(Sprintf("Runtime is initialized with: %+v", *conf_));
}

void ProcessRuntime::WithOptions(const std::vector<RuntimeOption>& options) {
  std::lock_guard lock(mu_);
  for (const auto& option : options) option(slots_);
}

std::shared_ptr<const ProcessConfig> ProcessRuntime::Settings() const {
  std::lock_guard lock(mu_);
  return conf_;
}

model::RunServices ProcessRuntime::Services() const {
  std::lock_guard lock(mu_);
  model::RunServices run;
  run.logger = slots_.logger;
  run.event_manager = slots_.event_manager;
  if (!run.event_manager) run.event_manager = SharedNoOpEventMgr();  // before the first run
  run.health_manager = slots_.health_manager;
  if (!run.health_manager) run.health_manager = model::NoOpHealthManager();
  run.settings = conf_;
  return run;
}

std::chrono::system_clock::time_point ProcessRuntime::InitTime() const {
  std::lock_guard lock(mu_);
  return start_time_;
}

void ProcessRuntime::SetLeaderEngine(std::shared_ptr<platform::kubernetes::K8sLeaderEngine> engine) {
  std::lock_guard lock(mu_);
  slots_.leader_engine = std::move(engine);
}

void ProcessRuntime::SetAgentStopping() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

bool ProcessRuntime::IsAgentStopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::shared_ptr<model::InternalPusher> ProcessRuntime::FQPusher() {
  std::lock_guard lock(mu_);
  if (!slots_.fq_pusher) slots_.fq_pusher = SharedNoOpFQPusher();
  return slots_.fq_pusher;
}

std::shared_ptr<model::MetricReportIntervalConfigurator>
ProcessRuntime::GetReportIntervalConfigurator() {
  std::lock_guard lock(mu_);
  if (!slots_.report_interval_configurator) {
    slots_.report_interval_configurator = DefaultConfigurator();
  }
  return slots_.report_interval_configurator;
}

#define FQ_SLOT_GETTER(TYPE, NAME, SLOT)               \
  std::shared_ptr<TYPE> ProcessRuntime::NAME() const { \
    std::lock_guard lock(mu_);                         \
    return slots_.SLOT;                                \
  }
FQ_SLOT_GETTER(model::AdminClient, FQClient, admin_client)
FQ_SLOT_GETTER(rpc::v1::Aggregator, GetAggregatorClient, aggregator_client)
FQ_SLOT_GETTER(model::AttributeProvider, GetAttributeProvider, attribute_provider)
FQ_SLOT_GETTER(model::EventManager, GetEventManager, event_manager)
FQ_SLOT_GETTER(model::RateLimitProvider, GetRateLimitProvider, rate_limit_provider)
FQ_SLOT_GETTER(model::SourceGenerator, GetDynamicSourceGenerator, dynamic_source_generator)
FQ_SLOT_GETTER(model::PodListener, GetPodListener, pod_listener)
FQ_SLOT_GETTER(model::PodCounter, GetPodCounter, pod_counter)
FQ_SLOT_GETTER(model::SelfConfigurationLoader, GetSelfConfigurationLoader,
               self_configuration_loader)
FQ_SLOT_GETTER(holders::Logger, Logger, logger)
FQ_SLOT_GETTER(platform::kubernetes::K8sLeaderEngine, GetLeaderEngine, leader_engine)
FQ_SLOT_GETTER(model::HealthManager, GetHealthManager, health_manager)
FQ_SLOT_GETTER(model::ThrottleManager, GetThrottleManager, throttle_manager)
FQ_SLOT_GETTER(model::ICompactorClient, GetCompactorClient, compactor_client)
#undef FQ_SLOT_GETTER

// The lock is held only to take the current record; the record itself never changes.
bool ProcessRuntime::GetGranularIncomingMetricsEnabled() const {
  return Settings()->GranularIncomingMetricsEnabled;
}

void Initialize(const std::vector<RuntimeOption>& options, const ProcessConfig& conf) {
  ProcessRuntime::Process().Initialize(options, conf);
}

void WithOptions(const std::vector<RuntimeOption>& options) {
  ProcessRuntime::Process().WithOptions(options);
}

bool IsClusterAgent() { return EnvIsOne("FQ_CLUSTER_AGENT"); }

bool RouterProcessingMetricsEnabled() { return EnvIsOne("FQ_ROUTER_PROCESS_METRICS_ENABLED"); }

}  // namespace fq::holders
