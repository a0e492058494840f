// The contracts of the backend's services that other modules hold: the backend API client, the
// throttle status and the agent's self-configuration. The backend module implements them; the
// do-nothing forms are in noop.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/alert.h"
#include "fq/model/backend.h"
#include "fq/model/org_settings.h"
#include "fq/model/records.h"

namespace fq::model {

using TimePoint = std::chrono::system_clock::time_point;

// Word lists that are always usable, and the error that made them the built-in ones.
struct SentimentWordsResult {
  SentimentWords words;
  std::optional<Error> error;
};

// The backend API client.
class AdminClient {
 public:
  virtual ~AdminClient() = default;
  virtual Result<std::optional<AgentSelfLogsBackend>> GetAgentLogConfiguration(
      const Context& ctx) = 0;
  virtual Result<std::vector<AlertRecord>> GetAlertsByTag(const Context& ctx, TimePoint from,
                                                          TimePoint to) = 0;
  virtual Result<std::optional<ArchiveStoreBackend>> GetArchiveBackend(const Context& ctx) = 0;
  virtual Result<DataPreferences> GetDataPreferences(const Context& ctx) = 0;
  virtual Result<std::optional<LogBackend>> GetLogBackend(const Context& ctx) = 0;
  virtual Result<LogSearchSetting> GetLogSearchSettings(const Context& ctx) = 0;
  virtual Result<std::optional<MetricBackend>> GetMetricBackend(const Context& ctx) = 0;
  virtual Result<std::vector<FindingRecord>> GetMetricFindingsByTag(const Context& ctx,
                                                                    TimePoint from,
                                                                    TimePoint to) = 0;
  virtual Result<std::vector<DataPoint>> GetMetrics(const Context& ctx, std::string_view tag,
                                                    std::string_view logical_source,
                                                    std::string_view metric_name, Duration lookback,
                                                    Duration window) = 0;
  virtual Result<std::vector<OnDemandRequest>> GetOnDemandForwards(const Context& ctx,
                                                                   std::string_view name,
                                                                   std::string_view from) = 0;
  virtual Result<std::optional<OrgState>> GetOrgState(const Context& ctx) = 0;
  virtual Result<std::optional<PresignedPathResponse>> GetPreSignedPathAndURL(
      const Context& ctx, std::string_view kind, std::string_view name) = 0;
  virtual Result<std::string> GetPreSignedURL(const Context& ctx, std::string_view kind,
                                              std::string_view name) = 0;
  // Always gives usable word lists, together with an error when they are the built-in ones
  // because the real ones could not be read.
  virtual SentimentWordsResult GetSentimentWords(const Context& ctx) = 0;
  virtual Result<std::vector<AlertRecord>> GetSimilarAlerts(
      const Context& ctx, Duration lookback, std::string_view name, std::string_view source,
      std::string_view source_type, const std::map<std::string, std::string>& tags) = 0;
  virtual Result<std::optional<OrgThrottleStatus>> GetThrottleStatus(const Context& ctx) = 0;
  virtual Result<void> PostSelfLogs(const Context& ctx, std::string_view name,
                                    const LogIngestRequest& request) = 0;
  virtual Result<void> PostSelfPprof(const Context& ctx, const PprofIngestRequest& request) = 0;
  virtual Result<void> PresignedUpload(const Context& ctx, std::span<const uint8_t> data,
                                       std::string_view kind, std::string_view name) = 0;
  virtual Result<void> PresignedUploadFromReader(const Context& ctx, std::istream& reader,
                                                 int64_t size, std::string_view kind,
                                                 std::string_view name) = 0;
  virtual void Stop() = 0;
};

// Whether the backend throttles writes to a store kind.
class ThrottleManager {
 public:
  virtual ~ThrottleManager() = default;
  virtual bool IsElasticThrottled() = 0;
  virtual bool IsInfluxThrottled() = 0;
  virtual bool IsS3Throttled() = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// The agent's self-configuration from the backend.
class SelfConfigurationLoader {
 public:
  virtual ~SelfConfigurationLoader() = default;
  virtual std::shared_ptr<AgentLogIngestResourcePayload> Get() = 0;
  virtual void UpdateFQArchiveCompaction() = 0;
};

}  // namespace fq::model
