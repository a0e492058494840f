// The graph generation's road to the backend's own stores: one strategy per run, behind the
// run's shared backend pusher. It keeps one repository per kind (anomaly captures, health,
// logs, metrics), reselected every 60 seconds from what the discovery manager found, turns each
// submitted item into the record of its kind and queues each kind's list on its repository.
//
//   auto s = backend::NewPushStrategy(view, data_sets, /*custom_labels=*/false);
//   auto pusher = outputs::NewPusher(view.dest, *s, 2, {outputs::WithInternal()});
//   (*pusher)->BatchPush(items, {});
//   (*pusher)->Stop(deadline);   // discovery, then the repositories, then their streamers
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
#include "fq/metrics/instruments.h"
#include "fq/model/contracts.h"
#include "fq/output/streaming_destination.h"

namespace fq::graph::outputs::backend {

inline constexpr std::string_view kStrategyName = "Fernquill-Backend-Strategy";
inline constexpr Duration kRediscoveryInterval = std::chrono::seconds(60);
inline constexpr Duration kStartRetryTime = std::chrono::seconds(10);
inline constexpr Duration kStartRetryInterval = std::chrono::milliseconds(100);

// What the strategy takes of the run beyond a destination's view.
struct StrategyView {
  output::DestinationView dest;
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::ThrottleManager> throttle;
  std::shared_ptr<model::SelfConfigurationLoader> loader;
  std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter;  // none: keep all
};

class PushStrategy final : public output::StreamingDestination,
                           public model::Subscriber,
                           public std::enable_shared_from_this<PushStrategy> {
 public:
  PushStrategy(StrategyView view, model::Features features, std::map<std::string, bool> data_sets,
               bool custom_labels);
  ~PushStrategy() override;

  std::string Name() const override { return StreamingDestination::Name(); }
  // Sorts the items into their kinds' lists and queues one item per kind.
  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) override;
  // Stops the strategy's own work too when it was never started as a destination.
  Result<void> Stop(const Context& deadline) override;
  // The bytes the repositories' streamers wrote.
  int64_t TotalBytes() const override;
  void ProcessEvent(const model::EventData& event) override;
  // The archive store's settings: none while not running or before the first selection (the
  // empty record from the no-op repository).
  std::optional<model::ArchiveStoreConf> GetArchiveStoreConf() const;
  bool Running() const { return running_.load(); }

  // One selection of every kind's repository.
  Result<void> DiscoverRepos(const Context& ctx);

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
    return repos_.archive.Get();
  }
  std::shared_ptr<fq::backend::repo::fqac::Repo> FqacRepo() const { return repos_.fqac.Get(); }
  std::shared_ptr<fq::backend::repo::health::Repo> HealthRepo() const { return repos_.health.Get(); }
  std::shared_ptr<fq::backend::repo::log::Repo> LogRepo() const { return repos_.log.Get(); }
  std::shared_ptr<fq::backend::repo::metric::Repo> MetricRepo() const { return repos_.metric.Get(); }
  double ThrottledArchiveCount() const;
  double ThrottledLogCount() const;
  double ThrottledMetricCount() const;

 private:
  friend Result<std::shared_ptr<PushStrategy>> NewPushStrategy(StrategyView,
                                                               std::map<std::string, bool>, bool);
  Result<void> StartStep();
  Result<void> StopStep();
  void HealthStep(fq::Health& h);
  void Run();
  bool On(std::string_view data_set) const;
  bool MetricAndHeartbeatCheck(std::string_view prefix, std::string_view name);
  void AssignSourceAttributes(const item::DefaultItem& item,
                              std::map<std::string, std::string>& attributes) const;
  std::optional<std::map<std::string, std::string>> ExtractCustomLabels(item::Item& item);
  void Fail(const Error& err, std::string_view format_text);

  StrategyView view_;
  std::map<std::string, bool> data_sets_;
  bool custom_labels_;
  std::string org_id_;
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
  std::shared_ptr<fq::backend::discover::Manager> discovery_;
  std::shared_ptr<fq::backend::repo::Factory> factory_;
  fq::backend::repo::Deps deps_;
  fq::backend::repo::RepoSet repos_;
};

// The data sets the map turns on, as the features of the strategy.
model::Features FeaturesOf(const std::map<std::string, bool>& data_sets);

// "Org ID is empty so fernquill push strategy will be disabled" without an organisation id;
// such a strategy sends nothing. A start-up selection that still fails after 10 s fails.
Result<std::shared_ptr<PushStrategy>> NewPushStrategy(StrategyView view,
                                                      std::map<std::string, bool> data_sets,
                                                      bool custom_labels);

}  // namespace fq::graph::outputs::backend
