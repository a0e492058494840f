// Checks of the output nodes.
#include <charconv>
#include <cstdint>
#include <span>

#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/codec/json.h"
#include "fq/config/v3/messages.h"
#include "fq/config/v3/rules.h"
#include "fq/config/value_rules.h"
#include "fq/expr/template/template.h"

namespace fq::config::v3::rules {
namespace {

// The key only labels the error; the caller must pair it with the right value.
void Required(const Node& n, ValidationError& r, std::string_view key, const std::string& value) {
  if (value.empty()) r.AddNodeError(n.Name, key, msg::kRequired);
}

}  // namespace

void ValidateCustomTags(const Node& n, ValidationError& r) {
  const Output& o = n.Output;
  // Custom tags belong to the legacy format. Without it, having tags at all is the one error, and
  // the tags themselves are not looked at.
  if (!o.UseLegacyFormatting) {
    if (!o.CustomTags.empty()) {
      r.AddNodeError(n.Name, "custom_tags", msg::kLegacyOnly);
    }
    return;
  }
  for (const auto& [key, value] : o.CustomTags) {
    // A reserved key does not end the checks of its tag: the value's template is tried as well, so
    // one tag can give two errors.
    if (config::IsReservedTagKey(key)) {
      r.AddNodeError(n.Name, "custom_tags", Sprintf(msg::kReservedTag, key));
    }
    // Tag values may carry tokens and fatal lines are uploaded: the message names the tag.
    if (auto e = config::TryCreateTemplate(value)) {
      r.AddNodeError(n.Name, "custom_tags", Sprintf(msg::kTagTemplate, key, *e));
    }
  }
}

namespace {

// ValidatePathPrefix compares these whole and with their case, so "Year" is a member and "year" is
// not.
constexpr std::string_view kPathPrefixFields[] = {
    "Year",
    "Month",
    "Day",
    "Hour",
    "tag",
    "host",
    "ecs_cluster",
    "ecs_container_name",
    "ecs_task_family",
    "ecs_task_version",
    "k8s_namespace",
    "k8s_controller_kind",
    "k8s_controller_logical_name",
    "k8s_pod_name",
    "k8s_container_name",
    "k8s_container_image",
    "docker_container_name",
    "docker_image_name",
};

// An order entry is a fixed field, a name that starts with OtherTags. or LogFields., or digits
// first and Minute last, as in 15Minute. A bad entry gives one error and the loop goes on with the
// next. Errors count entries from 1.
void ValidatePathPrefix(const Node& n, ValidationError& r) {
  if (!n.Output.PathPrefix) return;
  const PathPrefix& p = *n.Output.PathPrefix;
  for (size_t i = 0; i < p.Order.size(); ++i) {
    const std::string& entry = p.Order[i];
    const size_t number = i + 1;
    bool fixed = false;
    for (auto f : kPathPrefixFields) fixed = fixed || entry == f;
    if (fixed || (entry.size() >= 10 &&
                  (entry.starts_with("OtherTags.") || entry.starts_with("LogFields.")))) {
      continue;
    }
    if (entry.size() >= 6 && entry.ends_with("Minute")) {
      size_t digits = 0;
      while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') ++digits;
      // A bare "Minute" ends here, with a message of its own instead of the general one for
      // unknown entries.
      if (digits == 0) {
        r.AddNodeError(n.Name, "path_prefix", Sprintf(msg::kPrefixNoNumber, entry, number));
        continue;
      }
      int64_t minutes = 0;
      auto [end, ec] = std::from_chars(entry.data(), entry.data() + digits, minutes);
      // There is at least one digit by now, so from_chars can fail only when the number does not
      // fit into int64_t.
      if (ec != std::errc()) {
        r.AddNodeError(n.Name, "path_prefix", Sprintf(msg::kPrefixBadNumber, entry, number));
        continue;
      }
      // Has to come before the remainder below, since 60 % 0 is undefined in C++.
      if (minutes == 0) {
        r.AddNodeError(n.Name, "path_prefix", Sprintf(msg::kPrefixZeroMinutes, entry, number));
        continue;
      }
      // The hour must split into equal parts: 15 leaves 0 and passes, 7 leaves 4 and is refused,
      // and 90 leaves 60 and is refused too.
      if (60 % minutes != 0) {
        r.AddNodeError(n.Name, "path_prefix",
                       Sprintf(msg::kPrefixNotDivisor, entry, number, minutes));
      }
      continue;
    }
    r.AddNodeError(n.Name, "path_prefix", Sprintf(msg::kPrefixNotMember, entry, number));
  }
  size_t variables = 0;
  // The search moves on by 2, the length of "%s", so each placeholder counts once. A format
  // "a=%s/b=%s" gives 2 and needs exactly two order entries.
  for (size_t pos = p.Format.find("%s"); pos != std::string::npos;
       pos = p.Format.find("%s", pos + 2)) {
    ++variables;
  }
  if (variables != p.Order.size()) {
    r.AddNodeError(n.Name, "path_prefix", Sprintf(msg::kPrefixCount, p.Order.size(), variables));
  }
}

}  // namespace

void ValidateElasticOutputNode(const Node& n, ValidationError& r) {
  const Output& o = n.Output;
  const bool cloud_id = !o.CloudID.empty();
  const bool address = !o.Addresses.empty();
  // Exactly one of the cloud ID and the addresses must be set. Both or neither gives two errors,
  // one at each key, so the conflict shows at whichever field the user looks at.
  if (cloud_id && address) {
    r.AddNodeError(n.Name, "cloud_id", msg::kCloudIDWithAddress);
    r.AddNodeError(n.Name, "address", msg::kAddressWithCloudID);
  }
  if (cloud_id && !config::IsValidElasticCloudID(o.CloudID)) {
    r.AddNodeError(n.Name, "cloud_id", msg::kCloudIDFormat);
  }
  if (!cloud_id && !address) {
    r.AddNodeError(n.Name, "cloud_id", msg::kCloudIDRequired);
    r.AddNodeError(n.Name, "address", msg::kAddressRequired);
  }
  // A region rules out a user and a password. With all three set there are three errors: one for
  // each credential and one for the region itself.
  const bool region = !o.Region.empty();
  if (region && !o.Username.empty()) {
    r.AddNodeError(n.Name, "user", msg::kWithRegion);
  }
  if (region && !o.Password.empty()) {
    r.AddNodeError(n.Name, "password", msg::kWithRegion);
  }
  if (region && (!o.Username.empty() || !o.Password.empty())) {
    r.AddNodeError(n.Name, "region", msg::kRegionWithCredentials);
  }
}

void ValidateRequired(const Node& n, ValidationError& r, std::span<const RequiredKey> keys) {
  // k.field is a pointer to a string member of Output, so a node type can list its required keys
  // as data and have them read here.
  for (const auto& k : keys) Required(n, r, k.key, n.Output.*k.field);
}

void ValidateTCPOrFluentdOutputNode(const Node& n, ValidationError& r) {
  Required(n, r, "host", n.Output.Host);
  // Zero reads as a port that was not given, so it gets the required message and not the range
  // one.
  if (n.Port == 0) {
    r.AddNodeError(n.Name, "port", msg::kRequired);
  } else if (n.Port > 65535) {
    r.AddNodeError(n.Name, "port", msg::kPortRange);
  }
  // Zero and kMaxPoolSize itself are both accepted.
  if (n.Output.PoolSize < 0) {
    r.AddNodeError(n.Name, "pool_size", msg::kNegative);
  } else if (n.Output.PoolSize > kMaxPoolSize) {
    r.AddNodeError(n.Name, "pool_size", Sprintf(msg::kAtMost, kMaxPoolSize));
  }
  ValidateCustomTags(n, r);
}

void ValidateArchiveOutputNode(const Node& n, ValidationError& r) {
  const Output& o = n.Output;
  // Features, encoding and compression are optional: an empty text passes, and another must match
  // a listed spelling exactly, case included.
  if (!o.Features.empty() && o.Features != "archive") {
    r.AddNodeError(n.Name, "features", msg::kArchiveFeature);
  }
  const std::string& e = o.Encoding;
  if (!e.empty() && e != "avro" && e != "json" && e != "parquet") {
    r.AddNodeError(n.Name, "encoding", msg::kInvalid);
  }
  const std::string& c = o.Compression;
  if (!c.empty() && c != "gzip" && c != "zstd" && c != "snappy" && c != "uncompressed") {
    r.AddNodeError(n.Name, "compression", msg::kInvalid);
  }
  ValidatePathPrefix(n, r);
}

}  // namespace fq::config::v3::rules
