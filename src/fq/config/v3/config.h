// The graph (v3) configuration document: nodes, links and the agent settings section, decoded
// strictly from YAML, rendered back, and validated before a graph is built from it.
//
//   auto cfg = config::v3::Unmarshal(text);        // every decoding problem at once
//   if (!cfg) return cfg.error();                 // the previous document stays in force
//   if (auto v = cfg->Validate(); !v) ...         // v.error().Find<ValidationError>()
//
// A loaded Config is immutable once shared: only the three setters run before that. Each node
// type builds its own immutable configuration from its Node once, in its constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/codec/record.h"
#include "fq/config/shared_records.h"
#include "fq/model/backend.h"
#include "fq/model/config.h"
#include "fq/model/features.h"
#include "fq/model/records.h"

namespace fq::config::v3 {

using NodeType = std::string;
using ItemSchema = std::string;
using DataFormat = std::string;

// ---- settings section -----------------------------------------------------------------------

// Anomaly scoring parameters: agent-wide in the settings, per node or dimension group elsewhere.
struct AnomalySettings {
  std::optional<Duration> AnomalyConfidencePeriod;
  std::optional<double> AnomalyTolerance;
  std::optional<double> AnomalyCoefficient;
  std::optional<bool> SkipEmptyIntervals;
  std::optional<bool> OnlyReportNonZero;
};

struct DroppedColumn {
  std::string Name;
  std::vector<std::string> Exceptions;
  std::vector<std::string> MetricCategories;
};

struct MetricColumnOptions {
  std::vector<DroppedColumn> DroppedColumns;
  // The form the metric pushers take.
  model::MetricColumnOptions ToDef() const;
};

using config::FQLogs;
using config::kDefaultCursorFileName;
using config::kDefaultCursorPath;
using config::PersistingCursorSettings;
inline constexpr Duration kDefaultCursorFlushInterval = std::chrono::seconds(10);
// What the settings' getters give when neither the section nor the environment sets them.
inline constexpr Duration kDefaultSourceDiscoveryInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultArchiveFlushInterval = std::chrono::minutes(30);
inline constexpr int64_t kDefaultArchiveMaxByteLimit = int64_t{16} << 20;
inline constexpr Duration kDefaultItemBufferFlushInterval = std::chrono::seconds(5);
inline constexpr int64_t kDefaultItemBufferMaxByteLimit = int64_t{1} << 20;

struct FQSetting {
  std::string Tag;
  FQLogs Logs;
  bool InternalPromStatsEnabled = false;
  bool RuleMetricsPromStatsEnabled = false;
  std::optional<Duration> SourceDiscoveryInterval;
  std::optional<Duration> ArchiveFlushInterval;
  std::optional<Size> ArchiveMaxByteLimit;
  std::optional<Duration> ItemBufferFlushInterval;
  std::optional<Size> ItemBufferMaxByteLimit;
  v3::AnomalySettings AnomalySettings;  // inline
  v3::MetricColumnOptions MetricColumnOptions;
  std::optional<int64_t> MultilineMaxSize;
  std::optional<Size> MultilineMaxByteSize;
  std::optional<Size> MaxIncompleteLineBufferSize;
  std::optional<v3::PersistingCursorSettings> PersistingCursorSettings;
  v3::ItemSchema ItemSchema;

  // Getters of the section alone.
  std::string TagString() const;
  Size GetMaxIncompleteLineBufferSize() const;
  int64_t GetMultilineSize() const;
  Size GetMultilineByteSize() const;
  // Absent without a "persisting_cursor_settings" section; otherwise a new record with defaults.
  std::optional<v3::PersistingCursorSettings> GetPersistingCursorSettings() const;
  double GetAnomalyTolerance() const;
  Duration GetAnomalyConfidencePeriod() const;
  bool GetSkipEmptyIntervals() const;
  double GetAnomalyCoefficient() const;
  bool GetOnlyReportNonZero() const;
  v3::ItemSchema GetItemSchema() const;

  // Getters with an environment fall-back: the setting when present, else a usable variable
  // (an info line), else the default (a warning when the variable was set but unusable).
  // Every call reads and logs anew.
  int64_t GetMaxFilePerGlobPath() const;
  Duration GetForgetFileAFter() const;
  Duration GetSourceDiscoveryInterval() const;
  Duration GetArchiveFlushInterval() const;
  Size GetArchiveMaxByteLimit() const;
  Duration GetItemBufferFlushInterval() const;
  Size GetItemBufferMaxByteLimit() const;
};

// ---- node sections --------------------------------------------------------------------------

// Connection security of listeners and of outputs that open TLS connections.
struct TLS {
  bool IgnoreCertificateCheck = false;
  std::string CAFile;
  std::string CAPath;
  std::string CRTFile;
  std::string KeyFile;
  std::string KeyPassword;
  std::string ClientAuthType;
  std::string MinVersion;
  std::string MaxVersion;
};

struct RuleCommons {
  Duration Interval{0};
  Duration Retention{0};
};

struct CaptureGroupMask {
  std::string CaptureGroup;
  std::string Mask;
};

struct FieldMappings {
  std::string FieldName;
  std::string Value;
  bool OverrideIfExists = false;
  std::string ValueHint;
};

struct ValueAdjustmentRule {
  std::string NumericDimension;
  std::string Expression;
};

struct DimGroup {
  std::vector<std::string> Dimensions;
  std::string NumericDimension;
  v3::RuleCommons RuleCommons;          // inline
  v3::AnomalySettings AnomalySettings;  // inline
  std::string CustomSuffix;
  bool DimensionsAsAttributes = false;
  bool EnableReportingInPrometheus = false;
  std::vector<std::string> EnabledStats;
  std::string ValueAdjustmentRule;
};

struct RoutePath {
  std::string Path;
  std::string Condition;
  bool ExitIfMatched = false;
};

struct SourceFieldOverride {
  std::string Field;
  std::string Expression;
};

struct TransformField {
  std::string FieldPath;
  std::string Operation;
  std::string Value;
};

struct LogInputCommons {
  bool AddIngestionTime = false;
  bool SkipIngestionTimeOnFailure = false;
};
struct InputFile {
  std::string Path;
  bool SeparateSource = false;
  bool DockerMode = false;
};
struct KubernetesPod {
  bool PreserveOriginalTimestamp = false;
};
struct InputDemo {
  Duration Speed{0};
  Duration ErrorInterval{0};
  int64_t ErrorCount = 0;
};
struct InputExec {
  std::string Command;
  Duration RunInterval{0};
};
struct InputPort {
  std::string Listen;
  Duration ReadTimeout{0};
  int64_t ReadSize = 0;
};
struct InputFluentD {
  std::string SharedKey;
};
struct InputStats {
  Duration ReportInterval{0};
};

// The input section of a node.
struct Input {
  v3::LogInputCommons LogInputCommons;  // inline
  v3::InputFile InputFile;              // inline
  v3::KubernetesPod KubernetesPod;      // inline
  v3::InputDemo InputDemo;              // inline
  v3::InputExec InputExec;              // inline
  v3::InputPort InputPort;              // inline
  v3::InputFluentD InputFluentD;        // inline
  v3::InputStats InputStats;            // inline
  std::string LinePattern;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  bool AutoDetectLinePattern = false;
  bool EnableStackTrace = false;
  bool EnablePersistingCursor = false;
  // Set by the graph, never part of the document.
  NodeType ReplacedNodeType;
};

struct Enrichment {
  std::vector<v3::FieldMappings> FieldMappings;
};

// The per-item processor section of a node.
struct Filter {
  bool Negate = false;
  std::string PredefinedPattern;
  std::optional<std::string> Mask;
  std::map<std::string, std::string> MaskCaptured;
  std::vector<CaptureGroupMask> CaptureGroupMasks;
  std::string FieldPath;
  std::string Delimiter;
  v3::Enrichment Enrichment;  // inline
  std::string FieldName;
  std::string FallbackValue;
  bool KeepLogIfFailed = false;
  std::string Format;
  // The most a gzip payload may inflate to; absent means the decompressor's default.
  std::optional<Size> MaxDecompressedSize;
};

struct LogToMetric {
  bool DimensionsAsAttributes = false;
  std::vector<std::string> EnabledStats;
  std::vector<v3::ValueAdjustmentRule> ValueAdjustmentRules;
  std::vector<DimGroup> DimensionGroups;
};

struct LogToPattern {
  int64_t NumberOfClusters = 0;
  int64_t SamplesPerCluster = 0;
  Duration ReportingFrequency{0};
  Duration RetirePeriod{0};
  int64_t ThrottleLimitPerSecond = 0;
};

struct TopK {
  int64_t K = 0;
  int64_t LowerLimit = 0;
  std::string Separator;
  bool ExcludeCaptureNames = false;
};

struct Route {
  std::vector<RoutePath> Paths;
};

struct Threshold {
  std::string Filter;
  std::string Condition;
  int64_t Consecutive = 0;
};

struct SourceManipulate {
  std::string TargetSourceType;
  std::vector<SourceFieldOverride> SourceFieldOverrides;
};

struct Observer {
  std::string ObservationPath;
};

struct Ratio {
  std::string SuccessPattern;
};

struct Transformation {
  // Absent (or null) differs from an explicitly empty list.
  std::optional<std::vector<TransformField>> Transformations;
};

// ---- output section -------------------------------------------------------------------------

using config::PathPrefix;

struct NotifyContentConfig {
  std::string Title;
  codec::OrderedMap<std::string> CustomFields;  // document order
  bool DisableDefaultFields = false;
  std::string AdvancedContent;
};

// A destination's settings. Credentials print masked.
struct Output {
  std::string NodeReference;
  std::string Updated;  // JSON only
  std::string Features;
  std::string Endpoint;
  std::string Token;
  std::string APIKey;
  std::string Region;
  std::string AWSKeyID;
  std::string AWSSecretKey;
  std::string RoleARN;
  std::string ExternalID;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string Compression;
  std::string Encoding;
  std::optional<bool> UseNativeCompression;
  std::optional<bool> DisableSSL;
  std::optional<bool> S3ForcePathStyle;
  std::optional<bool> DisableMetadataIngestion;
  std::optional<Duration> FlushInterval;
  std::optional<Size> MaxByteLimit;
  std::optional<v3::PathPrefix> PathPrefix;
  bool DisableCompaction = false;
  std::string HMACAccessKey;
  std::string HMACSecret;
  std::string AccountName;
  std::string AccountKey;
  std::string Container;
  bool AutoCreateContainer = false;
  std::string MountedPath;
  std::string Index;
  std::string CloudID;
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;
  std::string BufferPath;
  std::optional<Duration> BufferTTL;
  std::optional<Size> BufferMaxByteSize;
  std::string LogIngestionHost;
  std::string MetricIngestionHost;
  std::string EventIngestionHost;
  int64_t PoolSize = 0;
  std::optional<bool> AlertAsLog;
  bool UseLegacyFormatting = false;
  std::map<std::string, std::string> CustomTags;
  std::optional<bool> SendAsJSON;
  std::string Host;
  DataFormat Encoder;
  Duration SuppressionWindow{0};
  std::optional<NotifyContentConfig> NotifyContent;
  std::map<std::string, std::string> Headers;
  std::string Payload;
  std::string TagPrefix;

  // The data-set kinds that the node's pusher accepts, read from "features".
  Result<model::Features> GetFeatures() const;
};

// ---- node, link, document -------------------------------------------------------------------

// Where an entry of the document is, so that validation can name the line. Not part of the
// document: never decoded, written or compared.
struct DocumentPosition {
  int Line = 0;  // the entry's first line; 0 when it was not read from a document
  std::map<std::string, int, std::less<>> Keys;  // the entry's own keys -> their lines
  // The key's line; for "a.b" or "a[0]" the line of "a"; else the entry's first line.
  int LineOf(std::string_view key) const;
};

struct Node {
  std::string Name;
  NodeType Type;
  std::string UserDescription;
  std::string Pattern;
  std::string Script;
  std::optional<v3::TLS> TLS;
  std::string Schema;
  uint64_t Port = 0;
  v3::RuleCommons RuleCommons;          // inline
  v3::AnomalySettings AnomalySettings;  // inline
  std::string MetricName;
  bool EnableReportingInPrometheus = false;
  std::vector<std::string> GroupBy;
  int64_t HistogramLimit = 0;
  std::string FailurePattern;
  v3::Input Input;                        // inline
  v3::Filter Filter;                      // inline
  v3::LogToMetric LogToMetric;            // inline
  v3::LogToPattern LogToPattern;          // inline
  v3::TopK TopK;                          // inline
  v3::Route Route;                        // inline
  v3::Threshold Threshold;                // inline
  v3::SourceManipulate SourceManipulate;  // inline
  v3::Observer Observer;                  // inline
  v3::Ratio Ratio;                        // inline
  v3::Output Output;                      // inline
  v3::Transformation Transformation;      // inline
  DocumentPosition Position;
};

struct Link {
  std::string From;
  std::string Path;
  std::string To;
  int Line = 0;  // where the link is in the document; 0 when unknown
  // "|from=a,to=b|", or "|from=a.failure,to=b|" with a path.
  std::string Name() const;
};

// A graph document may hold at most this many nodes: each one is a record of several kilobytes
// before it runs, so the count bounds the memory a document can ask for.
inline constexpr size_t kMaxNodes = 10'000;

// "|from=%s,to=%s|", the from-node followed by "." and the path when the path is not empty.
std::string GetLinkName(std::string_view from, std::string_view to, std::string_view path);

class Config final : public model::IConfig {
 public:
  std::vector<Link> Links;
  std::vector<Node> Nodes;
  std::string Version;
  FQSetting FQSettings;
  std::chrono::system_clock::time_point LastUpdated;  // set after loading, never written
  std::string OrgID;                                  // set after loading, never written
  DocumentPosition SettingsPosition;                  // where `settings` and its keys are

  Result<std::string> GetConfigYmlContent() const override;
  std::chrono::system_clock::time_point GetLastUpdated() const override { return LastUpdated; }
  std::string GetLogLevel() const override { return FQSettings.Logs.Level; }
  std::string GetOrgID() const override { return OrgID; }
  // FQ_TAG_OVERRIDE of the live process environment wins over the document's tag.
  std::string GetTag() const override { return FQSettings.TagString(); }
  model::ConfigVersion GetVersion() const override { return Version; }
  void SetLastUpdated(std::chrono::system_clock::time_point t) override { LastUpdated = t; }
  void SetOrgID(std::string org_id) override { OrgID = std::move(org_id); }
  void SetTag(std::string tag) override { FQSettings.Tag = std::move(tag); }
  // ValidateConfigV3 into a fresh report; the error's text is the report's JSON form.
  Result<void> Validate() override;

  // Whether a node refers to a node defined outside the document.
  bool HasNodeReference() const;
  // The references only in this document and those only in `other` (all of this document's
  // when `other` is absent).
  std::pair<std::set<std::string>, std::set<std::string>> GetNodeReferencesDiff(
      const Config* other) const;
};

// Strict decoding: unknown and repeated keys fail with their line, every problem at once, and
// the error never carries the document text (output nodes hold credentials). Nodes, links and
// settings keep the lines they were read from.
Result<Config> Unmarshal(std::string_view text);
// The same from a tree already read (codec::ParseYamlNode).
Result<Config> UnmarshalNode(const codec::Node& document);

// The graph-generation record behind the interface, or
// "this is not a v3 config type, config type is %T".
Result<const Config*> CastConfigToV3(const model::IConfig& config);

// Object store access of an archive output node.
struct ArchiveAccessCredentials {
  std::string Provider;  // "aws", "gcp", "minio", "zenko", "ibmos", "dos"
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  std::string Endpoint;
  std::string RoleARN;
  std::string ExternalID;
};
using config::kGCSEndpoint;
ArchiveAccessCredentials OutputArchiveAccessCredentials(const Node& node);

using config::S3SessionSettings;
Result<S3SessionSettings> OutputS3SessionSettings(const Node& node);

const codec::Record<AnomalySettings>& DescribeRecord(const AnomalySettings*);
const codec::Record<DroppedColumn>& DescribeRecord(const DroppedColumn*);
const codec::Record<MetricColumnOptions>& DescribeRecord(const MetricColumnOptions*);
const codec::Record<FQSetting>& DescribeRecord(const FQSetting*);
const codec::Record<TLS>& DescribeRecord(const TLS*);
const codec::Record<RuleCommons>& DescribeRecord(const RuleCommons*);
const codec::Record<CaptureGroupMask>& DescribeRecord(const CaptureGroupMask*);
const codec::Record<FieldMappings>& DescribeRecord(const FieldMappings*);
const codec::Record<ValueAdjustmentRule>& DescribeRecord(const ValueAdjustmentRule*);
const codec::Record<DimGroup>& DescribeRecord(const DimGroup*);
const codec::Record<RoutePath>& DescribeRecord(const RoutePath*);
const codec::Record<SourceFieldOverride>& DescribeRecord(const SourceFieldOverride*);
const codec::Record<TransformField>& DescribeRecord(const TransformField*);
const codec::Record<LogInputCommons>& DescribeRecord(const LogInputCommons*);
const codec::Record<InputFile>& DescribeRecord(const InputFile*);
const codec::Record<KubernetesPod>& DescribeRecord(const KubernetesPod*);
const codec::Record<InputDemo>& DescribeRecord(const InputDemo*);
const codec::Record<InputExec>& DescribeRecord(const InputExec*);
const codec::Record<InputPort>& DescribeRecord(const InputPort*);
const codec::Record<InputFluentD>& DescribeRecord(const InputFluentD*);
const codec::Record<InputStats>& DescribeRecord(const InputStats*);
const codec::Record<Input>& DescribeRecord(const Input*);
const codec::Record<Enrichment>& DescribeRecord(const Enrichment*);
const codec::Record<Filter>& DescribeRecord(const Filter*);
const codec::Record<LogToMetric>& DescribeRecord(const LogToMetric*);
const codec::Record<LogToPattern>& DescribeRecord(const LogToPattern*);
const codec::Record<TopK>& DescribeRecord(const TopK*);
const codec::Record<Route>& DescribeRecord(const Route*);
const codec::Record<Threshold>& DescribeRecord(const Threshold*);
const codec::Record<SourceManipulate>& DescribeRecord(const SourceManipulate*);
const codec::Record<Observer>& DescribeRecord(const Observer*);
const codec::Record<Ratio>& DescribeRecord(const Ratio*);
const codec::Record<Transformation>& DescribeRecord(const Transformation*);
const codec::Record<NotifyContentConfig>& DescribeRecord(const NotifyContentConfig*);
const codec::Record<Output>& DescribeRecord(const Output*);
const codec::Record<Node>& DescribeRecord(const Node*);
const codec::Record<Link>& DescribeRecord(const Link*);
const codec::Record<Config>& DescribeRecord(const Config*);

}  // namespace fq::config::v3
