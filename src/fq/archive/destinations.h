// The workflow generation's archive destination types in the output factory's registry: the
// S3-compatible stores ("s3", "gcs", "dos", "ibmos", "minio", "zenko"), Azure Blob ("blob"), a
// local folder ("localstorage") and the S3 streamer ("s3stream"). Each reads its settings from
// the destination's configured keys into one immutable record.
//
//   output::WorkflowDestinationRegistry types("destination");
//   archive::RegisterDestinations(types);
//   auto make = types.Find("minio");
//   auto pusher = (**make)(runtime, features, "cold", settings);   // running
#pragma once

#include <map>
#include <optional>
#include <string>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/codec/record.h"
#include "fq/model/records.h"
#include "fq/output/destination_registry.h"

namespace fq::archive {

// The configured keys the archive destinations read; the others are ignored.
struct DestinationSettings {
  // S3-compatible stores.
  std::string Region;
  std::string AWSKeyID;
  std::string AWSSecretKey;
  std::string RoleARN;
  std::string ExternalID;
  std::string AccessKey;
  std::string SecretKey;
  std::string HMACAccessKey;
  std::string HMACSecret;
  std::string Endpoint;
  std::string Bucket;
  bool DisableSSL = false;
  bool S3ForcePathStyle = false;
  std::optional<model::TLS> TLS;
  // Azure Blob.
  std::string AccountName;
  std::string AccountKey;
  std::string Container;
  bool AutoCreateContainer = false;
  // A local folder.
  std::string MountedPath;
  // What every archive destination writes.
  std::string Compression;
  std::string Encoding;
  bool UseNativeCompression = false;
  bool DisableMetadataIngestion = false;
  // The S3 streamer.
  std::optional<Duration> FlushInterval;
  std::optional<Size> FlushByteSize;
  std::map<std::string, std::string> CustomTags;
  // Failed batches kept for retries (the S3-compatible stores).
  std::string BufferPath;
  std::optional<Duration> BufferTTL;
  std::optional<Size> BufferMaxByteSize;
};
const codec::Record<DestinationSettings>& DescribeRecord(const DestinationSettings*);

// The S3 record of a destination type: its provider, region and keys ("gcs" through its HMAC
// keys at the GCS endpoint; the other compatible stores through their access keys at the
// configured endpoint; "s3" through the AWS keys or a role).
model::S3DestinationConf S3ConfOf(std::string_view type, const DestinationSettings& s);

// Adds the nine types. A destination with an `archiver` section (`endpoint`, `token`) sends its
// archives to that archiver; in agent mode "archiver" such a destination is refused, naming the
// section, since serving as the archiver takes its upload port.
Result<void> RegisterDestinations(output::WorkflowDestinationRegistry& types);

}  // namespace fq::archive
