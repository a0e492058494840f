// Small records that the agent's components exchange: modes, data-set kinds, preferences,
// sentiment words, pods, capture-flush settings and the settings records of destinations.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/codec/record_fwd.h"

namespace fq::model {

// The mode the agent runs in; an empty mode reads as "standalone" through the runtime getters.
using AgentMode = std::string;
inline constexpr std::string_view kAgentModeStandalone = "standalone";
inline constexpr std::string_view kAgentModeProcessor = "processor";
inline constexpr std::string_view kAgentModeAggregator = "aggregator";
inline constexpr std::string_view kAgentModeArchiver = "archiver";
inline constexpr std::string_view kAgentModeCompactor = "compactor";

// The configuration generation: "v2" (workflow) or "v3" (graph).
using ConfigVersion = std::string;
inline constexpr std::string_view kConfigVersionV2 = "v2";
inline constexpr std::string_view kConfigVersionV3 = "v3";

// The kinds of data a destination accepts and the backend stores.
using DataSetType = std::string;
namespace dataset {
inline constexpr std::string_view kMetric = "metric";
inline constexpr std::string_view kFqac = "fqac";
inline constexpr std::string_view kAlert = "alert";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kHealth = "health";
inline constexpr std::string_view kClusterPattern = "cluster_pattern";
inline constexpr std::string_view kClusterSample = "cluster_sample";
inline constexpr std::string_view kClusterPatternAndSample = "cluster_pattern_and_sample";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kArchive = "archive";
inline constexpr std::string_view kAgentSelfLog = "agent_self_log";
inline constexpr std::string_view kTopK = "topk";
}  // namespace dataset

// The kind of backend store.
using BackendType = std::string;

// Which statistics a statistics beater collects.
enum class StatBeatType : int {
  kSystem = 0,
  kContainers = 1,
  kProcesses = 2,
  kK8s = 3,
  kAgent = 4
};

struct DataSetToggles {
  bool Ingest = false;
  bool FrontEnd = false;
  bool operator==(const DataSetToggles&) const = default;
};
const codec::Record<DataSetToggles>& DescribeRecord(const DataSetToggles*);

// Per data-set ingest and front-end switches and the cluster report frequency. The toggle map
// may be absent (never fetched) or present and empty (fetched, nothing switched).
struct DataPreferences {
  std::optional<std::map<DataSetType, DataSetToggles>> Toggles;
  Duration ClusterReportFrequency{0};
};
const codec::Record<DataPreferences>& DescribeRecord(const DataPreferences*);

// Word patterns that score log patterns; a map is absent when its source did not name it.
struct SentimentWords {
  std::optional<std::map<std::string, bool>> NegativeWords;
  std::optional<std::map<std::string, bool>> PositiveWords;
};
const codec::Record<SentimentWords>& DescribeRecord(const SentimentWords*);

struct LogSearchSetting {
  std::string ArchivePayloadSchema;
  std::string SnowflakeTableSchema;
};
const codec::Record<LogSearchSetting>& DescribeRecord(const LogSearchSetting*);

// Which anomaly-capture buffers to flush when an alert fires.
using CaptureFlushMode = std::string;
inline constexpr std::string_view kCaptureFlushTagAll = "tag_all";
inline constexpr std::string_view kCaptureFlushLocalAll = "local_all";
inline constexpr std::string_view kCaptureFlushTagPerSource = "tag_per_source";
inline constexpr std::string_view kCaptureFlushLocalPerSource = "local_per_source";
inline constexpr std::string_view kCaptureFlushCustomLocalPerGroup = "custom_local_per_group";

struct CaptureFlushCustom {
  std::map<std::string, std::vector<std::string>> LabelGrouping;
  CaptureFlushMode FallbackMode;

  // Which labels are grouped with which: every pair of one group relates both ways.
  std::map<std::string, std::set<std::string>> LabelGroupMap() const;
};
const codec::Record<CaptureFlushCustom>& DescribeRecord(const CaptureFlushCustom*);

// A Kubernetes metric source ("cadvisor", "node_exporter", "kubelet").
using K8sMetricType = std::string;

struct ControllerInfo {
  std::string LogicalName;
  std::string Kind;
  auto operator<=>(const ControllerInfo&) const = default;
};

// A pod known to the pod counter.
struct PodInfo {
  std::string Name;
  std::string Namespace;
  ControllerInfo Controller;
  auto operator<=>(const PodInfo&) const = default;
};

// A root controller in the pod listener's map.
struct K8sController {
  std::string Name;
  std::string Kind;
};

// An owner of a Kubernetes object (a ReplicaSet of a pod, ...).
struct OwnerReference {
  std::string Kind;
  std::string Name;
  std::string UID;
  // The owner manages the object; the first owner so marked is its controlling owner.
  bool Controller = false;
};

// The state of one container of a pod, as its pod's status reports it.
struct ContainerStatus {
  std::string Name;
  // "<runtime>://<id>"; empty until the container has started.
  std::string ContainerID;
  std::string Image;
  // The container has a terminated state; FinishedAt is when it ended, when the state says.
  bool Terminated = false;
  std::optional<std::chrono::system_clock::time_point> FinishedAt;
};

// A Kubernetes pod as the pod listener hands it out.
struct Pod {
  std::string Name;
  std::string Namespace;
  std::string UID;
  std::string NodeName;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<OwnerReference> OwnerReferences;  // in the order the pod lists them
  // Regular containers only: init containers are not listed.
  std::vector<ContainerStatus> ContainerStatuses;

  // "<namespace>/<name> (uid <uid>, node <node>)": what log lines show of a pod.
  std::string String() const;
};

// The first owner marked as controller, or nullptr.
const OwnerReference* ControllingOwner(const std::vector<OwnerReference>& owners);

// A metric sample as the backend's metric store and the compaction service keep it.
struct DataPoint {
  std::string Name;
  int64_t Nanosec = 0;  // Unix nanoseconds
  std::string Tag;
  std::string Host;
  std::string ConfigID;
  std::string Source;
  double Val = 0;
  std::map<std::string, std::string> Attributes;

  // The estimated memory size: the record's fixed 104 bytes plus the texts it holds.
  int64_t ByteSize() const;
};
const codec::Record<DataPoint>& DescribeRecord(const DataPoint*);
// The Avro schema of metric uploads and compaction batches ("DataPoint", "com.fernquill").
std::string_view DataPointAvroSchema();

// TLS settings of clients and listeners.
struct TLS {
  bool DisableVerify = false;
  std::string CAFile;
  std::string CAPath;
  std::string CRTFile;
  std::string KeyFile;
  std::string KeyPassword;
  std::string ClientAuthType;
  std::string MinVersion;
  std::string MaxVersion;
};
// Keys as in the configuration and JSON; the key password prints masked.
const codec::Record<TLS>& DescribeRecord(const TLS*);

// The parts of an Event Hubs connection string that the agent uses.
struct EventHub {
  std::string Endpoint;
  std::string EntityPath;
};
EventHub ParseEventHubConnStr(std::string_view conn);

// Settings of an archive destination on an S3-compatible store.
struct S3DestinationConf {
  std::string Cloud;
  std::string AWSKeyID;
  std::string AWSSecretKey;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string RoleARN;
  std::string ExternalID;
  std::string Compression;
  std::string Encoding;
  bool UseNativeCompression = false;
  bool DisableMetadataIngestion = false;
};

// The archive settings that the backend assigns.
struct ArchiveStoreConf {
  std::string Window;
  std::string SizeByte;
  std::string Compression;
  std::string PathFlag;
  std::string PayloadFlag;
};

// What a destination's send queue sent since its last report.
struct OutgoingStatsPayload {
  double Bytes = 0;
  double UncompressedBytes = 0;
  double RawBytes = 0;
  double Lines = 0;
  std::map<DataSetType, double> BytesPerDataSet;
  std::map<DataSetType, double> UncompressedBytesPerDataSet;
  std::map<DataSetType, double> RawBytesPerDataSet;
  std::map<DataSetType, double> LinesPerDataSet;
};

// One archive batch for the backend's archive repository.
struct ArchiveData {
  std::vector<uint8_t> RawData;
  std::string RawDataFile;
  std::vector<uint8_t> Metadata;
  int32_t LineCount = 0;
  std::string PathPrefix;
};

struct DroppedColumn {
  std::string Name;
  std::vector<std::string> Exceptions;
  std::vector<std::string> MetricCategories;
};
const codec::Record<DroppedColumn>& DescribeRecord(const DroppedColumn*);

struct MetricColumnOptions {
  std::vector<DroppedColumn> DroppedColumns;
};
const codec::Record<MetricColumnOptions>& DescribeRecord(const MetricColumnOptions*);

struct OnFailureOptions {
  std::string SubFieldName;
};
const codec::Record<OnFailureOptions>& DescribeRecord(const OnFailureOptions*);

struct SendAsIsOptions {
  std::string NestUnder;
  bool IncludeFQMetadata = false;
  model::OnFailureOptions OnFailureOptions;
};
const codec::Record<SendAsIsOptions>& DescribeRecord(const SendAsIsOptions*);

struct FQACEnrichment {
  std::string FQACIDField;
  std::string MetricNameField;
};

struct WorkflowFilter {
  std::vector<std::string> ExactMatches;
  std::vector<std::string> Prefixes;
};

}  // namespace fq::model
