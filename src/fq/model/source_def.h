// The source definition: one configured or discovered source of data with the settings of
// every input kind, its predicates, and its identities (the texts everything per source keys on).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/duration.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/enrichment.h"
#include "fq/model/filter_def.h"
#include "fq/model/records.h"

namespace fq::model {

struct Containers {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  const std::vector<std::string>& Includes() const { return Include; }
  const std::vector<std::string>& Excludes() const { return Exclude; }
};
const codec::Record<Containers>& DescribeRecord(const Containers*);

struct Pods {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  const std::vector<std::string>& Includes() const { return Include; }
  const std::vector<std::string>& Excludes() const { return Exclude; }
};
const codec::Record<Pods>& DescribeRecord(const Pods*);

struct Files {
  std::vector<std::string> Exclude;
  const std::vector<std::string>& Excludes() const { return Exclude; }
};
const codec::Record<Files>& DescribeRecord(const Files*);

struct ProcessMatcher {
  std::vector<std::string> Users;
  std::vector<std::string> Cmds;
};
const codec::Record<ProcessMatcher>& DescribeRecord(const ProcessMatcher*);

struct ProcessGroup {
  ProcessMatcher Include;
  ProcessMatcher Exclude;
};
const codec::Record<ProcessGroup>& DescribeRecord(const ProcessGroup*);

// Kafka SASL settings of a source; the password prints masked.
struct SASLConfig {
  std::string Username;
  std::string Password;
  std::string Mechanism;
};
const codec::Record<SASLConfig>& DescribeRecord(const SASLConfig*);

// A limit on an input's calls to a cloud API.
struct RateLimiter {
  Duration Every{0};
  int64_t Limit = 0;
  std::string APIName;
};
const codec::Record<RateLimiter>& DescribeRecord(const RateLimiter*);

using S3LogType = std::string;

struct SourceDef {
  std::string ClientID;
  std::string Tag;
  std::string Host;
  std::string Type;
  std::string Path;
  std::string GlobPath;
  uint64_t Port = 0;
  std::string Protocol;
  std::string ContainerID;
  std::string ContainerImage;
  std::optional<model::TLS> TLS;
  model::Containers Containers;
  std::string ExecName;
  std::string ExecCommand;
  std::string ExecScript;
  Duration ExecInterval{0};
  bool AgentStats = false;
  bool ContainerStats = false;
  bool SystemStats = false;
  bool ProcessStats = false;
  bool KubernetesStats = false;
  std::optional<Duration> StatCollectionInterval;
  bool K8sEvents = false;
  bool AgentComponentsHealth = false;
  bool AgentNodesHealth = false;
  bool AgentHeartbeat = false;
  std::vector<ProcessGroup> ProcessGroups;
  std::string DemoName;
  Duration DemoSpeed{0};
  Duration DemoErrorInterval{0};
  int64_t DemoErrorCount = 0;
  model::Pods Pods;
  std::string PodName;
  std::string PodOwner;
  std::string PodNamespace;
  std::string ContainerName;
  bool DockerMode = false;
  model::Files Files;
  std::string LinePattern;
  bool EnableIncomingLineAnomalies = false;
  bool AutoDetectLinePattern = false;
  bool EnableStackTrace = false;
  std::string ConnectionString;
  std::vector<std::string> PartitionIDs;
  std::string CheckpointDirectory;
  std::string StorageAccountName;
  std::string StorageAccountKey;
  std::string StorageContainerName;
  std::string ConsumerGroup;
  std::vector<FilterDef> FilterDefs;
  Duration ReadTimeout{0};
  std::string Schema;
  int64_t ReadSize = 0;
  std::string KafkaEndpoint;
  std::string KafkaTopic;
  std::string KafkaGroupID;
  std::optional<SASLConfig> KafkaSASLConfig;
  std::map<std::string, std::string> Attributes;
  bool EnablePersistingCursor = false;
  std::string AWSAccessKeyID;
  std::string AWSAccessSecret;
  std::string AWSRegion;
  std::string RoleARN;
  std::string ExternalID;
  S3LogType LogType;
  std::string SQSURL;
  std::string LogGroup;
  std::string LogStream;
  Duration PollInterval{0};
  Duration Lookback{0};
  std::optional<bool> PrependTimestamp;
  std::optional<int64_t> ResultLimit;
  std::shared_ptr<const model::Enrichments> Enrichments;
  std::shared_ptr<const model::SourceDetection> SourceDetection;
  bool SeparateSource = false;
  std::optional<model::LateArrivalHandling> LateArrivalHandling;
  bool AddIngestionTime = false;
  bool SkipIngestionTimeOnFailure = false;
  bool PreserveOriginalTimestamp = false;
  bool AutoLogLevelDetector = false;
  std::set<K8sMetricType> K8sMetricsExclude;
  std::string Listen;
  std::string ProjectID;
  std::string SubID;
  std::string Key;
  std::string KeyPath;
  std::string NATSInputMode;
  std::string NATSConsumerMode;
  std::string ClusterURL;
  std::string StreamName;
  std::string Subject;
  std::string SubjectPrefix;
  int64_t NATSTotalAgentCount = 0;
  int64_t NATSTotalSubjectCount = 0;
  bool NATSShouldSplitLines = false;
  std::optional<Duration> NATSTimeout;
  std::optional<Duration> NATSAckWaitDuration;
  bool NATSDisableAcks = false;
  std::map<std::string, std::string> MetadataFields;
  model::AgentMode AgentMode;
  std::string LogicalSource;
  std::string EscapedLogicalSource;
  std::map<std::string, bool> Labels;
  std::string DataType;
  std::string SharedKey;
  std::vector<RateLimiter> RateLimiters;
  std::string ParentSourceName;
  std::string ParentGroupName;
  std::string ParentLogicalSource;
  std::string EscapedParentLogicalSource;
  // The data and acks of a "MemoryInput" source.
  std::shared_ptr<Channel<std::string>> InputChannel;
  std::shared_ptr<Channel<std::string>> InputAcknowledged;

  // Predicates.
  bool IsStatSource() const;
  bool ProducesEvents() const;
  bool LogForwardEligible() const;
  bool ArchiveEligible() const;
  bool SupportsProcessingRules() const;
  bool OnboardingEligible() const;

  // Identities.
  std::string Name() const;
  std::string NameModeIndependent() const;
  std::string GroupName() const;
  std::string GroupNameModeIndependent() const;
  std::string GroupNameForAggregation(std::string_view text) const;
  std::string ShortGroupName() const;
  std::string ShortGroupNameModeIndependent() const;
  std::string ShortName() const;
  std::string ClusterFullSourceName() const;
};
// Keys are the field names; secrets (keys, passwords, connection strings) print masked. The
// filter definitions, enrichments, source detection and channels are not part of the
// descriptor: they hold compiled patterns and live channels.
const codec::Record<SourceDef>& DescribeRecord(const SourceDef*);

// Whether the statistic kinds make this a statistics source.
inline bool SourceDef::IsStatSource() const {
  return AgentStats || ContainerStats || ProcessStats || SystemStats || KubernetesStats;
}

}  // namespace fq::model
