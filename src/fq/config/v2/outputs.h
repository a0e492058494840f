// The "outputs" section of a workflow document: streams and archives (destinations) and
// triggers (alert notifiers), and what the adaptor derives from a destination: its object-store
// access, its session settings and its TLS settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/record.h"
#include "fq/config/shared_records.h"
#include "fq/config/v2/inputs.h"
#include "fq/model/records.h"

namespace fq::config::v2 {

using config::PathPrefix;
using config::S3SessionSettings;
using SendAsIsOptions = model::SendAsIsOptions;

struct Archiver {
  std::string Endpoint;
  std::string Token;  // presented to the archiver as a bearer token
};

struct FQACEnrichment {
  std::string FQACIDField;
  std::string MetricNameField;
};

struct DataTransformer {
  std::string Name;
  std::string Script;
};

// One stream or archive entry; its "type" (any case) selects the pusher. Credentials print
// masked.
struct Destination {
  std::string IntegrationName;
  std::string Updated;  // JSON only
  std::string Name;
  std::string Type;
  std::string Features;
  std::string Endpoint;
  std::string Token;
  std::string MetricToken;
  std::string APIKey;
  std::optional<v2::TLS> TLS;
  int64_t StreamingInterval = 0;
  std::string Region;
  std::string AWSKeyID;
  std::string AWSSecretKey;
  std::string RoleARN;
  std::string ExternalID;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string Compression;  // "gzip" (also when empty), "zstd", "snappy", "uncompressed"
  std::string Encoding;     // "json" (also when empty), "avro", "parquet"
  std::optional<bool> UseNativeCompression;
  std::optional<bool> DisableSSL;
  std::optional<bool> S3ForcePathStyle;
  std::optional<bool> DisableMetadataIngestion;
  std::optional<v2::PathPrefix> PathPrefix;
  std::optional<v2::Archiver> Archiver;
  std::string HMACAccessKey;
  std::string HMACSecret;
  std::string LogGroupName;
  std::string LogStreamName;
  std::string LogStreamPrefix;
  bool AllowLabelOverride = false;
  bool AutoCreate = false;
  bool AutoConfigure = false;
  std::string CloudID;
  std::vector<std::string> Addresses;
  std::string APMServerURL;
  std::string APMToken;
  std::string Username;
  std::string Password;
  std::string Index;
  std::string Version;  // "1.x" or "2.x"
  std::string Organization;
  std::string DB;
  std::string HTTPUsername;
  std::string HTTPPassword;
  std::string Host;
  uint64_t Port = 0;
  // Plaintext to a gRPC receiver (the OTLP destination), without transport security.
  bool Insecure = false;
  std::string Topic;
  std::optional<v2::SASL> SASL;
  std::optional<int64_t> RequiredAcks;
  std::optional<int64_t> BatchSize;
  std::optional<int64_t> BatchBytes;
  std::optional<Duration> BatchTimeoutDuration;
  std::optional<bool> Async;
  std::optional<Size> MaxMessageSize;
  std::string LogIngestionHost;
  std::string MetricIngestionHost;
  std::string EventIngestionHost;
  int64_t PoolSize = 0;
  std::string Schema;
  std::map<std::string, std::string> CustomTags;  // values are templates
  std::string AccountName;
  std::string AccountKey;
  std::string Container;
  bool AutoCreateContainer = false;
  bool GroupedEvents = false;
  bool SendRawDataAsIs = false;
  v2::SendAsIsOptions SendAsIsOptions;
  std::optional<v2::FQACEnrichment> FQACEnrichment;
  std::string Encoder;                               // "json" or "msgpack"
  std::map<std::string, fq::Value> MessageTemplate;  // text values are templates
  std::string DatasetName;
  bool UnpackOption = false;
  std::string TagPrefix;
  std::string MountedPath;
  std::string LogEndpoint;
  std::string MetricEndpoint;
  std::optional<Duration> FlushInterval;
  std::optional<Size> FlushByteSize;
  std::string GlobalAccountName;
  std::string SchemaName;
  std::optional<bool> AlertAsLog;
  std::optional<bool> AlertAsEvent;
  std::string ProjectID;
  std::string Key;
  std::string KeyPath;
  std::optional<bool> SendAsJSON;
  std::string BufferPath;
  std::optional<Duration> BufferTTL;
  std::optional<Size> BufferMaxByteSize;
  std::string BaseType;  // "EventData" or "MessageData"
  int64_t WorkerCount = 0;
  int64_t BulkIndexerWorkerCount = 0;
  std::optional<Duration> BulkIndexerAsyncWriteTimeoutInterval;
  std::string RootMetricName;
  std::optional<bool> IncludeAgentTagInMetricName;
  std::vector<DataTransformer> DataTransformers;
  bool DisableCompaction = false;
  bool UseEnvironmentForCredentials = false;
};

struct NotifyContentConfig {
  std::string Title;
  codec::OrderedMap<std::string> CustomFields;  // document order; values are templates
  bool DisableDefaultFields = false;
  std::string AdvancedContent;
};

// One alert notifier. Credentials and custom headers print masked.
struct Trigger {
  std::string IntegrationName;
  std::string Updated;  // JSON only
  std::string Name;
  std::string Type;
  std::string Endpoint;
  Duration SuppressionWindow{0};  // zero means 20 minutes
  std::string SuppressionMode;    // "global", anything else is local
  int64_t ContextLogSize = 0;
  std::optional<NotifyContentConfig> NotifyContent;
  std::string Username;
  std::string Password;
  std::string APIKey;
  std::string Token;
  std::string AppKey;
  std::map<std::string, fq::Value> Payload;          // text values are templates
  std::map<std::string, std::string> CustomHeaders;  // values are templates
};

struct Output {
  std::vector<Trigger> Triggers;
  std::vector<Destination> Streams;
  std::vector<Destination> Archives;
};

// The object-store access of an S3-style archive or of an "s3stream" destination.
struct StorageAccess {
  std::string Provider;  // "aws", "gcp", "dos", "ibmos", "minio", "zenko"
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  std::string Endpoint;
  std::string RoleARN;
  std::string ExternalID;
  std::string DisplayName;  // "S3", "GCS", "Minio" ...
};
// By the type in any case; every type but the five named S3-compatible stores is AWS S3.
StorageAccess StorageAccessCreds(const Destination& d);

// The nine TLS fields copied into the shared TLS record; nothing for an absent block.
std::optional<model::TLS> ParseTLSConfig(const std::optional<v2::TLS>& tls);
// An archive session: no endpoint record, the two flags and the TLS of the destination.
S3SessionSettings DestinationToSessionSettings(const Destination& d);

const codec::Record<Archiver>& DescribeRecord(const Archiver*);
const codec::Record<FQACEnrichment>& DescribeRecord(const FQACEnrichment*);
const codec::Record<DataTransformer>& DescribeRecord(const DataTransformer*);
const codec::Record<Destination>& DescribeRecord(const Destination*);
const codec::Record<NotifyContentConfig>& DescribeRecord(const NotifyContentConfig*);
const codec::Record<Trigger>& DescribeRecord(const Trigger*);
const codec::Record<Output>& DescribeRecord(const Output*);

}  // namespace fq::config::v2
