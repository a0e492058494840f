// Which stores the backend assigns to the organisation, by data kind: asked once at Start
// (retried for up to 10 s) and then every 10 minutes. The self-configuration decides whether
// anomaly captures, health entries and metrics go to presigned S3 uploads.
//
//   auto m = discover::NewManager(view, "fq");
//   if (auto started = m->Start(ctx); !started) ... // the first discovery failed
//   auto logs = m->GetBackends("log");               // one ElasticResourcePayload, or none
//   m->Stop(deadline);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/metrics/instruments.h"
#include "fq/model/backend_services.h"
#include "fq/backend/discover/discovery.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"

namespace fq::runtime {
class Logger;
}

namespace fq::backend::discover {

inline constexpr Duration kDiscoveryInterval = std::chrono::minutes(10);
inline constexpr int kDiscoveryFailureLimitPerHour = 3;
inline constexpr Duration kStartRetryTime = std::chrono::seconds(10);
inline constexpr Duration kStartRetryInterval = std::chrono::milliseconds(100);

inline constexpr std::string_view kArchive = "archive";
inline constexpr std::string_view kFqac = "fqac";
inline constexpr std::string_view kHealth = "health";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kMetric = "metric";

// The metric report configuration as the first entry of the "metric" list: it stands for the
// S3 upload of metric files.
class MetricReportPayload final : public model::BackendPayload {
 public:
  explicit MetricReportPayload(model::MetricReportConfigurationPayload conf)
      : conf_(std::move(conf)) {}
  std::string UniqueCode() const override { return conf_.UniqueCode(); }
  const model::MetricReportConfigurationPayload& conf() const { return conf_; }

 private:
  model::MetricReportConfigurationPayload conf_;
};

// What the manager takes of its run.
struct DiscoveryView {
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::EventManager> events;       // none: no subscription
  std::shared_ptr<model::HealthManager> health;      // the do-nothing one when null
  std::shared_ptr<model::ThrottleManager> throttle;  // handed to the repositories
  std::shared_ptr<model::SelfConfigurationLoader> loader;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = nullptr;  // the system clock when null
  std::string tag;
  std::string host;
};

class Manager final : public DiscoveryManager,
                      public model::Subscriber,
                      public model::Reporter,
                      public std::enable_shared_from_this<Manager> {
 public:
  Manager(DiscoveryView rt, std::string_view name);
  ~Manager() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  std::shared_ptr<model::AdminClient> GetAdminClient() override { return rt_.admin; }
  std::shared_ptr<model::ThrottleManager> GetThrottleManager() override { return rt_.throttle; }
  // Nothing before Start and after Stop.
  std::optional<std::vector<std::shared_ptr<model::BackendPayload>>> GetBackends(
      std::string_view type) override;
  Result<model::MetricReportConfigurationPayload> MetricsIngestionSettings() override;
  void ProcessEvent(const model::EventData& event) override;
  model::Health Health() override;

  // One discovery of every kind, in the order archive, log, fqac, health, metric.
  Result<void> Discover(const Context& ctx);
  void ApplySelfConfiguration(const std::shared_ptr<model::AgentLogIngestResourcePayload>& conf);

 private:
  Result<void> DiscoverArchive(const Context& ctx);
  Result<void> DiscoverLog(const Context& ctx);
  void DiscoverFqac();
  void DiscoverHealth();
  Result<void> DiscoverMetric(const Context& ctx);
  void Run();

  std::string name_;
  DiscoveryView rt_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::atomic<int32_t> running_{0};
  bool loop_started_ = false;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<model::BackendPayload>>, std::less<>> backends_;
  std::shared_ptr<model::FQACReportConfiguration> fqac_conf_;
  std::shared_ptr<model::HealthReportConfiguration> health_conf_;
  std::shared_ptr<model::MetricReportConfigurationPayload> metric_conf_;
  std::shared_ptr<metrics::Counter> failures_;
  mutable std::mutex last_err_mu_;
  std::optional<Error> last_err_;
  Channel<bool> stop_{1};
  Task task_;
};

std::shared_ptr<Manager> NewManager(DiscoveryView rt, std::string_view name);

}  // namespace fq::backend::discover
