// Do-nothing services: they answer with empty values and no error, so that a component never
// meets an absent service.
#pragma once

#include <memory>
#include <string>

#include "fq/model/contracts.h"

namespace fq::model {

class NoOpThrottleManager final : public ThrottleManager {
 public:
  bool IsElasticThrottled() override { return false; }
  bool IsInfluxThrottled() override { return false; }
  bool IsS3Throttled() override { return false; }
  std::string Name() const override { return "NoOpThrottleManager"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
};

class NoOpPodListener final : public PodListener {
 public:
  std::vector<Pod> GetPodList() override { return {}; }
  std::map<std::string, Pod> GetPodMap() override { return {}; }
  std::optional<std::map<std::string, Pod>> GetPodMapIfListed() override { return std::nullopt; }
  std::map<std::string, K8sController> GetRootControllerMap() override { return {}; }
  std::string Name() const override { return "NoOpPodListener"; }
  Result<void> Stop(const Context&) override { return Ok(); }
  Result<void> SubscribeToPodListener(std::string_view, bool, bool) override { return Ok(); }
  Result<void> UnsubscribeFromPodListener(std::string_view) override { return Ok(); }
};

class NoOpPodCounter final : public PodCounter {
 public:
  std::string Name() const override { return "NoOpPodCounter"; }
  void RegisterPodInfo(std::string_view, const std::set<PodInfo>&) override {}
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnRegister(std::string_view) override {}
};

class NoOpSelfConfigurationLoader final : public SelfConfigurationLoader {
 public:
  // A new, empty record on every call.
  std::shared_ptr<AgentLogIngestResourcePayload> Get() override {
    return std::make_shared<AgentLogIngestResourcePayload>();
  }
  void UpdateFQArchiveCompaction() override {}
};

class NoOpMetricColumnFilterConfigurator final : public MetricColumnFilterConfigurator {
 public:
  void DropAttributeColumns(std::map<std::string, std::string>&, std::string_view) override {}
  std::string Name() const override { return "NoOpMetricColumnFilterConfigurator"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
};

// Fixed report intervals, both set from one interval.
class NoOpReportIntervalConfigurator final : public MetricReportIntervalConfigurator {
 public:
  explicit NoOpReportIntervalConfigurator(Duration interval)
      : initial_report_interval_(interval), report_interval_(interval) {}
  Duration InitialReportInterval() const override { return initial_report_interval_; }
  std::string Name() const override { return "NoOpReportIntervalConfigurator"; }
  Duration ReportInterval() const override { return report_interval_; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }

 private:
  Duration initial_report_interval_;
  Duration report_interval_;
};

// Where the word lists are read from when no backend supplies them.
inline constexpr std::string_view kSentimentWordsPath = "/knowledge/sentiment_words.json";

// The built-in word lists: 52 negative and 5 positive patterns, shared and read-only.
const SentimentWords& BuiltinSentimentWords();

// Reads the word lists from a JSON file. A missing file gives the built-in lists and no
// error; a file that cannot be read or decoded gives the built-in lists and the error; a key
// the file lacks leaves that list absent.
SentimentWordsResult LoadSentimentWords(const std::string& path);

// The backend API client when there is no backend.
class NoOpAdminClient final : public AdminClient {
 public:
  NoOpAdminClient() = default;
  // Reads the sentiment word file from `sentiment_words_path` instead of the default.
  explicit NoOpAdminClient(std::string sentiment_words_path)
      : sentiment_words_path_(std::move(sentiment_words_path)) {}

  Result<std::optional<AgentSelfLogsBackend>> GetAgentLogConfiguration(const Context&) override {
    return std::nullopt;
  }
  Result<std::vector<AlertRecord>> GetAlertsByTag(const Context&, TimePoint, TimePoint) override {
    return std::vector<AlertRecord>{};
  }
  Result<std::optional<ArchiveStoreBackend>> GetArchiveBackend(const Context&) override {
    return std::nullopt;
  }
  // A present, empty toggle map.
  Result<DataPreferences> GetDataPreferences(const Context&) override {
    DataPreferences prefs;
    prefs.Toggles.emplace();
    return prefs;
  }
  Result<std::optional<LogBackend>> GetLogBackend(const Context&) override { return std::nullopt; }
  Result<LogSearchSetting> GetLogSearchSettings(const Context&) override {
    return LogSearchSetting{};
  }
  Result<std::optional<MetricBackend>> GetMetricBackend(const Context&) override {
    return std::nullopt;
  }
  Result<std::vector<FindingRecord>> GetMetricFindingsByTag(const Context&, TimePoint,
                                                            TimePoint) override {
    return std::vector<FindingRecord>{};
  }
  Result<std::vector<DataPoint>> GetMetrics(const Context&, std::string_view, std::string_view,
                                            std::string_view, Duration, Duration) override {
    return std::vector<DataPoint>{};
  }
  Result<std::vector<OnDemandRequest>> GetOnDemandForwards(const Context&, std::string_view,
                                                           std::string_view) override {
    return std::vector<OnDemandRequest>{};
  }
  Result<std::optional<OrgState>> GetOrgState(const Context&) override { return std::nullopt; }
  Result<std::optional<PresignedPathResponse>> GetPreSignedPathAndURL(const Context&,
                                                                      std::string_view,
                                                                      std::string_view) override {
    return std::nullopt;
  }
  Result<std::string> GetPreSignedURL(const Context&, std::string_view, std::string_view) override {
    return std::string();
  }
  SentimentWordsResult GetSentimentWords(const Context&) override {
    return LoadSentimentWords(sentiment_words_path_);
  }
  Result<std::vector<AlertRecord>> GetSimilarAlerts(
      const Context&, Duration, std::string_view, std::string_view, std::string_view,
      const std::map<std::string, std::string>&) override {
    return std::vector<AlertRecord>{};
  }
  Result<std::optional<OrgThrottleStatus>> GetThrottleStatus(const Context&) override {
    return std::nullopt;
  }
  Result<void> PostSelfLogs(const Context&, std::string_view, const LogIngestRequest&) override {
    return Ok();
  }
  Result<void> PostSelfPprof(const Context&, const PprofIngestRequest&) override { return Ok(); }
  Result<void> PresignedUpload(const Context&, std::span<const uint8_t>, std::string_view,
                               std::string_view) override {
    return Ok();
  }
  Result<void> PresignedUploadFromReader(const Context&, std::istream&, int64_t, std::string_view,
                                         std::string_view) override {
    return Ok();
  }
  void Stop() override {}
  // Outside the contract: the agent's own address, which nobody reports without a backend.
  Result<std::string> FetchAgentIP(const Context&) { return std::string(); }

 private:
  std::string sentiment_words_path_{kSentimentWordsPath};
};

class NoOpAttributeProvider final : public AttributeProvider {
 public:
  ObservationAttributes Get(std::string_view) override { return {}; }
  TagsData GetCustomTags(std::string_view) override { return {}; }
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(std::string_view) override {
    return std::nullopt;
  }
  std::string Name() const override { return "NoOpAttributeProvider"; }
  void RegisterCustomTags(std::string_view, const TagsData&) override {}
  void RegisterHiddenCustomTags(std::string_view,
                                const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view) override {}
};

// The backend pusher when there is no backend: it accepts and drops everything, and accepts no
// data-set kind, so callers that ask are told no for every kind.
class NoOpFQPusher final : public InternalPusher {
 public:
  Result<void> BatchPush(const Observations&) override { return Ok(); }
  model::Features Features() const override { return {}; }
  std::optional<ArchiveStoreConf> GetArchiveStoreConf() const override { return std::nullopt; }
  std::string Name() const override { return "NoOpFQPusher"; }
  Result<void> SaveAlert(const AlertRecord&, const ObservationAttributes&) override { return Ok(); }
  Result<void> SaveHealth(const Context&, const std::vector<HealthEntry>&) override { return Ok(); }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  int64_t TotalBytes() const override { return 0; }
};

}  // namespace fq::model
