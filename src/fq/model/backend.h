// Records of the backend's API and of the pipeline definitions, as far as the service
// contracts name them; the areas that use each record add what they need of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/alert.h"
#include "fq/model/completion.h"
#include "fq/model/enrichment.h"
#include "fq/model/filter_def.h"
#include "fq/model/health_records.h"
#include "fq/model/org_settings.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/records.h"
#include "fq/model/source_def.h"

namespace fq::model {

// A store the backend assigns: the provider type and its settings as JSON.
struct LogBackend {
  std::string Type;
  std::string Payload;
};
struct MetricBackend {
  std::string Type;
  std::string Payload;
};
struct ArchiveStoreBackend {
  std::string Type;
  std::string Payload;
};
struct AgentSelfLogsBackend {
  std::string Type;
  std::string Payload;
};

// Identifies a store's settings; repositories rebuild a store when the code changes.
class BackendPayload {
 public:
  virtual ~BackendPayload() = default;
  virtual std::string UniqueCode() const = 0;
};

// The anomaly-capture store reached through presigned uploads.
class FqacS3Payload final : public BackendPayload {
 public:
  std::string UniqueCode() const override { return "S3_Fqac_Payload"; }
};

// The health store reached through presigned uploads.
class HealthS3Payload final : public BackendPayload {
 public:
  std::string UniqueCode() const override { return "S3_Health_Payload"; }
};

// Request and response bodies of the backend API.
struct PresignedPathResponse {
  std::string Path;
  std::string URL;
};
const codec::Record<PresignedPathResponse>& DescribeRecord(const PresignedPathResponse*);

struct LogIngestRequest {
  std::string Host;
  std::string Tag;
  std::vector<uint8_t> Content;
};
const codec::Record<LogIngestRequest>& DescribeRecord(const LogIngestRequest*);

struct PprofIngestRequest {
  std::string Host;
  std::string Tag;
  std::string Type;
  std::vector<uint8_t> Content;
};
const codec::Record<PprofIngestRequest>& DescribeRecord(const PprofIngestRequest*);

struct OnDemandRequest {
  std::string Name;
  std::map<std::string, std::string> Attributes;
  std::string FutureDuration;
  std::string PastDuration;
  std::string Keyword;
  int64_t Timestamp = 0;
};
const codec::Record<OnDemandRequest>& DescribeRecord(const OnDemandRequest*);


struct MetricReportIntervalConfiguration {
  Duration InitialReportInterval{0};
  Duration ReportInterval{0};
};
const codec::Record<MetricReportIntervalConfiguration>& DescribeRecord(
    const MetricReportIntervalConfiguration*);

// Where one kind of the agent's own metrics goes: the organisation's store and/or S3 upload.
struct BackendConfig {
  bool OrgResource = false;
  bool S3 = false;
};
const codec::Record<BackendConfig>& DescribeRecord(const BackendConfig*);

struct MetricReportConfigurationPayload {
  BackendConfig IncomingOutgoingMetrics;
  BackendConfig Heartbeat;
  BackendConfig ProcessorMetrics;
  BackendConfig EBPFMetrics;
  BackendConfig K8sMetrics;
  std::map<std::string, BackendConfig> ResourceMetrics;
  std::shared_ptr<MetricReportIntervalConfiguration> EssentialMetricReportIntervalConf;
  std::shared_ptr<model::MetricColumnOptions> MetricColumnOptions;
  bool UseSparkRollup = false;
  bool EnableCompaction = false;
  std::optional<int64_t> FlushIntervalMinutes;
  std::optional<int64_t> FlushByteLimitMB;  // megabytes of 1,000,000 bytes
  bool UseAvroEncoding = false;
  bool MetricV2Enabled = false;

  bool IsAnyS3IngestionEnabled() const;
  // Identifies the settings (a hash of their full text form).
  std::string UniqueCode() const;
};
// The flush settings are JSON keys "FlushIntervalMinutes" and "FlushByteLimitMB" (null when
// absent); "flush_interval_minutes" and "flush_byte_limit_mb" are their YAML keys only.
const codec::Record<MetricReportConfigurationPayload>& DescribeRecord(
    const MetricReportConfigurationPayload*);

struct TraceConfig {
  std::vector<std::string> Files;
  std::vector<std::string> AllowedHosts;
  std::optional<std::chrono::system_clock::time_point> Until;
};
const codec::Record<TraceConfig>& DescribeRecord(const TraceConfig*);

struct FQACReportConfiguration {
  bool UseS3Upload = false;
};
const codec::Record<FQACReportConfiguration>& DescribeRecord(const FQACReportConfiguration*);

struct ArchiveConfiguration {
  std::string FQArchiveEncoding;
  std::string FQArchiveCompression;
  int64_t FQArchiveIntervalSeconds = 0;
  int64_t FQArchiveFlushBytesLimit = 0;
  bool EnableCompaction = false;
};
const codec::Record<ArchiveConfiguration>& DescribeRecord(const ArchiveConfiguration*);

// The agent's self-configuration from the backend.
struct AgentLogIngestResourcePayload {
  std::string Version;
  bool LogIngestEnabled = false;
  std::string AllowHostsForLogsAndPprof;
  Duration Window{0};
  int64_t SizeByte = 0;
  std::string ErrorMessage;
  Duration PProfInterval{0};
  std::map<std::string, bool> PProfTypes;
  model::TraceConfig TraceConfig;
  std::shared_ptr<model::DiagnosticReportConfiguration> DiagnosticReportConfiguration;
  std::shared_ptr<FQACReportConfiguration> FQACReportConf;
  // "health_report_conf", left out when absent.
  std::shared_ptr<model::HealthReportConfiguration> HealthReportConfiguration;
  std::shared_ptr<MetricReportConfigurationPayload> MetricReportConf;
  std::shared_ptr<ArchiveConfiguration> ArchiveConf;
};
const codec::Record<AgentLogIngestResourcePayload>& DescribeRecord(
    const AgentLogIngestResourcePayload*);

// ---- store payloads ---------------------------------------------------------------------------

struct ElasticResourcePayload final : BackendPayload {
  std::string CloudID;
  std::string Index;
  std::string Token;
  std::string ErrorMessage;
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;
  std::optional<model::TLS> TLS;
  std::string UniqueCode() const override;
};
const codec::Record<ElasticResourcePayload>& DescribeRecord(const ElasticResourcePayload*);

struct InfluxRollupBucketPayload {
  std::string BucketName;
  std::string BucketID;
  Duration RollupWindow{0};
  std::string Description;
};
const codec::Record<InfluxRollupBucketPayload>& DescribeRecord(const InfluxRollupBucketPayload*);

struct InfluxResourcePayload final : BackendPayload {
  std::string Host;
  std::string InfluxOrgID;
  std::string BucketName;
  std::string BucketID;
  std::vector<std::shared_ptr<InfluxRollupBucketPayload>> RollupBuckets;
  std::string Token;
  std::string TokenID;
  std::string ErrorMessage;
  std::string UniqueCode() const override;
};
const codec::Record<InfluxResourcePayload>& DescribeRecord(const InfluxResourcePayload*);

struct ArchiveStoreResourcePayload final : BackendPayload {
  std::string Version;
  std::string Window;
  std::string SizeByte;
  std::string Compression;
  std::string PathFlag;
  std::string PayloadFlag;
  std::string Region;
  std::string BucketName;
  std::string BucketPrefix;
  std::string User;
  std::string UserPolicy;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string ErrorMessage;
  bool ForcePresignedUpload = false;
  std::string UniqueCode() const override;
};
const codec::Record<ArchiveStoreResourcePayload>& DescribeRecord(
    const ArchiveStoreResourcePayload*);

// The hexadecimal SHA-256 of a text: unique codes keep no credential in a loggable string.
std::string HashedCode(std::string_view text);

// S3 connection settings kept in memory.
struct S3Endpoint {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string CredentialFilePath;
  bool UseSharedCredentials = false;
  std::string Region;
  std::string Endpoint;
  std::string RoleARN;
  std::string ExternalID;

  // True when no explicit credentials are set (blanks count as unset).
  bool CanUseSharedCredentials() const;
  // With a role and an external ID but not both keys, fetches both keys through `lookup`.
  Result<bool> UseAssumeRoleWhenPossible(
      const std::function<Result<std::string>(std::string_view)>& lookup,
      std::string_view access_key_id_secret, std::string_view secret_key_secret);
};
const codec::Record<S3Endpoint>& DescribeRecord(const S3Endpoint*);

// "log.gz", "parquet.snappy", "avro" ...
std::string GetFileSuffix(std::string_view encoding, std::string_view compression);

struct ArchiveLogPayload;

// One record for the compaction client: an archived log line or a metric point.
using CompactRecordPtr =
    std::variant<std::shared_ptr<const ArchiveLogPayload>, std::shared_ptr<const DataPoint>>;

// One item for the compaction client.
struct CompactDataItem {
  std::string DestinationPath;
  CompactRecordPtr Data;
  int64_t Size = 0;
  // The line's acknowledgement, when the producer wants it held until the compactor has
  // confirmed the record (and given up when it never does).
  CompletionRef Ack = nullptr;
};

}  // namespace fq::model
