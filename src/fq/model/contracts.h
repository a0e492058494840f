// The service contracts through which components of both pipeline generations meet. Each has
// a do-nothing form in noop.h that the runtime holders put in place of an absent service.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"
#include "fq/model/records.h"
#include "fq/model/log.h"

namespace fq::model {

using TimePoint = std::chrono::system_clock::time_point;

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
  virtual std::pair<SentimentWords, std::optional<Error>> GetSentimentWords(const Context& ctx) = 0;
  virtual Result<std::vector<AlertRecord>> GetSimilarAlerts(
      const Context& ctx, Duration lookback, std::string_view a, std::string_view b,
      std::string_view c, const std::map<std::string, std::string>& tags) = 0;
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

// Per-source attributes and custom tags.
class AttributeProvider {
 public:
  virtual ~AttributeProvider() = default;
  virtual ObservationAttributes Get(std::string_view source) = 0;
  virtual TagsData GetCustomTags(std::string_view source) = 0;
  virtual std::pair<std::string, bool> GetDummyKey(std::string_view source) = 0;
  virtual std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(
      std::string_view source) = 0;
  virtual std::string Name() const = 0;
  virtual void RegisterCustomTags(std::string_view source, const TagsData& tags) = 0;
  virtual void RegisterHiddenCustomTags(std::string_view source,
                                        const std::map<std::string, std::string>& tags) = 0;
  virtual void SetDummyKey(std::string_view source, std::string_view key) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  virtual void UnregisterSource(std::string_view source) = 0;
};

// Whether the backend throttles writes to a store kind.
class ThrottleManager {
 public:
  virtual ~ThrottleManager() = default;
  virtual bool IsElasticThrottled() = 0;
  virtual bool IsInfluxThrottled() = 0;
  virtual bool IsS3Throttled() = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// The stores the backend assigns.
class DiscoveryManager {
 public:
  virtual ~DiscoveryManager() = default;
  virtual std::shared_ptr<AdminClient> GetAdminClient() = 0;
  virtual std::pair<std::vector<std::shared_ptr<BackendPayload>>, bool> GetBackends(
      std::string_view type) = 0;
  virtual Result<MetricReportConfigurationPayload> MetricsIngestionSettings() = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  virtual std::shared_ptr<ThrottleManager> GetThrottleManager() = 0;
};

// The compaction client; the runtime holders only keep and return it.
class ICompactorClient {
 public:
  virtual ~ICompactorClient() = default;
  virtual Result<void> RegisterDestination(std::string_view name, std::string_view text,
                                           Duration flush_interval, int64_t size_limit,
                                           const S3DestinationConf& conf, std::optional<bool> a,
                                           std::optional<bool> b, std::string_view text2) = 0;
  // The items arriving on `items` are compacted.
  virtual Result<void> RegisterSource(std::string_view name, std::string_view a, std::string_view b,
                                      bool flag,
                                      std::shared_ptr<Channel<CompactDataItem>> items) = 0;
  virtual Result<void> RegisterFQDestination(std::string_view name, std::string_view kind,
                                             std::string_view text, Duration flush_interval,
                                             int64_t size_limit) = 0;
  virtual void UnregisterFQDestination(std::string_view name) = 0;
};

// An input's own metric.
class InputMetricManager {
 public:
  virtual ~InputMetricManager() = default;
  virtual Result<void> SendMetric(std::string_view name, std::string_view text, TimePoint at,
                                  double value) = 0;
};

// A destination.
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual Result<void> BatchPush(const Observations& batch) = 0;
  virtual model::Features Features() const = 0;
  virtual Result<void> SaveAlert(const AlertRecord& alert,
                                 const ObservationAttributes& attributes) = 0;
  virtual Result<void> SaveHealth(const Context& ctx, const std::vector<HealthEntry>& entries) = 0;
  virtual int64_t TotalBytes() const = 0;
};

// A destination with a name and a stop; every first-generation destination is one.
class StoppablePusher : public Pusher {
 public:
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// The backend pusher.
class InternalPusher : public StoppablePusher {
 public:
  // The archive settings the backend assigned; nothing when there are none.
  virtual std::optional<ArchiveStoreConf> GetArchiveStoreConf() const = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotifyResult Notify(const ObservationAttributes& attributes,
                              const std::vector<NotifyObject>& objects, std::string_view text) = 0;
};

class StoppableNotifier : public Notifier {
 public:
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// A send queue reports what it sent.
class StreamerOutgoingStatsManager {
 public:
  virtual ~StreamerOutgoingStatsManager() = default;
  virtual void PushOutgoingMetrics(const OutgoingStatsPayload& payload, bool a, bool b) = 0;
};

// Which attribute columns metrics may keep.
class MetricColumnFilterConfigurator {
 public:
  virtual ~MetricColumnFilterConfigurator() = default;
  virtual void DropAttributeColumns(std::map<std::string, std::string>& attributes,
                                    std::string_view metric_name) = 0;
  virtual std::string Name() const = 0;
  virtual void Start() = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// The report intervals of metrics.
class MetricReportIntervalConfigurator {
 public:
  virtual ~MetricReportIntervalConfigurator() = default;
  virtual Duration InitialReportInterval() const = 0;
  virtual std::string Name() const = 0;
  virtual Duration ReportInterval() const = 0;
  virtual void Start() = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

// The pod counter.
class PodCounter {
 public:
  virtual ~PodCounter() = default;
  virtual std::string Name() const = 0;
  virtual void RegisterPodInfo(std::string_view source, const std::set<PodInfo>& pods) = 0;
  virtual void Start() = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  virtual void UnRegister(std::string_view source) = 0;
};

// The Kubernetes pods of the node.
class PodListener {
 public:
  virtual ~PodListener() = default;
  virtual std::vector<Pod> GetPodList() = 0;
  virtual std::map<std::string, Pod> GetPodMap() = 0;
  virtual std::map<std::string, K8sController> GetRootControllerMap() = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  // Starts the listener on first use.
  virtual Result<void> SubscribeToPodListener(std::string_view subscriber, bool with_controllers,
                                              bool cluster_wide) = 0;
  virtual Result<void> UnsubscribeFromPodListener(std::string_view subscriber) = 0;
};

// Static rate limits.
class RateLimitProvider {
 public:
  virtual ~RateLimitProvider() = default;
  virtual std::pair<bool, int32_t> GetStaticRateLimit(std::string_view key) = 0;
  virtual void SetStaticRateLimit(std::string_view key, int64_t limit) = 0;
};

// The agent's self-configuration from the backend.
class SelfConfigurationLoader {
 public:
  virtual ~SelfConfigurationLoader() = default;
  virtual std::shared_ptr<AgentLogIngestResourcePayload> Get() = 0;
  virtual void UpdateFQArchiveCompaction() = 0;
};

// Where an input hands its messages.
class Ingester {
 public:
  virtual ~Ingester() = default;
  virtual void Ingest(const Message& message) = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

using MessageChannel = Channel<Message>;

class IngesterFactory {
 public:
  virtual ~IngesterFactory() = default;
  virtual Result<std::shared_ptr<Ingester>> Create(std::string_view name,
                                                   std::shared_ptr<MessageChannel> messages,
                                                   const SourceDef& source) = 0;
};

// The first-generation pipeline manager.
class PipelineController {
 public:
  virtual ~PipelineController() = default;
  // Builds the pipeline and returns the channel its inputs feed.
  virtual Result<std::shared_ptr<MessageChannel>> Add(const PipelineDef& def) = 0;
  virtual Result<std::shared_ptr<Ingester>> CreateIngester(
      const PipelineDef& def, std::shared_ptr<MessageChannel> messages) = 0;
  virtual void Remove(const PipelineDef& def) = 0;
};

// What the dynamic source detector answers for a received message.
struct RegisteredSource {
  std::shared_ptr<Ingester> ingester;
  SourceDef source;
  bool is_new = false;
};

// The dynamic source detector.
class SourceGenerator {
 public:
  virtual ~SourceGenerator() = default;
  virtual Result<RegisteredSource> RegisterIfNewSrc(std::span<const uint8_t> raw,
                                                    const SourceDetection& detection,
                                                    std::string_view text, bool flag) = 0;
  virtual Result<void> RegisterPipelineDefs(const std::vector<PipelineDef>& defs) = 0;
};

// An archive writer.
class RawObservationsWriter {
 public:
  virtual ~RawObservationsWriter() = default;
  virtual Result<Observations> GetDataAsObservationsAndReset() = 0;
  virtual int64_t Len() const = 0;
  virtual Result<void> Reset() = 0;
  virtual Result<void> WriteRaw(const Value& value, int64_t size) = 0;
};

// The recent lines kept for contextual flushing.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::vector<std::shared_ptr<Log>> Read() = 0;
};

class WorkflowConditioner {
 public:
  virtual ~WorkflowConditioner() = default;
  virtual std::string GetName() const = 0;
  virtual std::string GetType() const = 0;
};

// The read view of an archived log line.
class ArchivePayload {
 public:
  virtual ~ArchivePayload() = default;
  virtual std::string GetDockerContainerName() const = 0;
  virtual std::string GetDockerImageName() const = 0;
  virtual std::string GetECSCluster() const = 0;
  virtual std::string GetECSContainerName() const = 0;
  virtual std::string GetECSTaskFamily() const = 0;
  virtual std::string GetECSTaskVersion() const = 0;
  virtual std::string GetHost() const = 0;
  virtual std::string GetK8sContainerImage() const = 0;
  virtual std::string GetK8sContainerName() const = 0;
  virtual std::string GetK8sControllerKind() const = 0;
  virtual std::string GetK8sControllerLogicalName() const = 0;
  virtual std::string GetK8sNamespace() const = 0;
  virtual std::string GetK8sPodName() const = 0;
  virtual std::map<std::string, std::string> GetLogFields() const = 0;
  virtual std::map<std::string, std::string> GetOtherTags() const = 0;
  virtual std::string GetRaw() const = 0;
  virtual std::string GetTag() const = 0;
  virtual int64_t GetTimestamp() const = 0;
};

// A statistics beater turns on collection of one kind for a workflow.
class StatBeater {
 public:
  virtual ~StatBeater() = default;
  virtual void Activate(StatBeatType type, std::string_view workflow,
                        std::optional<Duration> interval) = 0;
};

}  // namespace fq::model
