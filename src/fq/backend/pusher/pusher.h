// The workflow generation's backend pusher: the process's one internal pusher. It splits each
// observation batch into one list per kind (archive, anomaly capture, health, log, metric) and
// hands the lists to its sender (sender.h), which keeps each kind's current repository and
// queues each list there.
//
//   auto p = pusher::NewPusher(view, {{"metric", true}, {"heartbeat", true}}, false, filter, {});
//   (*p)->BatchPush(observations);
//   (*p)->SaveHealth(ctx, entries);
//   (*p)->Stop(deadline);   // the loop, discovery, the repositories, then their streamers
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/backend/pusher/sender.h"
#include "fq/model/contracts.h"
#include "fq/model/health.h"
#include "fq/model/pusher.h"

namespace fq::backend::pusher {

inline constexpr std::string_view kPusherName = "Fernquill-Backend-Pusher";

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
  // the rediscovery loop and the alert subscription; the streamers run under `ctx`. A second
  // call does nothing, so a run's start finds the pusher the process started running.
  Result<void> Start(const Context& ctx) override;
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

  bool Running() const { return sender_->Running(); }
  // One selection of every switched-on kind's repository.
  Result<void> DiscoverRepos(const Context& ctx) { return sender_->DiscoverRepos(ctx); }
  // A failed rediscovery: kept for the health report (until the next failure) and counted;
  // logged at error level from the 30th within an hour.
  void RecordDiscoveryFailure(const Error& err) { sender_->RecordDiscoveryFailure(err); }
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

  std::shared_ptr<repo::archive::Repo> ArchiveRepo() const { return sender_->ArchiveRepo(); }
  std::shared_ptr<repo::fqac::Repo> FqacRepo() const { return sender_->FqacRepo(); }
  std::shared_ptr<repo::health::Repo> HealthRepo() const { return sender_->HealthRepo(); }
  std::shared_ptr<repo::log::Repo> LogRepo() const { return sender_->LogRepo(); }
  std::shared_ptr<repo::metric::Repo> MetricRepo() const { return sender_->MetricRepo(); }
  double ThrottledArchiveCount() const { return sender_->ThrottledArchiveCount(); }
  double ThrottledLogCount() const { return sender_->ThrottledLogCount(); }
  double ThrottledMetricCount() const { return sender_->ThrottledMetricCount(); }
  double RecentGetRepoFailures() const { return sender_->RecentGetRepoFailures(); }

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(
      const Context&, PusherView, std::map<std::string, bool>, bool,
      std::shared_ptr<model::MetricColumnFilterConfigurator>,
      std::shared_ptr<model::ICompactorClient>);
  Result<void> StopParts(const Context& deadline);
  bool On(std::string_view data_set) const { return sender_->On(data_set); }

  PusherView rt_;
  std::string host_;
  model::Features features_;
  bool custom_labels_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  std::shared_ptr<RepoSender> sender_;
};

// Without an organisation id: "Org ID is empty so fernquill pusher will be disabled" and a
// pusher that is never started and sends nothing. Otherwise the pusher is started with `ctx`,
// the run's context; a failed start ("failed to start pusher, err: %v") leaves nothing running.
Result<std::shared_ptr<Pusher>> NewPusher(
    const Context& ctx, PusherView rt, std::map<std::string, bool> data_sets, bool custom_labels,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
    std::shared_ptr<model::ICompactorClient> compactor);

}  // namespace fq::backend::pusher
