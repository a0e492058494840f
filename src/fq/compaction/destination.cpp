/*
 * Renders a destination as log text and builds its key, plain or masked. The Add helpers append to
 * one shared string and skip values that count as unset, so the text holds just what was
 * configured.
 */
#include "fq/compaction/destination.h"

#include "fq/base/format.h"
#include "fq/model/masking.h"

namespace fq::compaction {
namespace {

void AddText(std::string& out, std::string_view field, const std::string& v) {
  if (v.empty()) return;
  if (!out.empty()) out.push_back(' ');
  out += Sprintf("%s:%q", field, v);
}

// Zero counts as unset, so a limit explicitly set to 0 looks the same as an absent one.
void AddNumber(std::string& out, std::string_view field, int64_t v) {
  if (v == 0) return;
  if (!out.empty()) out.push_back(' ');
  out += Sprintf("%s:%d", field, v);
}

// A flag set to false is still written; only an absent one is left out.
void AddFlag(std::string& out, std::string_view field, const std::optional<bool>& v) {
  if (!v) return;
  if (!out.empty()) out.push_back(' ');
  out += Sprintf("%s:%v", field, *v);
}

}  // namespace

std::string Destination::String() const {
  std::string out;
  AddText(out, "name", name);
  AddText(out, "data_type", data_type);
  AddNumber(out, "flush_interval_seconds", flush_interval_seconds);
  AddNumber(out, "flush_bytes_limit", flush_bytes_limit);
  AddText(out, "fq_presigned_dataset_type", fq_presigned_dataset_type);
  AddText(out, "bucket", bucket);
  AddText(out, "region", region);
  AddText(out, "aws_key_id", aws_key_id);
  AddText(out, "role_arn", role_arn);
  AddText(out, "external_id", external_id);
  AddFlag(out, "s3_force_path_style", s3_force_path_style);
  AddFlag(out, "disable_ssl", disable_ssl);
  AddText(out, "endpoint", endpoint);
  return out;
}

std::string DestinationKey(std::string_view org_id, std::string_view api_key,
                           std::string_view dest_name) {
  return Sprintf("%s-%s-%s", org_id, api_key, dest_name);
}

std::string MaskedDestinationKey(std::string_view dest_key, std::string_view api_key) {
  // An empty search text matches at every position, so the loop below would insert masks without
  // end.
  if (api_key.empty()) return std::string(dest_key);
  std::string out(dest_key);
  const std::string masked = model::MaskAPIKey(api_key);
  // The search resumes after the inserted mask, so a mask that contains the key is not masked
  // again.
  for (size_t at = out.find(api_key); at != std::string::npos;
       at = out.find(api_key, at + masked.size())) {
    out.replace(at, api_key.size(), masked);
  }
  return out;
}

}  // namespace fq::compaction
