// The workflow generation's process-wide holder of the run's settings and shared services.
// The assembly fills it with Initialize at the start of every run and WithOptions as services
// are built; components read it through the getters or through the facade Object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/holders/logger.h"
#include "fq/holders/settings_getters.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/records.h"
#include "fq/model/run_settings.h"
#include "fq/model/runtime_view.h"
#include "fq/rpc/aggregator.h"

namespace fq::platform::kubernetes {
class K8sLeaderEngine;  // the leader-election engine; the holders only keep a reference
}  // namespace fq::platform::kubernetes

namespace fq::holders {

// A byte count.
using Size = fq::Size;

// The settings of a workflow run: the shared record and the one setting only this generation
// has. The holder returns what it was given.
struct ProcessConfig : model::RunSettings {
  bool GranularIncomingMetricsEnabled = false;

  // "%+v": field names and values in braces, in declared order (GranularIncomingMetricsEnabled
  // after ArchiveFlushOnMetricFinding), a non-empty ConfigID as eight asterisks.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// The service slots; an empty pointer is an absent service.
struct ProcessSlots {
  std::shared_ptr<model::InternalPusher> fq_pusher;
  std::shared_ptr<model::AdminClient> admin_client;
  std::shared_ptr<rpc::v1::Aggregator> aggregator_client;
  std::shared_ptr<model::AttributeProvider> attribute_provider;
  std::shared_ptr<model::EventManager> event_manager;
  std::shared_ptr<model::RateLimitProvider> rate_limit_provider;
  std::shared_ptr<model::SourceGenerator> dynamic_source_generator;
  std::shared_ptr<model::PodListener> pod_listener;
  std::shared_ptr<model::PodCounter> pod_counter;
  std::shared_ptr<model::SelfConfigurationLoader> self_configuration_loader;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> leader_engine;
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval_configurator;
  std::shared_ptr<model::HealthManager> health_manager;
  std::shared_ptr<model::ThrottleManager> throttle_manager;
  std::shared_ptr<model::ICompactorClient> compactor_client;
};

// Applied to the slots under the holder's lock: an option must not call the holder.
using RuntimeOption = std::function<void(ProcessSlots&)>;

// These replace an absent service with its do-nothing form.
RuntimeOption WithFqPusher(std::shared_ptr<model::InternalPusher> pusher);
RuntimeOption WithAdminClient(std::shared_ptr<model::AdminClient> client);
RuntimeOption WithAggregatorClient(std::shared_ptr<rpc::v1::Aggregator> client);
RuntimeOption WithAttributeProvider(std::shared_ptr<model::AttributeProvider> provider);
RuntimeOption WithEventManager(std::shared_ptr<model::EventManager> manager);
RuntimeOption WithPodListener(std::shared_ptr<model::PodListener> listener);
RuntimeOption WithSelfConfigurationLoader(std::shared_ptr<model::SelfConfigurationLoader> loader);
RuntimeOption WithMetricReportIntervalConfigurator(
    std::shared_ptr<model::MetricReportIntervalConfigurator> configurator);
RuntimeOption WithLogger(std::shared_ptr<Logger> logger);
RuntimeOption WithHealthManager(std::shared_ptr<model::HealthManager> manager);
RuntimeOption WithThrottleManager(std::shared_ptr<model::ThrottleManager> manager);
// These store what they are given, nothing included.
RuntimeOption WithRateLimiter(std::shared_ptr<model::RateLimitProvider> provider);
RuntimeOption WithDynamicSourceGenerator(std::shared_ptr<model::SourceGenerator> generator);
RuntimeOption WithPodCounter(std::shared_ptr<model::PodCounter> counter);
RuntimeOption WithCompactorClient(std::shared_ptr<model::ICompactorClient> client);

// The shared do-nothing services the holders fall back to.
const std::shared_ptr<model::NoOpEventMgr>& SharedNoOpEventMgr();
const std::shared_ptr<model::InternalPusher>& SharedNoOpFQPusher();

class ProcessRuntime : public RunSettingsGetters<ProcessRuntime> {
 public:
  using Config = ProcessConfig;

  // The state at process start: a default logger and the no-op health manager, every other
  // slot empty, zero settings.
  ProcessRuntime();

  // The one holder of the process.
  static ProcessRuntime& Process();

  // Starts a run: replaces the settings and start time, applies the options, fills the empty
  // slots that have a do-nothing form, clears the stopping flag and logs the settings.
  void Initialize(const std::vector<RuntimeOption>& options, const Config& conf);
  // Applies further options; fills nothing by itself.
  void WithOptions(const std::vector<RuntimeOption>& options);

  std::chrono::system_clock::time_point InitTime() const;
  // The settings of the current run. Initialize replaces the record whole and never changes it
  // in place, so a component may keep the snapshot it took for as long as it runs.
  std::shared_ptr<const Config> Settings() const;
  // The run's logger, event manager, health manager, settings and the system clock, taken
  // together under the lock; absent services are their do-nothing forms.
  model::RunServices Services() const;
  void SetLeaderEngine(std::shared_ptr<platform::kubernetes::K8sLeaderEngine> engine);
  void SetAgentStopping();
  bool IsAgentStopping() const;

  // Service getters.
  // Stores the do-nothing pusher first when the slot is empty.
  std::shared_ptr<model::InternalPusher> FQPusher();
  std::shared_ptr<model::AdminClient> FQClient() const;
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const;
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const;
  std::shared_ptr<model::EventManager> GetEventManager() const;
  std::shared_ptr<model::RateLimitProvider> GetRateLimitProvider() const;
  std::shared_ptr<model::SourceGenerator> GetDynamicSourceGenerator() const;
  std::shared_ptr<model::PodListener> GetPodListener() const;
  std::shared_ptr<model::PodCounter> GetPodCounter() const;
  std::shared_ptr<model::SelfConfigurationLoader> GetSelfConfigurationLoader() const;
  std::shared_ptr<holders::Logger> Logger() const;
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> GetLeaderEngine() const;
  // Stores a fixed configurator of the recording interval first when the slot is empty.
  std::shared_ptr<model::MetricReportIntervalConfigurator> GetReportIntervalConfigurator();
  std::shared_ptr<model::HealthManager> GetHealthManager() const;
  std::shared_ptr<model::ThrottleManager> GetThrottleManager() const;
  std::shared_ptr<model::ICompactorClient> GetCompactorClient() const;

  // The settings getters come from RunSettingsGetters, and this one of the workflow's own field.
  bool GetGranularIncomingMetricsEnabled() const;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point start_time_;
  std::shared_ptr<const Config> conf_ = std::make_shared<const Config>();
  bool stopping_ = false;
  ProcessSlots slots_;
};

// The package-level operations on the process's holder.
void Initialize(const std::vector<RuntimeOption>& options, const ProcessConfig& conf);
void WithOptions(const std::vector<RuntimeOption>& options);
// True exactly when FQ_CLUSTER_AGENT is "1" in the process environment, read at each call.
bool IsClusterAgent();
// True exactly when FQ_ROUTER_PROCESS_METRICS_ENABLED is "1", read at each call.
bool RouterProcessingMetricsEnabled();

}  // namespace fq::holders
