// The workflow generation's backend pusher: the process's one internal pusher. It keeps the
// current repository of each of five kinds (archive, anomaly capture, health, log, metric),
// reselected every 60 seconds from what the discovery manager found, splits each observation
// batch into one list per kind, and queues each list on its repository. The queued work
// writes through the kind's repository current when it runs.
//
//   auto p = pusher::NewPusher(view, {{"metric", true}, {"heartbeat", true}}, false, filter, {});
//   (*p)->BatchPush(observations);
//   (*p)->SaveHealth(ctx, entries);
//   (*p)->Stop(deadline);   // the loop, discovery, the repositories, then their streamers
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/backend/discover/manager.h"
#include "fq/backend/repo/set.h"
#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/base/utils.h"
#include "fq/metrics/instruments.h"
#include "fq/model/contracts.h"
#include "fq/model/health.h"
#include "fq/model/pusher.h"

namespace fq::backend::pusher {

inline constexpr std::string_view kPusherName = "Fernquill-Backend-Pusher";
inline constexpr Duration kDiscoveryInterval = std::chrono::seconds(60);
inline constexpr Duration kStartRetryTime = std::chrono::seconds(10);
inline constexpr Duration kStartRetryInterval = std::chrono::milliseconds(100);
// Half the rediscoveries of one hour.
inline constexpr double kDiscoveryFailureLimitPerHour =
    static_cast<double>((std::chrono::hours(1) / kDiscoveryInterval) / 2);

// What the pusher takes of its run.
struct PusherView {
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::EventManager> events;       // none: no alert subscription
  std::shared_ptr<model::HealthManager> health;      // none: no health report
  std::shared_ptr<model::ThrottleManager> throttle;  // handed to the repositories
  std::shared_ptr<model::SelfConfigurationLoader> loader;
  std::shared_ptr<runtime::Logger> logger;  // the process's default when null
  Clock* clock = nullptr;                   // the system clock when null
  std::string tag;
  std::string config_id;
  std::string org_id;  // empty: a pusher that sends nothing
  std::string agent_mode;
  std::string host;  // runtime::Hostname() when empty
};

// The data sets the map turns on, as features.
model::Features FeaturesOf(const std::map<std::string, bool>& data_sets);

class Pusher final : public model::InternalPusher,
                     public model::HealthPusher,
                     public model::Subscriber,
                     public model::Reporter,
                     public std::enable_shared_from_this<Pusher> {
 public:
  Pusher(PusherView rt, std::map<std::string, bool> data_sets, bool custom_labels,
         std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
         std::shared_ptr<model::ICompactorClient> compactor);
  ~Pusher() override;

  std::string Name() const override { return std::string(kPusherName); }
  // Discovery, the streamers, the first selection (retried for up to 10 s), the health report,
  // the rediscovery loop and the alert subscription. A second call does nothing.
  Result<void> Start();
  Result<void> Stop(const Context& deadline) override;

  Result<void> BatchPush(const model::Observations& batch) override;
  model::Features Features() const override { return features_; }
  Result<void> SaveAlert(const model::AlertRecord& alert,
                         const model::ObservationAttributes& attributes) override;
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override;
  int64_t TotalBytes() const override;
  std::optional<model::ArchiveStoreConf> GetArchiveStoreConf() const override;
  void ProcessEvent(const model::EventData& event) override;
  model::Health Health() override;

  bool Running() const { return running_.load(); }
  // One selection of every switched-on kind's repository.
  Result<void> DiscoverRepos(const Context& ctx);
  // A failed rediscovery: kept for the health report (until the next failure) and counted;
  // logged at error level from the 30th within an hour.
  void RecordDiscoveryFailure(const Error& err);
  // Heartbeat-like metrics follow "heartbeat" and are never throttled; the others follow
  // "metric" and the metric store's throttle (counted).
  bool IsMetricAllowed(const model::ObservationAttributes& a);

  // ---- records, exposed for their tests ----
  // None for an unsupported log type, a capture without "capture_id", or a pattern whose
  // count or score is not a number.
  std::optional<stores::elastic::Log> CreateLog(const model::ObservationAttributes& a,
                                                const model::Observation& o) const;
  std::optional<stores::elastic::Log> CreateEvent(const model::ObservationAttributes& a,
                                                  const model::Observation& o) const;
  model::DataPoint CreateMetric(const model::ObservationAttributes& a,
                                const model::Observation& o) const;
  std::optional<std::map<std::string, std::string>> ExtractCustomLabels(
      const model::ObservationAttributes& a, const model::Observation& o) const;
  stores::elastic::Log AlertLog(const model::AlertRecord& alert) const;

  std::shared_ptr<repo::archive::Repo> ArchiveRepo() const { return repos_.archive.Get(); }
  std::shared_ptr<repo::fqac::Repo> FqacRepo() const { return repos_.fqac.Get(); }
  std::shared_ptr<repo::health::Repo> HealthRepo() const { return repos_.health.Get(); }
  std::shared_ptr<repo::log::Repo> LogRepo() const { return repos_.log.Get(); }
  std::shared_ptr<repo::metric::Repo> MetricRepo() const { return repos_.metric.Get(); }
  double ThrottledArchiveCount() const;
  double ThrottledLogCount() const;
  double ThrottledMetricCount() const;
  double RecentGetRepoFailures() const;

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(
      PusherView, std::map<std::string, bool>, bool,
      std::shared_ptr<model::MetricColumnFilterConfigurator>,
      std::shared_ptr<model::ICompactorClient>);
  void Run();
  Result<void> StopParts();
  bool On(std::string_view data_set) const;
  bool IsLogAllowed(const model::ObservationAttributes& a);
  bool IsArchiveAllowed();
  Result<void> SendArchiveDatas(std::vector<model::ArchiveData> list,
                                const model::PushOptions& options);
  Result<void> SendFqacLogs(std::vector<stores::elastic::Log> list,
                            const model::PushOptions& options);
  Result<void> SendLogs(std::vector<stores::elastic::Log> list, const model::PushOptions& options);
  Result<void> SendMetrics(std::vector<model::DataPoint> list, const model::PushOptions& options);

  PusherView rt_;
  std::string host_;
  std::map<std::string, bool> data_sets_;
  model::Features features_;
  bool custom_labels_;
  std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  std::atomic<bool> running_{false};
  bool loop_started_ = false;
  Channel<bool> stop_{1};
  Task task_;
  std::atomic<int64_t> started_at_ms_{0};
  utils::AtomicError last_discovery_err_;
  std::shared_ptr<metrics::Counter> recent_get_repo_failures_;
  std::shared_ptr<metrics::Counter> throttled_archive_;
  std::shared_ptr<metrics::Counter> throttled_log_;
  std::shared_ptr<metrics::Counter> throttled_metric_;
  std::shared_ptr<discover::Manager> discovery_;
  std::shared_ptr<repo::Factory> factory_;
  repo::Deps deps_;
  repo::RepoSet repos_;
};

// Without an organisation id: "Org ID is empty so fernquill pusher will be disabled" and a
// pusher that is never started and sends nothing. Otherwise the pusher is started; a failed
// start ("failed to start pusher, err: %v") leaves nothing running.
Result<std::shared_ptr<Pusher>> NewPusher(
    PusherView rt, std::map<std::string, bool> data_sets, bool custom_labels,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
    std::shared_ptr<model::ICompactorClient> compactor);

}  // namespace fq::backend::pusher
