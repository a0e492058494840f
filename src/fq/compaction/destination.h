// One destination of one agent as the compaction stream carries it, without the wire types, so
// the compactor's stages and their tests never see the RPC layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fq::compaction {

struct Destination {
  std::string name;
  std::string data_type;
  int32_t flush_interval_seconds = 0;
  int32_t flush_bytes_limit = 0;
  // Set for the agent's own destinations, which upload through the backend's links.
  std::string fq_presigned_dataset_type;
  std::string bucket;
  std::string region;
  std::string aws_key_id;
  std::string aws_secret_key;
  std::string role_arn;
  std::string external_id;
  // Absent: the storage client's default.
  std::optional<bool> s3_force_path_style;
  std::optional<bool> disable_ssl;
  std::string endpoint;

  bool operator==(const Destination&) const = default;

  // The text form of log lines, `name:"fq-archive" data_type:"ArchiveLogPayload" ...`: unset
  // fields are left out, and so is the secret access key, always.
  std::string String() const;
};

// "%s-%s-%s" of the organisation, the API key and the destination name: destination settings,
// versions, uploaders and compression ratios are kept per key.
std::string DestinationKey(std::string_view org_id, std::string_view api_key,
                           std::string_view dest_name);
// The key with its API key masked, for log lines.
std::string MaskedDestinationKey(std::string_view dest_key, std::string_view api_key);

}  // namespace fq::compaction
