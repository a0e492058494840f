// The "inputs" section of a workflow document: statistics, health and heartbeat switches,
// Kubernetes events and traffic, and one list per kind of log, network, queue and cloud input,
// with the records their entries share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/records.h"
#include "fq/model/source_def.h"

namespace fq::config::v2 {

// Listener and client TLS, as the TLS loader reads it; the key password prints masked.
using TLS = model::TLS;

// An entry holds this record as an optional, so credentials that are absent altogether stay
// distinct from credentials whose strings are empty. Both strings are kept here as ordinary text,
// so code that prints or logs the record directly would show the password.
struct SASL {
  std::string Username;
  std::string Password;
  // "PLAIN" for Kafka inputs when absent, written in by the adaptor.
  std::optional<std::string> Mechanism;
};

// LogInputCommons carries this as an optional block, so an input that never mentions detection
// differs from one with every field left at its default. The bool named Optional is a setting
// inside the block and says nothing about whether the block is present.
struct SourceDetection {
  std::string SourceType;  // "K8s", "Docker", "ECS", "File" or "Custom"
  bool Optional = false;
  std::string ProcessingMode;  // "json" (also when empty), "regex" or "attribute"
  // Keys are unique and iterate in sorted order, so code reading this map cannot recover the order
  // in which the mappings were written.
  std::map<std::string, std::string> FieldMappings;
};

// Both settings are optional so that unset stays apart from an explicit zero duration or an
// explicit false. Test for a value before reading; treating an unset field as zero or false would
// merge the two cases.
struct LateArrivalHandlingOptions {
  std::optional<Duration> IgnoreAfter;
  std::optional<bool> ReportWithOriginalTimestamp;
};

// The two halves are set independently: an entry may configure RuleMetrics and leave Patterns
// unset, or the reverse. With the optionals inside them there are three layers of absence: no
// block, no half, and no individual setting.
struct LateArrivalHandling {
  std::optional<LateArrivalHandlingOptions> RuleMetrics;
  std::optional<LateArrivalHandlingOptions> Patterns;
};

// ---- enrichments ----------------------------------------------------------------------------

struct Transformer {
  // All three members are strings, so reordering them would still compile wherever a Transformer
  // is built positionally, yet would silently move values between fields.
  std::string Source;
  std::string Target;
  std::string Type;  // "regex", "replace" or empty
};

// Shared base for the four mapping records below, which embed it by value and add their own way of
// finding a value. A field added here therefore reaches all four. Transformers keep their list
// order, and an empty list is representable.
struct EnrichmentField {
  std::string FieldName;
  std::vector<v2::Transformer> Transformers;
};

struct PathFieldMappings {
  // The v2:: qualifier is needed because the member has the same name as its type. Unqualified,
  // the name would change meaning inside the struct, which C++ does not allow. The same pattern
  // recurs throughout this header.
  v2::EnrichmentField EnrichmentField;  // inline
  std::string Pattern;
};
struct K8sFieldMappings {
  v2::EnrichmentField EnrichmentField;  // inline
  std::string PodAttribute;
};
struct DynamicFieldMappings {
  v2::EnrichmentField EnrichmentField;  // inline
  // Value, JSONPath and FallbackValue are independent strings, so the type permits any combination
  // of them; an empty string is the only sign here that one was not given.
  std::string Value;
  std::string JSONPath;
  std::string FallbackValue;
};
struct LogsFieldMappings {
  v2::EnrichmentField EnrichmentField;  // inline
  std::string Pattern;
  std::string JSONPath;
  std::string FallbackValue;
};

struct FromPath {
  std::vector<PathFieldMappings> FieldMappings;
};
// Unlike its three siblings, this block has a setting beside the list, so it can carry information
// even when FieldMappings is empty.
struct FromK8s {
  std::vector<K8sFieldMappings> FieldMappings;
  std::string PodIdentifierPattern;
};
struct DynamicFields {
  std::vector<DynamicFieldMappings> FieldMappings;
};
struct FromLogs {
  std::vector<LogsFieldMappings> FieldMappings;
};

// Each source of enrichment is optional on its own, and several may be present together. A present
// block with an empty FieldMappings list is distinct from an absent block, so check the optional
// first and the list second.
struct Enrichments {
  std::optional<v2::FromPath> FromPath;
  std::optional<v2::FromK8s> FromK8s;
  std::optional<v2::DynamicFields> DynamicFields;
  std::optional<v2::FromLogs> FromLogs;
  std::string FailureBehavior;  // empty means "skip_failing_fields"
};

// ---- shared by every log, network, queue and cloud input -----------------------------------

struct LogInputCommons {
  // Labels are kept as the raw text from the document, not as parsed pairs; GetAllLabels hands out
  // label texts in this same unparsed form.
  std::string Labels;
  bool EnableIncomingLineAnomalies = false;
  std::vector<std::string> Filters;
  bool AddIngestionTime = false;
  bool SkipIngestionTimeOnFailure = false;
  bool AutoLogLevelDetector = false;
  // Detection and enrichments are the two nested blocks shared by the log-style inputs. Both start
  // absent, so a default-constructed record carries neither, and dereferencing without a check is
  // undefined behaviour.
  std::optional<v2::SourceDetection> SourceDetection;
  std::optional<v2::Enrichments> Enrichments;
};

// ---- single-record inputs -------------------------------------------------------------------

struct InputStats {
  std::string Labels;
  bool Enabled = false;
  // Absent differs from zero here, whereas InputExec and InputDemo hold plain durations that start
  // at zero and cannot show whether a value was given.
  std::optional<Duration> Interval;
};

struct ProcessMatcher {
  std::vector<std::string> Users;
  std::vector<std::string> Cmds;
};

// Include and Exclude use the same matcher type, so a change to ProcessMatcher affects both sides.
// A default group has four empty lists: users and commands to include, and users and commands to
// exclude.
struct ProcessGroup {
  std::string Labels;
  ProcessMatcher Include;
  ProcessMatcher Exclude;
};

struct ProcessStats {
  std::vector<ProcessGroup> ProcessGroups;
  bool Enabled = false;
  std::optional<Duration> Interval;
};

// Embeds the commons of the log inputs but, unlike them, appears once in Inputs rather than in a
// list. It therefore needs its own Enabled flag, since there is no empty list to signal that it is
// off.
struct K8sEvents {
  v2::LogInputCommons LogInputCommons;  // inline
  bool Enabled = false;
};

// There is no Enabled flag, so unlike the neighbouring single records this one offers no direct on
// or off state to read.
struct K8sTraffic {
  std::string Labels;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
};

struct AgentComponentsHealth {
  std::string Labels;
  bool Enabled = false;
};

struct AgentHeartbeat {
  std::string Labels;
  bool Enabled = false;
};

// Accepted and kept; nothing acts on them.
struct ResourceMonitoringInputs {
  bool DisableLocalhostResourceMonitor = false;
  bool DisableDockerResourceMonitor = false;
};

// ---- host log inputs ------------------------------------------------------------------------

struct InputFile {
  // The commons are a member, not a base class. Shared settings are reached through it, as in
  // file.LogInputCommons.Labels, and an InputFile does not convert to LogInputCommons by itself.
  v2::LogInputCommons LogInputCommons;  // inline
  std::string Path;
  std::string LinePattern;
  std::vector<std::string> Exclude;
  bool DockerMode = false;
  bool AutoDetectLinePattern = false;
  bool EnableStackTrace = false;
  bool EnablePersistingCursor = false;
  bool SeparateSource = false;
  std::optional<v2::LateArrivalHandling> LateArrivalHandling;
};

// Used in two places in Inputs: as the element of the Containers list and as the single Docker
// member. A new field or changed default applies to both.
struct DockerContainers {
  v2::LogInputCommons LogInputCommons;  // inline
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  std::string LinePattern;
  bool AutoDetectLinePattern = false;
  bool EnableStackTrace = false;
};

struct KubernetesPods {
  v2::LogInputCommons LogInputCommons;  // inline
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  std::string LinePattern;
  bool AutoDetectLinePattern = false;
  bool EnableStackTrace = false;
  std::optional<bool> JSONFormat;  // accepted and kept; nothing acts on it
  std::optional<v2::LateArrivalHandling> LateArrivalHandling;
  bool EnablePersistingCursor = false;
  bool PreserveOriginalTimestamp = false;
};

struct ECSContainers {
  v2::LogInputCommons LogInputCommons;  // inline
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  std::string LinePattern;
  bool AutoDetectLinePattern = false;
  bool EnableStackTrace = false;
  std::optional<v2::LateArrivalHandling> LateArrivalHandling;
};

struct WinEvent {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string Channel;
};

struct InputExec {
  v2::LogInputCommons LogInputCommons;  // inline
  // When this is empty, GetName builds a name but, being const, leaves this field empty. Two calls
  // on the same entry then return two different "script_" names, so a caller that needs one stable
  // identity must keep the first result.
  std::string Name;
  std::string Command;
  std::string Script;
  // Starts at zero, so an interval left out and an interval of zero look the same to readers of
  // this field.
  Duration Interval{0};

  // The name, or "script_" and a new KSUID when it has none (a new one at every call).
  std::string GetName() const;
};

struct InputDemo {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string Name;
  Duration Speed{0};
  Duration ErrorInterval{0};
  int64_t ErrorCount = 0;
};

// ---- network, queue and cloud inputs --------------------------------------------------------

struct InputPort {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string Protocol;                 // "tcp" or "udp"
  // The type is wider than a port number: 70000 fits here although TCP and UDP ports end at 65535,
  // so the range is not a property of this field. Zero is the starting value.
  uint64_t Port = 0;
  std::string LinePattern;
  // An absent block is distinct from a present one with default contents. The v2:: qualifier names
  // the alias declared at the top, which the member's own name would otherwise hide.
  std::optional<v2::TLS> TLS;
  bool AutoDetectLinePattern = false;  // accepted and kept; no effect
  bool EnableStackTrace = false;       // accepted and kept; no effect
};

struct FQPortCollector {
  v2::LogInputCommons LogInputCommons;  // inline
  uint64_t Port = 0;
  std::string Protocol;  // "tcp", "http" or "https"
  std::string Listen;
  Duration ReadTimeout{0};
  std::string Schema;  // empty or "FlattenedObservation"
  int64_t ReadSize = 0;
  std::optional<v2::TLS> TLS;
  std::string LinePattern;
  bool AutoDetectLinePattern = false;
  std::optional<v2::LateArrivalHandling> LateArrivalHandling;
  std::string BaseType;  // accepted and kept; nothing acts on it
};

// Nests a whole collector, so the shared settings sit two levels down:
// fluentd.FQPortCollector.LogInputCommons.Labels. Fields added to FQPortCollector appear here too,
// including ones meant for its own list.
struct FluentdInput {
  v2::FQPortCollector FQPortCollector;  // inline
  std::string SharedKey;
};

struct InputOTLP {
  v2::LogInputCommons LogInputCommons;  // inline
  uint64_t Port = 0;
  std::string DataType;  // "log", "trace" or "metric"
};

struct KafkaConsumer {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string Endpoint;
  std::string Topic;
  std::string GroupID;
  std::optional<v2::TLS> TLS;
  // Three cases can be told apart: no SASL block, a block without a Mechanism, which the adaptor
  // turns into "PLAIN", and a block naming its own mechanism. Code that runs before the adaptor
  // can still meet the second case.
  std::optional<v2::SASL> SASL;
};

struct NATSConsumer {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string InputMode;                // "normal" or "distributed"
  std::string ConsumerMode;             // "pull" or "push"
  std::string ClusterURL;
  std::string StreamName;
  std::string Subject;
  std::string SubjectPrefix;
  // The two counts are optional, so a missing count is not the same as a count of 0. They are
  // signed, so the type itself does not exclude negative numbers.
  std::optional<int64_t> TotalAgentCount;
  std::optional<int64_t> TotalSubjectCount;
  bool ShouldSplitLines = false;
  std::optional<Duration> Timeout;
  std::optional<Duration> AckWaitDuration;
  bool DisableAcks = false;
};

struct PubSubConsumer {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string ProjectID;
  std::string SubID;
  // Key and KeyPath are separate strings; the type allows both, either or neither to be filled.
  std::string Key;
  std::string KeyPath;
};

struct S3SQS {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string SQSURL;
  // The credential and role fields are plain strings with no presence flag, so an omitted one and
  // an explicitly empty one are the same value.
  std::string AWSAccessKeyID;
  std::string AWSAccessSecret;
  std::string AWSRegion;
  std::string RoleARN;
  std::string ExternalID;
  std::string LogType;  // empty, "alb" or "cloudtrail"
};

struct InputCloudwatch {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string Host;
  std::string Region;
  std::string LogGroup;
  std::string LogStream;
  // Lookback and Interval start at zero and cannot show absence, while PrependTimestamp and
  // ResultLimit below can. Moving a field from one style to the other changes what readers can
  // detect.
  Duration Lookback{0};
  Duration Interval{0};
  std::optional<bool> PrependTimestamp;
  std::optional<int64_t> ResultLimit;
  std::vector<model::RateLimiter> RateLimiters;
  std::string AwsKeyID;
  std::string AwsSecKey;
  std::string RoleARN;
  std::string ExternalID;
};

struct EventHubCollector {
  v2::LogInputCommons LogInputCommons;  // inline
  std::string ConnectionString;
  std::string ConsumerGroup;
  std::string StorageAccountName;
  std::string StorageAccountKey;
  std::string StorageContainerName;
  // Despite the plural name this is one string, not a list, so a reader that wants separate
  // identifiers has to split it.
  std::string PartitionIDs;
  std::string CheckpointDirectory;
};

// ---- the section ----------------------------------------------------------------------------

struct Inputs {
  // The four statistics sections share one type but are separate values, each with its own labels,
  // switch and interval. Enabling one leaves the others alone.
  InputStats SystemStats;
  InputStats ContainerStats;
  InputStats KubernetesStats;
  InputStats AgentStats;
  v2::ProcessStats ProcessStats;
  v2::K8sEvents K8sEvents;
  v2::K8sTraffic K8sTraffic;
  v2::AgentComponentsHealth AgentComponentsHealth;
  v2::AgentHeartbeat AgentHeartbeat;
  // These lists keep document order and may hold equal entries; nothing in the type removes
  // duplicates. Copying an Inputs copies every entry of every list.
  std::vector<InputFile> InputFiles;
  std::vector<WinEvent> WinEvents;
  std::vector<InputPort> Ports;
  std::vector<DockerContainers> Containers;
  std::vector<InputExec> Execs;
  std::vector<InputDemo> Demos;
  std::vector<KubernetesPods> Kubernetes;
  // Qualified because the list is named after its element type, unlike its neighbours, whose
  // member names differ from their types.
  std::vector<v2::ECSContainers> ECSContainers;
  std::vector<FQPortCollector> FQPortCollectors;
  std::vector<EventHubCollector> EventHubs;
  std::vector<KafkaConsumer> KafkaConsumers;
  std::vector<S3SQS> S3SQSInputs;
  std::vector<InputCloudwatch> CloudwatchInputs;
  std::vector<InputOTLP> OTLPs;
  std::vector<PubSubConsumer> PubSubConsumers;
  std::vector<NATSConsumer> NATSConsumers;
  std::vector<FluentdInput> FluentdInputs;
  v2::ResourceMonitoringInputs ResourceMonitoringInputs;  // inline
  // Held by value, so it exists even when the document says nothing about it. Its presence cannot
  // be tested the way an empty Containers list can.
  DockerContainers Docker;

  // Source type ("K8s", "ECS", "Docker", "File", "Port") -> the raw labels texts of its entries,
  // in list order; a type is present only when its kind has entries.
  std::map<std::string, std::vector<std::string>> GetAllLabels() const;
};

// The pointer's type selects the overload, so a typed null such as static_cast<const
// SASL*>(nullptr) is enough to choose one, while a bare nullptr is ambiguous across the set. Since
// the overloads share a namespace with their records, argument-dependent lookup finds them from
// other namespaces. The TLS alias has no entry here, because an alias creates no new type.
const codec::Record<SASL>& DescribeRecord(const SASL*);
const codec::Record<SourceDetection>& DescribeRecord(const SourceDetection*);
const codec::Record<LateArrivalHandlingOptions>& DescribeRecord(const LateArrivalHandlingOptions*);
const codec::Record<LateArrivalHandling>& DescribeRecord(const LateArrivalHandling*);
const codec::Record<Transformer>& DescribeRecord(const Transformer*);
const codec::Record<EnrichmentField>& DescribeRecord(const EnrichmentField*);
const codec::Record<PathFieldMappings>& DescribeRecord(const PathFieldMappings*);
const codec::Record<K8sFieldMappings>& DescribeRecord(const K8sFieldMappings*);
const codec::Record<DynamicFieldMappings>& DescribeRecord(const DynamicFieldMappings*);
const codec::Record<LogsFieldMappings>& DescribeRecord(const LogsFieldMappings*);
const codec::Record<FromPath>& DescribeRecord(const FromPath*);
const codec::Record<FromK8s>& DescribeRecord(const FromK8s*);
const codec::Record<DynamicFields>& DescribeRecord(const DynamicFields*);
const codec::Record<FromLogs>& DescribeRecord(const FromLogs*);
const codec::Record<Enrichments>& DescribeRecord(const Enrichments*);
// Chosen by type, so this one description serves every input that embeds the commons.
const codec::Record<LogInputCommons>& DescribeRecord(const LogInputCommons*);
const codec::Record<InputStats>& DescribeRecord(const InputStats*);
const codec::Record<ProcessMatcher>& DescribeRecord(const ProcessMatcher*);
const codec::Record<ProcessGroup>& DescribeRecord(const ProcessGroup*);
const codec::Record<ProcessStats>& DescribeRecord(const ProcessStats*);
const codec::Record<K8sEvents>& DescribeRecord(const K8sEvents*);
const codec::Record<K8sTraffic>& DescribeRecord(const K8sTraffic*);
const codec::Record<AgentComponentsHealth>& DescribeRecord(const AgentComponentsHealth*);
const codec::Record<AgentHeartbeat>& DescribeRecord(const AgentHeartbeat*);
const codec::Record<ResourceMonitoringInputs>& DescribeRecord(const ResourceMonitoringInputs*);
const codec::Record<InputFile>& DescribeRecord(const InputFile*);
const codec::Record<DockerContainers>& DescribeRecord(const DockerContainers*);
const codec::Record<KubernetesPods>& DescribeRecord(const KubernetesPods*);
const codec::Record<ECSContainers>& DescribeRecord(const ECSContainers*);
const codec::Record<WinEvent>& DescribeRecord(const WinEvent*);
const codec::Record<InputExec>& DescribeRecord(const InputExec*);
const codec::Record<InputDemo>& DescribeRecord(const InputDemo*);
const codec::Record<InputPort>& DescribeRecord(const InputPort*);
// The same description answers for a standalone collector and for the one nested in FluentdInput.
const codec::Record<FQPortCollector>& DescribeRecord(const FQPortCollector*);
const codec::Record<FluentdInput>& DescribeRecord(const FluentdInput*);
const codec::Record<InputOTLP>& DescribeRecord(const InputOTLP*);
const codec::Record<KafkaConsumer>& DescribeRecord(const KafkaConsumer*);
const codec::Record<NATSConsumer>& DescribeRecord(const NATSConsumer*);
const codec::Record<PubSubConsumer>& DescribeRecord(const PubSubConsumer*);
const codec::Record<S3SQS>& DescribeRecord(const S3SQS*);
const codec::Record<InputCloudwatch>& DescribeRecord(const InputCloudwatch*);
const codec::Record<EventHubCollector>& DescribeRecord(const EventHubCollector*);
// The root of the section: its members reach the other record types declared above, directly or
// through nesting. A new record type used under Inputs needs its own overload to be part of this
// set.
const codec::Record<Inputs>& DescribeRecord(const Inputs*);

}  // namespace fq::config::v2
