// The graph generation's road to the backend's own stores: one destination per run, behind the
// run's shared backend pusher. It turns each submitted item into the record of its kind and
// hands each kind's list to the sender both generations share (backend/pusher/sender.h), which
// keeps each kind's current repository and queues the list there.
//
//   auto s = backend::NewBackendDestination(ctx, view, data_sets, /*custom_labels=*/false);
//   auto pusher = outputs::NewPusher(view.dest, *s, {outputs::WithInternal()});
//   (*pusher)->BatchPush(items, {});
//   (*pusher)->Stop(deadline);   // discovery, then the repositories, then their streamers
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/backend/pusher/sender.h"
#include "fq/model/contracts.h"
#include "fq/output/streaming_destination.h"

namespace fq::graph::outputs::backend {

inline constexpr std::string_view kStrategyName = "Fernquill-Backend-Strategy";
inline constexpr Duration kRediscoveryInterval = fq::backend::pusher::kDiscoveryInterval;
inline constexpr Duration kStartRetryTime = fq::backend::pusher::kStartRetryTime;
inline constexpr Duration kStartRetryInterval = fq::backend::pusher::kStartRetryInterval;

// What the destination takes of the run beyond a destination's view.
struct BackendDestinationView {
  output::DestinationView dest;
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::ThrottleManager> throttle;
  std::shared_ptr<model::SelfConfigurationLoader> loader;
  std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter;  // none: keep all
};

class BackendDestination final : public output::StreamingDestination,
                                 public model::Subscriber,
                                 public std::enable_shared_from_this<BackendDestination> {
 public:
  BackendDestination(BackendDestinationView view, model::Features features,
                     std::map<std::string, bool> data_sets, bool custom_labels);
  ~BackendDestination() override;

  std::string Name() const override { return StreamingDestination::Name(); }
  // Sorts the items into their kinds' lists and queues one item per kind.
  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) override;
  // Stops the destination's own work too when it was never started as a destination.
  Result<void> Stop(const Context& deadline) override;
  // The bytes the repositories' streamers wrote.
  int64_t TotalBytes() const override;
  void ProcessEvent(const model::EventData& event) override;
  // The archive store's settings: none while not running or before the first selection (the
  // empty record from the no-op repository).
  std::optional<model::ArchiveStoreConf> GetArchiveStoreConf() const;
  bool Running() const { return sender_->Running(); }

  // One selection of every kind's repository.
  Result<void> DiscoverRepos(const Context& ctx) { return sender_->DiscoverRepos(ctx); }

  // ---- records, exposed for their tests ----
  std::optional<stores::elastic::Log> CreateTemplateLog(item::Item& item);
  bool PopulateLogFromRawLog(item::Item& item, stores::elastic::Log& log);
  bool PopulateLogFromAlert(item::Item& item, stores::elastic::Log& log);
  bool PopulateLogFromK8sEvent(item::Item& item, stores::elastic::Log& log);
  bool PopulateLogFromFqac(item::Item& item, stores::elastic::Log& log);
  // The pattern record (when "cluster_pattern" is on) and the sample records.
  bool CraftLogsFromClusterPatternSamples(item::Item& item, const stores::elastic::Log& tmpl,
                                          std::vector<stores::elastic::Log>& out);
  std::optional<model::HealthEntry> GetHealthEntry(item::Item& item);
  std::optional<model::DataPoint> GetDatapoint(item::Item& item);

  // The current repositories; null until the first selection that makes one.
  std::shared_ptr<fq::backend::repo::archive::Repo> ArchiveRepo() const {
    return sender_->ArchiveRepo();
  }
  std::shared_ptr<fq::backend::repo::fqac::Repo> FqacRepo() const { return sender_->FqacRepo(); }
  std::shared_ptr<fq::backend::repo::health::Repo> HealthRepo() const {
    return sender_->HealthRepo();
  }
  std::shared_ptr<fq::backend::repo::log::Repo> LogRepo() const { return sender_->LogRepo(); }
  std::shared_ptr<fq::backend::repo::metric::Repo> MetricRepo() const {
    return sender_->MetricRepo();
  }
  double ThrottledArchiveCount() const { return sender_->ThrottledArchiveCount(); }
  double ThrottledLogCount() const { return sender_->ThrottledLogCount(); }
  double ThrottledMetricCount() const { return sender_->ThrottledMetricCount(); }

 private:
  friend Result<std::shared_ptr<BackendDestination>> NewBackendDestination(
      const Context&, BackendDestinationView, std::map<std::string, bool>, bool);
  Result<void> StopStep(const Context& deadline);
  bool On(std::string_view data_set) const { return sender_->On(data_set); }
  bool MetricAndHeartbeatCheck(std::string_view prefix, std::string_view name);
  void AssignSourceAttributes(const item::DefaultItem& item,
                              std::map<std::string, std::string>& attributes) const;
  std::optional<std::map<std::string, std::string>> ExtractCustomLabels(item::Item& item);
  void Fail(const Error& err, std::string_view format_text);

  BackendDestinationView view_;
  bool custom_labels_;
  std::string org_id_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  std::shared_ptr<fq::backend::pusher::RepoSender> sender_;
};

// The data sets the map turns on, as the features of the destination.
model::Features FeaturesOf(const std::map<std::string, bool>& data_sets);

// "Org ID is empty so fernquill push strategy will be disabled" without an organisation id;
// such a destination sends nothing. A start-up selection that still fails after 10 s fails.
// The repositories' streamers run under `ctx`, the run's context.
Result<std::shared_ptr<BackendDestination>> NewBackendDestination(
    const Context& ctx, BackendDestinationView view, std::map<std::string, bool> data_sets,
    bool custom_labels);

}  // namespace fq::graph::outputs::backend
