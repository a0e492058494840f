#include "fq/model/backend.h"

#include <openssl/evp.h>

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

#define FQ_K(key, T, name, ...) .Field(key, #name, &T::name __VA_OPT__(, ) __VA_ARGS__)

const codec::Record<PresignedPathResponse>& DescribeRecord(const PresignedPathResponse*) {
  using P = PresignedPathResponse;
  static const auto r = codec::Record<P>("PresignedPathResponse")
                            FQ_K("path", P, Path, codec::kAlwaysWrite)
                                FQ_K("url", P, URL, codec::kAlwaysWrite)
                                    .Done();
  return r;
}

const codec::Record<LogIngestRequest>& DescribeRecord(const LogIngestRequest*) {
  using L = LogIngestRequest;
  static const auto r =
      codec::Record<L>("LogIngestRequest") FQ_K("host", L, Host, codec::kAlwaysWrite)
          FQ_K("tag", L, Tag, codec::kAlwaysWrite) FQ_K("content", L, Content, codec::kAlwaysWrite)
              .Done();
  return r;
}

const codec::Record<PprofIngestRequest>& DescribeRecord(const PprofIngestRequest*) {
  using P = PprofIngestRequest;
  static const auto r =
      codec::Record<P>("PprofIngestRequest") FQ_K("host", P, Host, codec::kAlwaysWrite)
          FQ_K("tag", P, Tag, codec::kAlwaysWrite) FQ_K("type", P, Type, codec::kAlwaysWrite)
              FQ_K("content", P, Content, codec::kAlwaysWrite)
                  .Done();
  return r;
}

const codec::Record<OnDemandRequest>& DescribeRecord(const OnDemandRequest*) {
  using O = OnDemandRequest;
  static const auto r = codec::Record<O>("OnDemandRequest") FQ_K(
                            "name", O, Name, codec::kAlwaysWrite) FQ_K("attributes", O, Attributes)
                            FQ_K("future_duration", O, FutureDuration, codec::kAlwaysWrite)
                                FQ_K("past_duration", O, PastDuration) FQ_K("keyword", O, Keyword)
                                    FQ_K("timestamp", O, Timestamp)
                                        .Done();
  return r;
}

const codec::Record<MetricReportIntervalConfiguration>& DescribeRecord(
    const MetricReportIntervalConfiguration*) {
  using M = MetricReportIntervalConfiguration;
  static const auto r = codec::Record<M>("MetricReportIntervalConfiguration")
                            FQ_K("initial_report_interval", M, InitialReportInterval)
                                FQ_K("report_interval", M, ReportInterval)
                                    .Done();
  return r;
}

const codec::Record<BackendConfig>& DescribeRecord(const BackendConfig*) {
  static const auto r = codec::Record<BackendConfig>("BackendConfig")
                            FQ_K("org_resource", BackendConfig, OrgResource)
                                FQ_K("s3", BackendConfig, S3)
                                    .Done();
  return r;
}

const codec::Record<MetricReportConfigurationPayload>& DescribeRecord(
    const MetricReportConfigurationPayload*) {
  using M = MetricReportConfigurationPayload;
  static const auto r =
      codec::Record<M>("MetricReportConfigurationPayload") FQ_K(
          "incoming_outgoing_metrics", M, IncomingOutgoingMetrics) FQ_K("heartbeat", M, Heartbeat)
          FQ_K("processor_metrics", M, ProcessorMetrics) FQ_K("ebpf_metrics", M, EBPFMetrics)
              FQ_K("k8s_metrics", M, K8sMetrics) FQ_K("resource_metrics", M, ResourceMetrics) FQ_K(
                  "essential_metric_report_interval_conf", M, EssentialMetricReportIntervalConf)
                  FQ_K("metric_column_options", M, MetricColumnOptions)
                      FQ_K("use_spark_rollup", M, UseSparkRollup) FQ_K("enable_compaction", M,
                                                                       EnableCompaction)
                          .Field("flush_interval_minutes", "FlushIntervalMinutes",
                                 "FlushIntervalMinutes", &M::FlushIntervalMinutes,
                                 codec::kAlwaysWrite | codec::kNullWhenEmpty)
                          .Field("flush_byte_limit_mb", "FlushByteLimitMB", "FlushByteLimitMB",
                                 &M::FlushByteLimitMB, codec::kAlwaysWrite | codec::kNullWhenEmpty)
                              FQ_K("use_avro_encoding", M, UseAvroEncoding)
                                  FQ_K("metricv2_enabled", M, MetricV2Enabled)
                          .Done();
  return r;
}

bool MetricReportConfigurationPayload::IsAnyS3IngestionEnabled() const {
  if (IncomingOutgoingMetrics.S3 || Heartbeat.S3 || ProcessorMetrics.S3 || EBPFMetrics.S3 ||
      K8sMetrics.S3) {
    return true;
  }
  for (const auto& [name, conf] : ResourceMetrics) {
    if (conf.S3) return true;
  }
  return false;
}

std::string MetricReportConfigurationPayload::UniqueCode() const {
  return HashedCode(Sprintf("%+v", *this));
}

const codec::Record<TraceConfig>& DescribeRecord(const TraceConfig*) {
  using T = TraceConfig;
  static const auto r = codec::Record<T>("TraceConfig") FQ_K("files", T, Files)
                            FQ_K("hosts", T, AllowedHosts) FQ_K("time", T, Until)
                                .Done();
  return r;
}

const codec::Record<FQACReportConfiguration>& DescribeRecord(const FQACReportConfiguration*) {
  static const auto r = codec::Record<FQACReportConfiguration>("FQACReportConfiguration")
                            FQ_K("fqac_s3_upload", FQACReportConfiguration, UseS3Upload)
                                .Done();
  return r;
}

const codec::Record<ArchiveConfiguration>& DescribeRecord(const ArchiveConfiguration*) {
  using A = ArchiveConfiguration;
  static const auto r =
      codec::Record<A>("ArchiveConfiguration") FQ_K("fq_archive_encoding", A, FQArchiveEncoding,
                                                    codec::kAlwaysWrite)
          FQ_K("fq_archive_compression", A, FQArchiveCompression, codec::kAlwaysWrite) FQ_K(
              "fq_archive_interval_seconds", A, FQArchiveIntervalSeconds, codec::kAlwaysWrite)
              FQ_K("fq_archive_flush_bytes_limit", A, FQArchiveFlushBytesLimit, codec::kAlwaysWrite)
                  FQ_K("enable_compaction", A, EnableCompaction, codec::kAlwaysWrite)
                      .Done();
  return r;
}

const codec::Record<AgentLogIngestResourcePayload>& DescribeRecord(
    const AgentLogIngestResourcePayload*) {
  using A = AgentLogIngestResourcePayload;
  static const auto r =
      codec::Record<A>("AgentLogIngestResourcePayload")
          FQ_K("version", A, Version, codec::kAlwaysWrite)
              FQ_K("enabled", A, LogIngestEnabled, codec::kAlwaysWrite)
                  FQ_K("allow_hosts", A, AllowHostsForLogsAndPprof, codec::kAlwaysWrite) FQ_K(
                      "window", A, Window, codec::kAlwaysWrite)
                      FQ_K("size_byte", A, SizeByte, codec::kAlwaysWrite) FQ_K(
                          "error_message", A, ErrorMessage) FQ_K("pprof_interval", A, PProfInterval)
                          FQ_K("pprof_types", A, PProfTypes)
                              FQ_K("trace_conf", A, TraceConfig, codec::kAlwaysWrite)
                                  FQ_K("diagnostic_report_conf", A, DiagnosticReportConfiguration)
                                      FQ_K("fqac_report_conf", A, FQACReportConf)
 FQ_K("health_report_conf", A, HealthReportConfiguration)
                                          FQ_K("metric_report_conf", A, MetricReportConf)
                                              FQ_K("archive_conf", A, ArchiveConf)
                                                  .Done();
  return r;
}

const codec::Record<ElasticResourcePayload>& DescribeRecord(const ElasticResourcePayload*) {
  using E = ElasticResourcePayload;
  static const auto r =
      codec::Record<E>("ElasticResourcePayload") FQ_K("cloud_id", E, CloudID, codec::kAlwaysWrite)
          FQ_K("index", E, Index, codec::kAlwaysWrite)
              FQ_K("token", E, Token, codec::kAlwaysWrite | codec::kSecret)
                  FQ_K("error_message", E, ErrorMessage, codec::kAlwaysWrite)
                      FQ_K("addresses", E, Addresses) FQ_K("username", E, Username)
                          FQ_K("password", E, Password, codec::kSecret) FQ_K("tls", E, TLS)
                              .Done();
  return r;
}

std::string ElasticResourcePayload::UniqueCode() const {
  return HashedCode(
      Sprintf("%s_%s_%s_%s_%s_%v", CloudID, Index, Token, Username, Password, Addresses));
}

const codec::Record<InfluxRollupBucketPayload>& DescribeRecord(const InfluxRollupBucketPayload*) {
  using I = InfluxRollupBucketPayload;
  static const auto r = codec::Record<I>("InfluxRollupBucketPayload")
                            FQ_K("bucket_name", I, BucketName, codec::kAlwaysWrite)
                                FQ_K("bucket_id", I, BucketID, codec::kAlwaysWrite)
                                    FQ_K("rollup_window", I, RollupWindow, codec::kAlwaysWrite)
                                        FQ_K("description", I, Description, codec::kAlwaysWrite)
                                            .Done();
  return r;
}

const codec::Record<InfluxResourcePayload>& DescribeRecord(const InfluxResourcePayload*) {
  using I = InfluxResourcePayload;
  static const auto r =
      codec::Record<I>("InfluxResourcePayload") FQ_K("host", I, Host, codec::kAlwaysWrite)
          FQ_K("influx_org_id", I, InfluxOrgID, codec::kAlwaysWrite)
              FQ_K("bucket_name", I, BucketName, codec::kAlwaysWrite)
                  FQ_K("bucket_id", I, BucketID, codec::kAlwaysWrite)
                      FQ_K("rollup_buckets", I, RollupBuckets,
                           codec::kAlwaysWrite | codec::kNullWhenEmpty)
                          FQ_K("token", I, Token, codec::kAlwaysWrite | codec::kSecret)
                              FQ_K("token_id", I, TokenID, codec::kAlwaysWrite)
                                  FQ_K("error_message", I, ErrorMessage, codec::kAlwaysWrite)
                                      .Done();
  return r;
}

std::string InfluxResourcePayload::UniqueCode() const {
  return HashedCode(Sprintf("%s_%s_%s_%s_%s", Host, InfluxOrgID, BucketID, BucketName, Token));
}

const codec::Record<ArchiveStoreResourcePayload>& DescribeRecord(
    const ArchiveStoreResourcePayload*) {
  using A = ArchiveStoreResourcePayload;
  static const auto r =
      codec::Record<A>("ArchiveStoreResourcePayload") FQ_K(
          "version", A, Version, codec::kAlwaysWrite) FQ_K("window", A, Window, codec::kAlwaysWrite)
          FQ_K("size_byte", A, SizeByte, codec::kAlwaysWrite)
              FQ_K("compression", A, Compression, codec::kAlwaysWrite)
                  FQ_K("path_flag", A, PathFlag, codec::kAlwaysWrite)
                      FQ_K("payload_flag", A, PayloadFlag, codec::kAlwaysWrite)
                          FQ_K("region", A, Region, codec::kAlwaysWrite)
                              FQ_K("bucket", A, BucketName, codec::kAlwaysWrite)
                                  FQ_K("bucket_prefix", A, BucketPrefix, codec::kAlwaysWrite) FQ_K(
                                      "user", A, User, codec::kAlwaysWrite)
                                      FQ_K("user_policy", A, UserPolicy, codec::kAlwaysWrite) FQ_K(
                                          "access_key_id", A, AccessKeyID, codec::kAlwaysWrite)
                                          FQ_K("access_key_secret", A, AccessKeySecret,
                                               codec::kAlwaysWrite | codec::kSecret)
                                              FQ_K("error_message", A, ErrorMessage,
                                                   codec::kAlwaysWrite)
                                                  FQ_K("force_presigned_upload", A,
                                                       ForcePresignedUpload, codec::kAlwaysWrite)
                                                      .Done();
  return r;
}

std::string ArchiveStoreResourcePayload::UniqueCode() const {
  return HashedCode(Sprintf("%s_%s_%s_%s_%s_%s", Region, BucketName, User, UserPolicy, AccessKeyID,
                            AccessKeySecret));
}

std::string HashedCode(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

const codec::Record<S3Endpoint>& DescribeRecord(const S3Endpoint*) {
  using S = S3Endpoint;
  static const auto r = codec::Record<S>("S3Endpoint") FQ_K("AccessKeyID", S, AccessKeyID)
                            FQ_K("SecretAccessKey", S, SecretAccessKey, codec::kSecret)
                                FQ_K("CredentialFilePath", S, CredentialFilePath)
                                    FQ_K("UseSharedCredentials", S, UseSharedCredentials)
                                        FQ_K("Region", S, Region) FQ_K("Endpoint", S, Endpoint)
                                            FQ_K("RoleARN", S, RoleARN)
                                                FQ_K("ExternalID", S, ExternalID)
                                                    .Done();
  return r;
}

#undef FQ_K

namespace {
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }
}  // namespace

bool S3Endpoint::CanUseSharedCredentials() const {
  if (UseSharedCredentials) return true;
  return Blank(AccessKeyID) && Blank(SecretAccessKey) && Blank(RoleARN) &&
         Blank(CredentialFilePath);
}

Result<bool> S3Endpoint::UseAssumeRoleWhenPossible(
    const std::function<Result<std::string>(std::string_view)>& lookup,
    std::string_view access_key_id_secret, std::string_view secret_key_secret) {
  if (RoleARN.empty() || ExternalID.empty() || (!AccessKeyID.empty() && !SecretAccessKey.empty())) {
    return false;
  }
  auto id = lookup(access_key_id_secret);
  if (!id) return Errorf("%s could not get from kms, err: %v", access_key_id_secret, id.error());
  auto key = lookup(secret_key_secret);
  if (!key) return Errorf("%s could not get from kms, err: %v", secret_key_secret, key.error());
  AccessKeyID = std::move(*id);
  SecretAccessKey = std::move(*key);
  return true;
}

std::string GetFileSuffix(std::string_view encoding, std::string_view compression) {
  std::string enc = encoding == "json" ? std::string("log") : std::string(encoding);
  std::string comp;
  if (compression == "gzip") {
    comp = "gz";
  } else if (compression == "zstd") {
    comp = "zst";
  } else if (compression != "uncompressed") {
    comp = std::string(compression);
  }
  return comp.empty() ? enc : Sprintf("%s.%s", enc, comp);
}

}  // namespace fq::model
