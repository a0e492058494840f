// Doubles of the notifiers' run: a pusher that records saved alerts, an event manager that
// records emissions, a backend client that answers the similar-alert query, and a notifier
// whose answers a test scripts.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fq/model/alert.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/noop.h"
#include "fq/model/notifier.h"
#include "fq/model/pusher.h"

namespace fq::output::notify::testing {

class RecordingPusher final : public model::Pusher {
 public:
  Result<void> BatchPush(const model::Observations&) override { return Ok(); }
  model::Features Features() const override { return {}; }
  Result<void> SaveAlert(const model::AlertRecord& alert,
                         const model::ObservationAttributes&) override {
    std::lock_guard lock(mu);
    saved.push_back(alert);
    if (fail) return Errorf("backend down");
    return Ok();
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    return Ok();
  }
  int64_t TotalBytes() const override { return 0; }

  std::mutex mu;
  std::vector<model::AlertRecord> saved;
  bool fail = false;
};

class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& event) override {
    std::lock_guard lock(mu);
    events.push_back(event);
    return true;
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}

  std::mutex mu;
  std::vector<model::EventData> events;
};

// Answers GetSimilarAlerts through `similar`; everything else as the do-nothing client.
class SimilarAlertsClient final : public model::AdminClient {
 public:
  using SimilarFn = std::function<Result<std::vector<model::AlertRecord>>(const Context&)>;
  explicit SimilarAlertsClient(SimilarFn fn) : similar_(std::move(fn)) {}

  Result<std::vector<model::AlertRecord>> GetSimilarAlerts(
      const Context& c, Duration lookback, std::string_view, std::string_view, std::string_view,
      const std::map<std::string, std::string>&) override {
    lookbacks.push_back(lookback);
    return similar_(c);
  }
  std::vector<Duration> lookbacks;

  Result<std::optional<model::AgentSelfLogsBackend>> GetAgentLogConfiguration(
      const Context& c) override {
    return noop_.GetAgentLogConfiguration(c);
  }
  Result<std::vector<model::AlertRecord>> GetAlertsByTag(const Context& c, model::TimePoint a,
                                                         model::TimePoint b) override {
    return noop_.GetAlertsByTag(c, a, b);
  }
  Result<std::optional<model::ArchiveStoreBackend>> GetArchiveBackend(const Context& c) override {
    return noop_.GetArchiveBackend(c);
  }
  Result<model::DataPreferences> GetDataPreferences(const Context& c) override {
    return noop_.GetDataPreferences(c);
  }
  Result<std::optional<model::LogBackend>> GetLogBackend(const Context& c) override {
    return noop_.GetLogBackend(c);
  }
  Result<model::LogSearchSetting> GetLogSearchSettings(const Context& c) override {
    return noop_.GetLogSearchSettings(c);
  }
  Result<std::optional<model::MetricBackend>> GetMetricBackend(const Context& c) override {
    return noop_.GetMetricBackend(c);
  }
  Result<std::vector<model::FindingRecord>> GetMetricFindingsByTag(const Context& c,
                                                                   model::TimePoint a,
                                                                   model::TimePoint b) override {
    return noop_.GetMetricFindingsByTag(c, a, b);
  }
  Result<std::vector<model::DataPoint>> GetMetrics(const Context& c, std::string_view t,
                                                   std::string_view l, std::string_view m,
                                                   Duration lb, Duration w) override {
    return noop_.GetMetrics(c, t, l, m, lb, w);
  }
  Result<std::vector<model::OnDemandRequest>> GetOnDemandForwards(const Context& c,
                                                                  std::string_view a,
                                                                  std::string_view b) override {
    return noop_.GetOnDemandForwards(c, a, b);
  }
  Result<std::optional<model::OrgState>> GetOrgState(const Context& c) override {
    return noop_.GetOrgState(c);
  }
  Result<std::optional<model::PresignedPathResponse>> GetPreSignedPathAndURL(
      const Context& c, std::string_view a, std::string_view b) override {
    return noop_.GetPreSignedPathAndURL(c, a, b);
  }
  Result<std::string> GetPreSignedURL(const Context& c, std::string_view a,
                                      std::string_view b) override {
    return noop_.GetPreSignedURL(c, a, b);
  }
  model::SentimentWordsResult GetSentimentWords(const Context&) override { return {}; }
  Result<std::optional<model::OrgThrottleStatus>> GetThrottleStatus(const Context& c) override {
    return noop_.GetThrottleStatus(c);
  }
  Result<void> PostSelfLogs(const Context& c, std::string_view n,
                            const model::LogIngestRequest& r) override {
    return noop_.PostSelfLogs(c, n, r);
  }
  Result<void> PostSelfPprof(const Context& c, const model::PprofIngestRequest& r) override {
    return noop_.PostSelfPprof(c, r);
  }
  Result<void> PresignedUpload(const Context& c, std::span<const uint8_t> d, std::string_view k,
                               std::string_view n) override {
    return noop_.PresignedUpload(c, d, k, n);
  }
  Result<void> PresignedUploadFromReader(const Context& c, std::istream& r, int64_t s,
                                         std::string_view k, std::string_view n) override {
    return noop_.PresignedUploadFromReader(c, r, s, k, n);
  }
  void Stop() override {}

 private:
  SimilarFn similar_;
  model::NoOpAdminClient noop_;
};

// Answers every alert with the scripted result and records what it was given.
class ScriptedNotifier final : public model::StoppableNotifier {
 public:
  explicit ScriptedNotifier(model::NotifyResult answer) : answer_(std::move(answer)) {}
  std::string Name() const override { return "ScriptedNotifier"; }
  model::NotifyResult Notify(const model::ObservationAttributes&,
                             const std::vector<model::NotifyObject>& objects,
                             std::string_view title) override {
    seen.push_back(objects);
    titles.emplace_back(title);
    return answer_;
  }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  std::vector<std::vector<model::NotifyObject>> seen;
  std::vector<std::string> titles;
  int stops = 0;

 private:
  model::NotifyResult answer_;
};

}  // namespace fq::output::notify::testing
