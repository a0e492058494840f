/*
 * Copies compaction requests and destinations field by field between protobuf messages and plain
 * records, and holds two helpers for token texts. Each request conversion uses the destination
 * conversion of its own direction, so a new field needs a line in both directions or it is lost on
 * the way.
 */
#include "fq/compaction/internal/wire_convert.h"

#include "compact_service.pb.h"

namespace fq::compaction::internal {

Destination FromProto(const ::proto::Destination& d) {
  Destination out;
  out.name = d.name();
  out.data_type = d.data_type();
  out.flush_interval_seconds = d.flush_interval_seconds();
  out.flush_bytes_limit = d.flush_bytes_limit();
  out.fq_presigned_dataset_type = d.fq_presigned_dataset_type();
  out.bucket = d.bucket();
  out.region = d.region();
  out.aws_key_id = d.aws_key_id();
  out.aws_secret_key = d.aws_secret_key();
  out.role_arn = d.role_arn();
  out.external_id = d.external_id();
  // Presence is carried over as well as the value: an absent flag stays nullopt, an explicit false
  // arrives as false.
  if (d.has_s3_force_path_style()) out.s3_force_path_style = d.s3_force_path_style();
  if (d.has_disable_ssl()) out.disable_ssl = d.disable_ssl();
  out.endpoint = d.endpoint();
  return out;
}

// Expects a fresh message: an unset flag is skipped rather than cleared, so a reused one would
// keep its old flag.
void ToProto(const Destination& d, ::proto::Destination* out) {
  out->set_name(d.name);
  out->set_data_type(d.data_type);
  out->set_flush_interval_seconds(d.flush_interval_seconds);
  out->set_flush_bytes_limit(d.flush_bytes_limit);
  out->set_fq_presigned_dataset_type(d.fq_presigned_dataset_type);
  out->set_bucket(d.bucket);
  out->set_region(d.region);
  out->set_aws_key_id(d.aws_key_id);
  out->set_aws_secret_key(d.aws_secret_key);
  out->set_role_arn(d.role_arn);
  out->set_external_id(d.external_id);
  if (d.s3_force_path_style) out->set_s3_force_path_style(*d.s3_force_path_style);
  if (d.disable_ssl) out->set_disable_ssl(*d.disable_ssl);
  out->set_endpoint(d.endpoint);
}

Request FromProto(::proto::CompactRequest& in) {
  Request r;
  r.org_id = in.org_id();
  r.api_key = in.api_key();
  r.host = in.host();
  r.config_version = in.config_version();
  r.sequence = in.sequence();
  r.destinations.reserve(static_cast<size_t>(in.destinations_size()));
  for (const auto& d : in.destinations()) r.destinations.push_back(FromProto(d));
  r.groups.reserve(static_cast<size_t>(in.groups_size()));
  for (auto& g : *in.mutable_groups()) {
    DataGroup group;
    group.destination_name = g.destination_name();
    group.destination_path = g.destination_path();
    // The swap leaves an empty string in the message, so its data can be taken only once.
    group.data.swap(*g.mutable_data());
    r.groups.push_back(std::move(group));
  }
  return r;
}

void ToProto(const Request& r, ::proto::CompactRequest* out) {
  out->set_org_id(r.org_id);
  out->set_api_key(r.api_key);
  out->set_host(r.host);
  out->set_config_version(r.config_version);
  out->set_sequence(r.sequence);
  // Destinations and groups are appended to what the message already has. Group data is copied, so
  // the request stays whole and can be converted again.
  for (const auto& d : r.destinations) ToProto(d, out->add_destinations());
  for (const auto& g : r.groups) {
    auto* group = out->add_groups();
    group->set_destination_name(g.destination_name);
    group->set_destination_path(g.destination_path);
    group->set_data(g.data);
  }
}

std::string BearerValue(std::string_view token) { return "Bearer " + std::string(token); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length has to count by itself: with the zero padding below, "ab" and "ab" plus a zero byte
  // would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences gather without leaving the loop early: 'c' against 'd' gives 0x63 ^ 0x64 = 0x07,
    // and no later equal byte clears it.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace fq::compaction::internal
