// The graph generation's per-run holder of settings, start time, item factory and shared
// services. Every service has a do-nothing default from construction on, except the
// compaction client, the rate-limit provider and the leader-election engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fq/archive/runtime.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/holders/process_runtime.h"
#include "fq/holders/settings_getters.h"
#include "fq/item/factory.h"
#include "fq/item/runtime_view.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/instruments.h"
#include "fq/model/run_settings.h"
#include "fq/output/backend_pusher.h"
#include "fq/stats/health/manager.h"

namespace fq::holders {

// The settings of a graph run: the shared record and the three fields only this generation
// has. Filled once by the assembly; the settings options below complete it before the holder is
// shared, and from then on it is read without a lock.
struct AgentConfig : model::RunSettings {
  Duration ItemBufferFlushInterval{0};
  int64_t ItemBufferMaxByteLimit = 0;
  item::ItemSchema ItemSchema;  // chooses the item factory's schema

  // %+v: the shared settings' fields, then these three, in one record.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// The graph run's backend pusher when there is none: it drops everything.
class NoOpFQPusherV3 final : public output::BackendPusher {
 public:
  Result<void> BatchPush(const item::Items&, const model::PushOptions&) override { return Ok(); }
  model::Features Features() const override { return {}; }
  std::string Name() const override { return "NoOp"; }
  Result<void> Stop(const Context&) override { return Ok(); }
  int64_t TotalBytes() const override { return 0; }
  void Process(const Context&, const std::shared_ptr<item::Item>&) {}
};

// Components take their views of the holder, never the holder itself: Services() and
// GraphServices() give the pieces that module views are built from, and the holder answers the
// getter views (metrics::GaugeRuntime, the histograms' and the health manager's views) itself.
class AgentRuntime final : public metrics::histogram::HistogramRuntime,
                           public stats::health::ManagerRuntime,
                           public RunSettingsGetters<AgentRuntime> {
 public:
  using Config = AgentConfig;

  // Cannot fail: every service starts as its do-nothing form, the item factory in the
  // configured schema ("fq" when none is configured).
  explicit AgentRuntime(Config conf);

  // Options: for the assembly before the holder is shared; they take no lock and return the
  // holder. An absent service is replaced by its do-nothing form where it has one.
  AgentRuntime& WithFqPusher(std::shared_ptr<output::BackendPusher> pusher);
  AgentRuntime& WithAdminClient(std::shared_ptr<model::AdminClient> client);
  AgentRuntime& WithAggregatorClientV2(std::shared_ptr<rpc::v2::Aggregator> client);
  AgentRuntime& WithCompactorClient(std::shared_ptr<model::ICompactorClient> client);
  AgentRuntime& WithEventManager(std::shared_ptr<model::EventManager> manager);
  AgentRuntime& WithRateLimiter(std::shared_ptr<model::RateLimitProvider> provider);
  AgentRuntime& WithPodListener(std::shared_ptr<model::PodListener> listener);
  AgentRuntime& WithSelfConfigurationLoader(std::shared_ptr<model::SelfConfigurationLoader> loader);
  AgentRuntime& WithPodCounter(std::shared_ptr<model::PodCounter> counter);
  AgentRuntime& WithDiagnosticManager(std::shared_ptr<graph::diagnostic::Manager> manager);
  AgentRuntime& WithHealthManager(std::shared_ptr<model::HealthManager> manager);
  AgentRuntime& WithNodeSpecManager(std::shared_ptr<graph::nodespec::Manager> manager);
  // An absent configurator becomes a fixed one of the recording interval, read again now.
  AgentRuntime& WithMetricReportIntervalConfigurator(
      std::shared_ptr<model::MetricReportIntervalConfigurator> configurator);
  AgentRuntime& WithLogger(std::shared_ptr<holders::Logger> logger);
  AgentRuntime& WithThrottleManager(std::shared_ptr<model::ThrottleManager> manager);
  AgentRuntime& WithSentimentWords(std::optional<std::map<std::string, bool>> negative,
                                   std::optional<std::map<std::string, bool>> positive);
  AgentRuntime& WithDataPreferences(
      std::optional<std::map<model::DataSetType, model::DataSetToggles>> toggles,
      Duration cluster_report_frequency);
  // Note the order: the flag, the source interval, then the onboarding period.
  AgentRuntime& WithOnboardingState(bool onboarding, Duration source_interval, Duration period);

  // Setters, under the lock, for changes after the holder is shared.
  // An absent pusher is replaced at the next FQPusher call.
  void SetFqPusher(std::shared_ptr<output::BackendPusher> pusher);
  void SetPodCounter(std::shared_ptr<model::PodCounter> counter);
  void SetLeaderEngine(std::shared_ptr<platform::kubernetes::K8sLeaderEngine> engine);
  void SetAgentStopping();

  // Service getters. The services the setters replace (backend pusher, pod counter, leader
  // engine) and the stopping flag are read under the lock; the others are set only by the
  // options, before the holder is shared, and are read without it.
  std::shared_ptr<output::BackendPusher> FQPusher();
  std::shared_ptr<model::AdminClient> FQClient() const override;
  std::shared_ptr<rpc::v2::Aggregator> AggregatorClientV2() const;
  // Takes no lock: always the first-version do-nothing client.
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const;
  std::shared_ptr<model::ICompactorClient> GetCompactorClient() const;
  std::shared_ptr<model::EventManager> GetEventManager() const override;
  std::shared_ptr<graph::diagnostic::Manager> GetDiagnosticManager() const;
  std::shared_ptr<model::HealthManager> GetHealthManager() const override;
  std::shared_ptr<graph::nodespec::Manager> GetNodeSpecsManager() const;
  std::shared_ptr<model::RateLimitProvider> GetRateLimitProvider() const;
  // Always the do-nothing provider.
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override;
  std::shared_ptr<model::PodListener> GetPodListener() const;
  std::shared_ptr<model::PodCounter> GetPodCounter() const;
  std::shared_ptr<model::SelfConfigurationLoader> GetSelfConfigurationLoader() const;
  std::shared_ptr<holders::Logger> Logger() const override;
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> GetLeaderEngine() const;
  std::shared_ptr<model::MetricReportIntervalConfigurator> GetReportIntervalConfigurator() const;
  std::shared_ptr<model::ThrottleManager> GetThrottleManager() const;
  std::shared_ptr<item::Factory> ItemFactory() const;
  std::chrono::system_clock::time_point InitTime() const;
  bool IsAgentStopping() const;

  // The run's logger, event manager, health manager, settings and the system clock.
  model::RunServices Services() const;
  // The same with the run's item factory.
  item::GraphServices GraphServices() const;
  // The archive writers' view: the run's services and archive limits, and the two archive
  // environment settings as they are now.
  archive::WriterView ArchiveRuntime() const;

  // The run's settings, read without a lock: they do not change once the holder is shared.
  const Config& Settings() const { return *conf_; }
  std::shared_ptr<const Config> SharedSettings() const { return conf_; }

  // The settings getters come from RunSettingsGetters and take no lock; these three answer the
  // views' own getters, and the last two read this generation's own fields.
  std::string GetTag() const override { return RunSettingsGetters::GetTag(); }
  model::AgentMode GetAgentMode() const override { return RunSettingsGetters::GetAgentMode(); }
  bool GetRunningConfigTest() const override { return RunSettingsGetters::GetRunningConfigTest(); }
  // The clock every component of the run reads.
  Clock& GetClock() const override { return SystemClock(); }
  Duration GetItemBufferFlushInterval() const { return conf_->ItemBufferFlushInterval; }
  int64_t GetItemBufferMaxByteLimit() const { return conf_->ItemBufferMaxByteLimit; }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point init_time_;
  std::shared_ptr<Config> conf_;
  bool is_agent_stopping_ = false;
  std::shared_ptr<output::BackendPusher> fq_pusher_;
  std::shared_ptr<model::AdminClient> admin_cl_;
  std::shared_ptr<rpc::v2::Aggregator> agg_cl_;
  std::shared_ptr<model::ICompactorClient> compactor_cl_;
  std::shared_ptr<model::EventManager> event_mgr_;
  std::shared_ptr<graph::diagnostic::Manager> diagnostic_mgr_;
  std::shared_ptr<model::HealthManager> health_mgr_;
  std::shared_ptr<graph::nodespec::Manager> node_spec_mgr_;
  std::shared_ptr<model::RateLimitProvider> rate_limit_provider_;
  std::shared_ptr<model::AttributeProvider> attr_provider_;
  std::shared_ptr<model::PodListener> pod_listener_;
  std::shared_ptr<model::PodCounter> pod_counter_;
  std::shared_ptr<model::SelfConfigurationLoader> self_configuration_loader_;
  std::shared_ptr<holders::Logger> logger_;
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> leader_engine_;
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval_configurator_;
  std::shared_ptr<model::ThrottleManager> throttle_manager_;
  std::shared_ptr<item::Factory> item_factory_;
};

}  // namespace fq::holders
