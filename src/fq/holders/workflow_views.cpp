#include "fq/holders/workflow_views.h"

#include <mutex>

#include "fq/ingest/runtime.h"
#include "fq/metrics/promstats.h"
#include "fq/metrics/registry.h"
#include "fq/runtime/host.h"
#include "fq/workflow/filters/source_enricher.h"

namespace fq::holders {
namespace {

class FilterRuntime final : public workflow::filters::FilterView {
 public:
  explicit FilterRuntime(ProcessRuntime& holder) : holder_(holder), logger_(holder.Logger()) {}
  // The logger is taken once: a processor keeps the reference for as long as it runs.
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }
  std::string GetTag() const override { return holder_.GetTag(); }
  std::string Host() const override { return runtime::Hostname(); }
  std::shared_ptr<model::EventManager> GetEventManager() const override {
    return holder_.GetEventManager();
  }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return holder_.GetAttributeProvider();
  }
  // Over the run's attribute provider, made again when the provider changes.
  std::shared_ptr<workflow::filters::SourceEnricher> GetSourceEnricher() const override {
    auto attributes = holder_.GetAttributeProvider();
    if (!attributes) return nullptr;
    std::lock_guard lock(mu_);
    if (attributes != enricher_for_) {
      enricher_for_ = attributes;
      enricher_ = workflow::filters::NewSourceEnricher(
          std::make_shared<ingest::enrichment::Enricher>(
              ingest::enrichment::EnricherRuntime{.logger = logger_.get(),
                                                  .clock = &SystemClock(),
                                                  .attributes = attributes,
                                                  .cloud = {}}),
          SystemClock());
    }
    return enricher_;
  }

 private:
  ProcessRuntime& holder_;
  std::shared_ptr<runtime::Logger> logger_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<model::AttributeProvider> enricher_for_;
  mutable std::shared_ptr<workflow::filters::SourceEnricher> enricher_;
};

class AdaptorView final : public workflow::adaptor::View {
 public:
  explicit AdaptorView(ProcessRuntime& holder) : holder_(holder), logger_(holder.Logger()) {}
  bool Onboarding() const override { return holder_.GetOnboardingState(); }
  std::map<std::string, std::string> CustomAttributes() const override {
    return holder_.GetCustomAttributes();
  }
  std::string AgentMode() const override { return holder_.GetAgentMode(); }
  model::AnomalySettings AnomalyDefaults() const override {
    model::AnomalySettings a;
    a.AnomalyConfidencePeriod = holder_.GetAnomalyConfidencePeriod();
    a.AnomalyTolerance = holder_.GetAnomalyTolerance();
    a.SkipEmptyIntervals = holder_.SkipEmptyIntervals();
    a.OnlyReportNonZero = holder_.OnlyReportNonZero();
    a.AnomalyCoefficient = holder_.GetAnomalyCoefficient();
    return a;
  }
  std::string Host() const override { return runtime::Hostname(); }
  runtime::Logger& Logger() const override { return *logger_; }

 private:
  ProcessRuntime& holder_;
  std::shared_ptr<runtime::Logger> logger_;
};

class RuleHistogramRuntime final : public metrics::histogram::HistogramRuntime {
 public:
  RuleHistogramRuntime(ProcessRuntime& holder, std::shared_ptr<runtime::Logger> logger)
      : holder_(holder), logger_(std::move(logger)) {}
  std::string GetTag() const override { return holder_.GetTag(); }
  std::shared_ptr<model::AdminClient> FQClient() const override { return holder_.FQClient(); }
  model::AgentMode GetAgentMode() const override { return holder_.GetAgentMode(); }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return holder_.GetAttributeProvider();
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override {
    return holder_.GetEventManager();
  }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return holder_.GetHealthManager();
  }
  bool GetRunningConfigTest() const override { return holder_.GetRunningConfigTest(); }
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  Clock& GetClock() const override { return SystemClock(); }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    if (auto c = holder_.GetAggregatorClient()) return c;
    return HistogramRuntime::GetAggregatorClient();
  }

 private:
  ProcessRuntime& holder_;
  std::shared_ptr<runtime::Logger> logger_;
};

class RuleRuntime final : public workflow::rules::RuleView {
 public:
  explicit RuleRuntime(ProcessRuntime& holder)
      : holder_(holder), logger_(holder.Logger()), hist_(holder, logger_) {}
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }
  std::string GetTag() const override { return holder_.GetTag(); }
  std::string Host() const override { return runtime::Hostname(); }
  const metrics::histogram::HistogramRuntime& HistogramRuntime() const override { return hist_; }
  model::AgentMode GetAgentMode() const override { return holder_.GetAgentMode(); }
  std::shared_ptr<model::EventManager> GetEventManager() const override {
    return holder_.GetEventManager();
  }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return holder_.GetHealthManager();
  }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    return hist_.GetAggregatorClient();
  }
  bool GetRunningConfigTest() const override { return holder_.GetRunningConfigTest(); }
  bool GetOnboardingState() const override { return holder_.GetOnboardingState(); }
  bool GetGranularIncomingMetricsEnabled() const override {
    return holder_.GetGranularIncomingMetricsEnabled();
  }
  model::AnomalySettings AnomalyDefaults() const override {
    return {.AnomalyConfidencePeriod = holder_.GetAnomalyConfidencePeriod(),
            .AnomalyTolerance = holder_.GetAnomalyTolerance(),
            .SkipEmptyIntervals = holder_.SkipEmptyIntervals(),
            .OnlyReportNonZero = holder_.OnlyReportNonZero(),
            .AnomalyCoefficient = holder_.GetAnomalyCoefficient()};
  }

 private:
  ProcessRuntime& holder_;
  std::shared_ptr<runtime::Logger> logger_;
  RuleHistogramRuntime hist_;
};

class ForwarderRuntime final : public workflow::forwarders::ForwarderView {
 public:
  explicit ForwarderRuntime(ProcessRuntime& holder) : holder_(holder), logger_(holder.Logger()) {}
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }
  std::string GetTag() const override { return holder_.GetTag(); }
  std::string Host() const override { return runtime::Hostname(); }
  std::shared_ptr<model::EventManager> GetEventManager() const override {
    return holder_.GetEventManager();
  }
  std::shared_ptr<model::ICompactorClient> GetCompactorClient() const override {
    return holder_.GetCompactorClient();
  }
  std::shared_ptr<model::SelfConfigurationLoader> GetSelfConfigurationLoader() const override {
    return holder_.GetSelfConfigurationLoader();
  }
  std::shared_ptr<model::AdminClient> FQClient() const override { return holder_.FQClient(); }
  runtime::Vars Settings() const override { return runtime::env::ProcessVars(); }

 private:
  ProcessRuntime& holder_;
  std::shared_ptr<runtime::Logger> logger_;
};

class ReporterRuntime final : public workflow::reporters::ReporterView {
 public:
  explicit ReporterRuntime(ProcessRuntime& holder) : holder_(holder), logger_(holder.Logger()) {}
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }
  std::string GetTag() const override { return holder_.GetTag(); }
  std::string Host() const override { return runtime::Hostname(); }
  std::shared_ptr<model::AdminClient> FQClient() const override { return holder_.FQClient(); }
  model::AgentMode GetAgentMode() const override { return holder_.GetAgentMode(); }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return holder_.GetAttributeProvider();
  }
  model::CaptureFlushCustom GetCaptureFlushCustom() const override {
    return holder_.GetCaptureFlushCustom();
  }
  model::CaptureFlushMode GetCaptureFlushMode() const override {
    return holder_.GetCaptureFlushMode();
  }
  model::CaptureFlushMode GetCaptureFlushFallbackMode() const override {
    return holder_.GetCaptureFlushFallbackMode();
  }
  model::DataPreferences GetDataPreferences() const override {
    return holder_.GetDataPreferences();
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override {
    return holder_.GetEventManager();
  }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return holder_.GetHealthManager();
  }
  bool GetRunningConfigTest() const override { return holder_.GetRunningConfigTest(); }
  bool GetAnomalyCaptureCentered() const override { return holder_.GetAnomalyCaptureCentered(); }
  std::optional<Duration> GetCaptureDuration() const override {
    return holder_.GetCaptureDuration();
  }
  std::shared_ptr<model::InternalPusher> FQPusher() const override { return holder_.FQPusher(); }
  bool GetOnboardingState() const override { return holder_.GetOnboardingState(); }
  int64_t GetConfigLastUpdated() const override { return holder_.GetConfigLastUpdated(); }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    return holder_.GetAggregatorClient();
  }
  bool GetArchiveFlushOnMetricFinding() const override {
    return holder_.GetArchiveFlushOnMetricFinding();
  }

 private:
  ProcessRuntime& holder_;
  std::shared_ptr<runtime::Logger> logger_;
};

}  // namespace

std::shared_ptr<const workflow::rules::RuleView> WorkflowRuleRuntime(ProcessRuntime& holder) {
  return std::make_shared<RuleRuntime>(holder);
}

std::shared_ptr<const workflow::reporters::ReporterView> WorkflowReporterRuntime(
    ProcessRuntime& holder) {
  return std::make_shared<ReporterRuntime>(holder);
}

std::shared_ptr<const workflow::forwarders::ForwarderView> WorkflowForwarderRuntime(
    ProcessRuntime& holder) {
  return std::make_shared<ForwarderRuntime>(holder);
}

std::shared_ptr<const workflow::filters::FilterView> WorkflowFilterRuntime(ProcessRuntime& holder) {
  return std::make_shared<FilterRuntime>(holder);
}

std::shared_ptr<const workflow::adaptor::View> WorkflowAdaptorView(ProcessRuntime& holder) {
  return std::make_shared<AdaptorView>(holder);
}

std::shared_ptr<workflow::RunViews> WorkflowViews(ProcessRuntime& holder,
                                                  const runtime::Vars& vars,
                                                  std::shared_ptr<ingest::file::HandOver> hand_over) {
  workflow::RunViewsConfig c;
  c.rows = {WorkflowFilterRuntime(holder), WorkflowRuleRuntime(holder),
            WorkflowForwarderRuntime(holder)};
  c.logger = holder.Logger();
  c.clock = &SystemClock();
  c.vars = vars;
  c.tag = holder.GetTag();
  c.agent_mode = holder.GetAgentMode();
  c.attributes = holder.GetAttributeProvider();
  c.events = holder.GetEventManager();
  c.health = holder.GetHealthManager();
  c.fq_client = holder.FQClient();
  c.aggregator_client = holder.GetAggregatorClient();
  c.rate_limits = holder.GetRateLimitProvider();
  c.report_interval = holder.GetReportIntervalConfigurator();
  c.process_registry = metrics::DefaultRegistry();
  ingest::RunHooks hooks;
  hooks.report_interval = c.report_interval;
  hooks.is_agent_stopping = [&holder] { return holder.IsAgentStopping(); };
  hooks.pusher = holder.FQPusher();
  hooks.leader_engine = holder.GetLeaderEngine();
  hooks.attributes = c.attributes;
  hooks.hand_over = std::move(hand_over);
  c.ingest = ingest::RuntimeFrom(holder.Services(), std::move(hooks));
  c.metric_manager = ingest::MetricManagerRuntimeFrom(holder.FQPusher());
  c.grace_period = holder.GetGracePeriod();
  c.init_time = holder.InitTime();
  c.sentiment_words = holder.GetSentimentWords();
  c.onboarding = holder.GetOnboardingState();
  c.config_test = holder.GetRunningConfigTest();
  c.granular_incoming_metrics = holder.GetGranularIncomingMetricsEnabled();
  c.rule_metrics = metrics::promstats::RuleMetricsEnabled();
  c.router_process_metrics = RouterProcessingMetricsEnabled();
  c.onboarding_interval = holder.GetOnboardingSourceInterval();
  c.router_buffer_size = holder.GetRouterPerSrcBufferSize();
  c.capture_size = holder.GetCaptureSize();
  c.capture_byte_size = holder.GetCaptureByteSize();
  c.capture_duration = holder.GetCaptureDuration();
  c.soft_cpu_limit = holder.GetSoftCPULimit();
  return workflow::NewRunViews(std::move(c));
}

}  // namespace fq::holders
