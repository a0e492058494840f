// The road to the backend's own stores that both generations' backend pushers share: the
// discovery manager and the repository factory, the current repository of each kind
// (archive, anomaly capture, health, log, metric) reselected every 60 seconds, the throttle
// and failure counters, and the queueing of each kind's list on its repository. Each
// generation's pusher turns its own input into those lists and keeps its own texts.
//
//   auto s = std::make_shared<pusher::RepoSender>(view, texts);
//   s->Start(ctx);                // discovery, the streamers, the first selection, the loop
//   s->SendLogs(logs, options);   // queued on the log repository current when it runs
//   if (s->BeginStop()) s->FinishStop(deadline);
#pragma once

#include <atomic>
#include <functional>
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
#include "fq/output/streamer.h"
#include "fq/stores/elastic/documents.h"

namespace fq::backend::pusher {

inline constexpr Duration kDiscoveryInterval = std::chrono::seconds(60);
inline constexpr Duration kStartRetryTime = std::chrono::seconds(10);
inline constexpr Duration kStartRetryInterval = std::chrono::milliseconds(100);
// Half the rediscoveries of one hour.
inline constexpr double kDiscoveryFailureLimitPerHour =
    static_cast<double>((std::chrono::hours(1) / kDiscoveryInterval) / 2);

// The data sets the map turns on, as features.
model::Features FeaturesOf(const std::map<std::string, bool>& data_sets);

// What the sender takes of its owner's run.
struct SenderView {
  std::string name;        // the owner's name, in its log lines
  std::string parts_name;  // the name of the discovery manager and the repository factory
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::EventManager> events;  // none: no alert subscription
  std::shared_ptr<model::HealthManager> health;
  std::shared_ptr<model::ThrottleManager> throttle;
  std::shared_ptr<model::SelfConfigurationLoader> loader;
  std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter;  // none: keep all
  std::shared_ptr<model::ICompactorClient> compactor;                    // none: no compaction
  std::shared_ptr<runtime::Logger> logger;  // the process's default when null
  Clock* clock = nullptr;                   // the system clock when null
  output::StreamerView streamer;            // the repositories' streamers
  std::string tag;
  std::string host;
  std::string org_id;  // empty: a sender that is never started and sends nothing
  std::string agent_mode;
};

// The lines that tell the generations apart in the log and the health report.
struct SenderTexts {
  std::string loop_started;            // written as it stands when the loop starts
  std::string_view discovery_trace;    // "%s" (the name) before each selection; empty: none
  std::string_view failures_in_hour;   // "%d" (failures in the last hour) and "%v" (the error)
  std::string_view failure;            // "%v" (the error), below the hour's limit
  std::string_view no_discovery_error; // "last_discovery_err" before any failure
};

class RepoSender final : public model::Subscriber,
                         public std::enable_shared_from_this<RepoSender> {
 public:
  RepoSender(SenderView view, std::map<std::string, bool> data_sets, SenderTexts texts);
  ~RepoSender() override;

  RepoSender(const RepoSender&) = delete;
  RepoSender& operator=(const RepoSender&) = delete;

  // Its owner's name: the key of its alert subscription.
  std::string Name() const override { return view_.name; }
  // False without an organisation id: such a sender never starts.
  bool Enabled() const { return discovery_ != nullptr; }
  // Discovery, the streamers, the first selection (retried for up to 10 s), the alert
  // subscription and the rediscovery loop; the repositories' streamers run under `ctx`, the
  // context of the pusher that starts the sender. A second call, or one on a disabled sender,
  // does nothing. A failed start leaves what it started for FinishStop.
  Result<void> Start(const Context& ctx);
  // True for the one caller that moves a running sender to stopped; that caller then calls
  // FinishStop, which stops the loop, the subscription, discovery (within `deadline`), the
  // repositories and then their streamers (which write what is still queued, for up to 8 s).
  bool BeginStop();
  Result<void> FinishStop(const Context& deadline);
  bool Running() const { return running_.load(); }

  bool On(std::string_view data_set) const;
  // One selection of every switched-on kind's repository.
  Result<void> DiscoverRepos(const Context& ctx);
  // A failed rediscovery: kept for the health report (until the next failure) and counted;
  // logged at error level from the 30th within an hour.
  void RecordDiscoveryFailure(const Error& err);
  // Caches the capture's path of a triggered backend alert.
  void ProcessEvent(const model::EventData& event) override;

  // ---- gates: each counts what it throttles ----
  // No archive repository, or a throttled one: false.
  bool ArchiveAllowed();
  // No log repository, or a throttled one: false; `traced_name` names the throttled record at
  // trace level (none when empty).
  bool LogAllowed(std::string_view traced_name);
  // A metric repository that is throttled.
  bool MetricThrottled();

  // ---- queueing: an empty list, or a kind without a repository, queues nothing ----
  Result<void> SendArchives(std::vector<model::ArchiveData> list,
                            const model::PushOptions& options);
  Result<void> SendFqacLogs(std::vector<stores::elastic::Log> list,
                            const model::PushOptions& options);
  Result<void> SendHealth(std::vector<model::HealthEntry> list, const model::PushOptions& options);
  Result<void> SendLogs(std::vector<stores::elastic::Log> list, const model::PushOptions& options);
  // The column filter drops its columns first.
  Result<void> SendMetrics(std::vector<model::DataPoint> list, const model::PushOptions& options);

  // "started_at" (the time of the last start as RFC 3339 text), "last_discovery_err" and the
  // four one-hour counts.
  void AddHealth(fq::Health& h) const;
  int64_t TotalBytes() const;
  // None while not running or without an archive repository.
  std::optional<model::ArchiveStoreConf> GetArchiveStoreConf() const;

  std::shared_ptr<repo::archive::Repo> ArchiveRepo() const { return repos_.archive.Get(); }
  std::shared_ptr<repo::fqac::Repo> FqacRepo() const { return repos_.fqac.Get(); }
  std::shared_ptr<repo::health::Repo> HealthRepo() const { return repos_.health.Get(); }
  std::shared_ptr<repo::log::Repo> LogRepo() const { return repos_.log.Get(); }
  std::shared_ptr<repo::metric::Repo> MetricRepo() const { return repos_.metric.Get(); }
  double ThrottledArchiveCount() const { return Count(throttled_archive_); }
  double ThrottledLogCount() const { return Count(throttled_log_); }
  double ThrottledMetricCount() const { return Count(throttled_metric_); }
  double RecentGetRepoFailures() const { return Count(recent_get_repo_failures_); }

  runtime::Logger& logger() const { return *logger_; }
  Clock& clock() const { return clock_; }

 private:
  static double Count(const std::shared_ptr<metrics::Counter>& c) { return c ? c->Get() : 0; }
  void Run();
  void StopCounters();

  SenderView view_;
  std::map<std::string, bool> data_sets_;
  SenderTexts texts_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  std::atomic<bool> running_{false};
  bool loop_started_ = false;
  Channel<bool> stop_{1};
  Task task_;
  std::atomic<int64_t> started_at_ns_{0};  // Unix nanoseconds; 0 while never started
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

}  // namespace fq::backend::pusher
