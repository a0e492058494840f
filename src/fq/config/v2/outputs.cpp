#include "fq/config/v2/outputs.h"

#include "fq/base/ascii.h"
#include "fq/config/v2/describe.h"
#include "fq/config/v2/tables.h"

namespace fq::config::v2 {

using codec::kAlwaysWrite;
using codec::kSecret;

// ---- descriptors ----------------------------------------------------------------------------

const codec::Record<Archiver>& DescribeRecord(const Archiver*) {
  using R = Archiver;
  static const auto r = codec::Record<R>("Archiver")
                            .Field(FQ_F("endpoint", Endpoint))
                            .Field(FQ_F("token", Token), kSecret)
                            .Done();
  return r;
}

const codec::Record<FQACEnrichment>& DescribeRecord(const FQACEnrichment*) {
  using R = FQACEnrichment;
  static const auto r = codec::Record<R>("FQACEnrichment")
                            .Field(FQ_F("fqac_id_field", FQACIDField))
                            .Field(FQ_F("metric_name_field", MetricNameField))
                            .Done();
  return r;
}

const codec::Record<DataTransformer>& DescribeRecord(const DataTransformer*) {
  using R = DataTransformer;
  static const auto r = codec::Record<R>("DataTransformer")
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("script", Script))
                            .Done();
  return r;
}

const codec::Record<Destination>& DescribeRecord(const Destination*) {
  using R = Destination;
  static const auto r =
      codec::Record<R>("Destination")
          .Field(FQ_F("integration_name", IntegrationName))
          .Field("", "updated", "Updated", &R::Updated)
          .Field(FQ_F("name", Name))
          .Field(FQ_F("type", Type))
          .Field(FQ_F("features", Features))
          .Field(FQ_F("endpoint", Endpoint))
          .Field(FQ_F("token", Token), kSecret)
          .Field(FQ_F("metric_token", MetricToken), kSecret)
          .Field(FQ_F("api_key", APIKey), kSecret)
          .Field(FQ_F("tls", TLS))
          .Field(FQ_F("streaming_interval", StreamingInterval))
          .Field(FQ_F("region", Region))
          .Field(FQ_F("aws_key_id", AWSKeyID), kSecret)
          .Field(FQ_F("aws_sec_key", AWSSecretKey), kSecret)
          .Field(FQ_F("role_arn", RoleARN))
          .Field(FQ_F("external_id", ExternalID))
          .Field(FQ_F("bucket", Bucket))
          .Field(FQ_F("access_key", AccessKey), kSecret)
          .Field(FQ_F("secret_key", SecretKey), kSecret)
          .Field(FQ_F("compression", Compression))
          .Field(FQ_F("encoding", Encoding))
          .Field(FQ_F("use_native_compression", UseNativeCompression))
          .Field(FQ_F("disable_ssl", DisableSSL))
          .Field(FQ_F("s3_force_path_style", S3ForcePathStyle))
          .Field(FQ_F("disable_metadata_ingestion", DisableMetadataIngestion))
          .Field(FQ_F("path_prefix", PathPrefix))
          .Field(FQ_F("archiver", Archiver))
          .Field(FQ_F("hmac_access_key", HMACAccessKey), kSecret)
          .Field(FQ_F("hmac_secret", HMACSecret), kSecret)
          .Field(FQ_F("log_group_name", LogGroupName))
          .Field(FQ_F("log_stream_name", LogStreamName))
          .Field(FQ_F("log_stream_prefix", LogStreamPrefix))
          .Field(FQ_F("allow_label_override", AllowLabelOverride))
          .Field(FQ_F("auto_create", AutoCreate))
          .Field(FQ_F("auto_configure", AutoConfigure))
          .Field(FQ_F("cloud_id", CloudID))
          .Field(FQ_F("address", Addresses))
          .Field(FQ_F("apm_server_url", APMServerURL))
          .Field(FQ_F("apm_token", APMToken), kSecret)
          .Field(FQ_F("user", Username), kSecret)
          .Field(FQ_F("password", Password), kSecret)
          .Field(FQ_F("index", Index))
          .Field(FQ_F("version", Version))
          .Field(FQ_F("organization", Organization))
          .Field(FQ_F("db", DB))
          .Field(FQ_F("http_user", HTTPUsername), kSecret)
          .Field(FQ_F("http_password", HTTPPassword), kSecret)
          .Field(FQ_F("host", Host))
          .Field(FQ_F("port", Port))
          .Field(FQ_F("insecure", Insecure))
          .Field(FQ_F("topic", Topic))
          .Field(FQ_F("sasl", SASL))
          .Field(FQ_F("required_acks", RequiredAcks))
          .Field(FQ_F("batch_size", BatchSize))
          .Field(FQ_F("batch_bytes", BatchBytes))
          .Field(FQ_F("batch_timeout", BatchTimeoutDuration))
          .Field(FQ_F("async", Async))
          .Field(FQ_F("max_message_size", MaxMessageSize))
          .Field(FQ_F("log_host", LogIngestionHost))
          .Field(FQ_F("metric_host", MetricIngestionHost))
          .Field(FQ_F("event_host", EventIngestionHost))
          .Field(FQ_F("pool_size", PoolSize))
          .Field(FQ_F("schema", Schema))
          .Field(FQ_F("custom_tags", CustomTags))
          .Field(FQ_F("account_name", AccountName), kSecret)
          .Field(FQ_F("account_key", AccountKey), kSecret)
          .Field(FQ_F("container", Container))
          .Field(FQ_F("auto_create_container", AutoCreateContainer))
          .Field(FQ_F("grouped_events", GroupedEvents))
          .Field(FQ_F("send_as_is", SendRawDataAsIs))
          .Field(FQ_F("send_as_is_options", SendAsIsOptions))
          .Field(FQ_F("fqac_enrichment", FQACEnrichment))
          .Field(FQ_F("encoder", Encoder))
          .Field(FQ_F("message_template", MessageTemplate))
          .Field(FQ_F("dataset_name", DatasetName))
          .Field(FQ_F("unpacking", UnpackOption))
          .Field(FQ_F("tag_prefix", TagPrefix))
          .Field(FQ_F("mounted_path", MountedPath))
          .Field(FQ_F("log_endpoint", LogEndpoint))
          .Field(FQ_F("metric_endpoint", MetricEndpoint))
          .Field(FQ_F("flush_interval", FlushInterval))
          .Field(FQ_F("flush_bytesize", FlushByteSize))
          .Field(FQ_F("global_account_name", GlobalAccountName))
          .Field(FQ_F("schema_name", SchemaName))
          .Field(FQ_F("alert_as_log", AlertAsLog))
          .Field(FQ_F("alert_as_event", AlertAsEvent))
          .Field(FQ_F("project_id", ProjectID))
          .Field(FQ_F("key", Key), kSecret)
          .Field(FQ_F("key_path", KeyPath))
          .Field(FQ_F("send_as_json", SendAsJSON))
          .Field(FQ_F("buffer_path", BufferPath))
          .Field(FQ_F("buffer_ttl", BufferTTL))
          .Field(FQ_F("buffer_max_bytesize", BufferMaxByteSize))
          .Field(FQ_F("base_type", BaseType))
          .Field(FQ_F("worker_count", WorkerCount))
          .Field(FQ_F("bulk_indexer_worker_count", BulkIndexerWorkerCount))
          .Field(FQ_F("bulk_indexer_async_write_timeout_interval",
                      BulkIndexerAsyncWriteTimeoutInterval))
          .Field(FQ_F("root_metric_name", RootMetricName))
          .Field(FQ_F("include_agent_tag_in_metric_name", IncludeAgentTagInMetricName))
          .Field(FQ_F("data_transformers", DataTransformers))
          .Field(FQ_F("disable_compaction", DisableCompaction))
          .Field(FQ_F("use_environment_for_credentials", UseEnvironmentForCredentials))
          .Done();
  return r;
}

const codec::Record<NotifyContentConfig>& DescribeRecord(const NotifyContentConfig*) {
  using R = NotifyContentConfig;
  static const auto r =
      codec::Record<R>("NotifyContentConfig")
          .Field(FQ_F("title", Title), kAlwaysWrite)
          .Field(FQ_F("custom_fields", CustomFields), kAlwaysWrite)
          .Field(FQ_F("disable_default_fields", DisableDefaultFields), kAlwaysWrite)
          .Field(FQ_F("advanced_content", AdvancedContent), kAlwaysWrite)
          .Done();
  return r;
}

const codec::Record<Trigger>& DescribeRecord(const Trigger*) {
  using R = Trigger;
  static const auto r = codec::Record<R>("Trigger")
                            .Field(FQ_F("integration_name", IntegrationName))
                            .Field("", "updated", "Updated", &R::Updated)
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("type", Type))
                            .Field(FQ_F("endpoint", Endpoint))
                            .Field(FQ_F("suppression_window", SuppressionWindow))
                            .Field(FQ_F("suppression_mode", SuppressionMode))
                            .Field(FQ_F("context_logs_size", ContextLogSize))
                            .Field(FQ_F("notify_content", NotifyContent))
                            .Field(FQ_F("username", Username), kSecret)
                            .Field(FQ_F("password", Password), kSecret)
                            .Field(FQ_F("api_key", APIKey), kSecret)
                            .Field(FQ_F("token", Token), kSecret)
                            .Field(FQ_F("app_key", AppKey), kSecret)
                            .Field(FQ_F("payload", Payload))
                            // Custom headers carry tokens.
                            .Field(FQ_F("custom_headers", CustomHeaders), kSecret)
                            .Done();
  return r;
}

const codec::Record<Output>& DescribeRecord(const Output*) {
  using R = Output;
  static const auto r = codec::Record<R>("Output")
                            .Field(FQ_F("triggers", Triggers))
                            .Field(FQ_F("streams", Streams))
                            .Field(FQ_F("archives", Archives))
                            .Done();
  return r;
}

// ---- what the adaptor derives from a destination --------------------------------------------

StorageAccess StorageAccessCreds(const Destination& d) {
  const std::string type = ascii::ToLower(d.Type);
  auto compatible = [&](std::string_view provider, std::string_view region,
                        std::string_view display) {
    return StorageAccess{
        std::string(provider), std::string(region), d.AccessKey, d.SecretKey, d.Endpoint, "", "",
        std::string(display)};
  };
  if (type == "gcs") {
    return {"gcp", "auto", d.HMACAccessKey, d.HMACSecret, std::string(config::kGCSEndpoint), "",
            "",    "GCS"};
  }
  if (type == "dos") return compatible("dos", "auto", "DigitalOceanSpaces");
  if (type == "ibmos") return compatible("ibmos", "auto", "IBMObjectStorage");
  if (type == "minio") return compatible("minio", "us-east-1", "Minio");
  if (type == "zenko") return compatible("zenko", "auto", "ZenkoCloudServer");
  return {"aws", d.Region, d.AWSKeyID, d.AWSSecretKey, d.Endpoint, d.RoleARN, d.ExternalID, "S3"};
}

std::optional<model::TLS> ParseTLSConfig(const std::optional<v2::TLS>& tls) { return tls; }

S3SessionSettings DestinationToSessionSettings(const Destination& d) {
  S3SessionSettings out;
  out.DisableSSL = d.DisableSSL;
  out.ForcePathStyle = d.S3ForcePathStyle;
  out.TLSConfig = ParseTLSConfig(d.TLS);
  return out;
}

}  // namespace fq::config::v2
