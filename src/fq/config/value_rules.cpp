/*
 * Checks single configuration values: names against fixed word sets, a tag key by exact name or
 * prefix, a template by parsing it, a cloud identifier by splitting and decoding it. The functions
 * don't call one another and keep no state beyond two constant sets, each built on first use.
 */
#include "fq/config/value_rules.h"

#include <set>
#include <string>

#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/codec/json.h"
#include "fq/expr/template/template.h"

namespace fq::config {

// std::less<> lets the set look up a string_view without building a std::string.
bool IsStatType(std::string_view name) {
  static const std::set<std::string, std::less<>> kStats = {
      "count", "avg", "sum",    "min",      "max",      "p25",       "p75",
      "p95",   "p99", "stddev", "anomaly1", "anomaly2", "anomalymin"};
  return kStats.contains(name);
}

// Only a whole name matches: "time" and "=" are reserved, "time_total" and "a=b" are not.
bool IsInfluxDBReservedWord(std::string_view name) {
  static const std::set<std::string, std::less<>> kWords = {
      "time",
      "\\",
      "^",
      "$",
      "'",
      "\"",
      "=",
      ",",
      "all",
      "alter",
      "analyze",
      "any",
      "as",
      "asc",
      "begin",
      "by",
      "create",
      "continuous",
      "database",
      "databases",
      "default",
      "delete",
      "desc",
      "destinations",
      "diagnostics",
      "distinct",
      "drop",
      "end",
      "every",
      "explain",
      "field",
      "for",
      "from",
      "grant",
      "grants",
      "group",
      "groups",
      "in",
      "inf",
      "insert",
      "into",
      "key",
      "keys",
      "kill",
      "limit",
      "show",
      "measurement",
      "measurements",
      "offset",
      "on",
      "order",
      "password",
      "policy",
      "policies",
      "privileges",
      "queries",
      "query",
      "read",
      "replication",
      "resample",
      "retention",
      "revoke",
      "select",
      "series",
      "set",
      "shard",
      "shards",
      "slimit",
      "soffset",
      "stats",
      "subscription",
      "subscriptions",
      "tag",
      "to",
      "users",
      "values",
      "where",
      "with",
      "write",
  };
  return kWords.contains(name);
}

// The utils:: qualifier matters, since the bare name would call this function again. The prefixes
// include the dot, so "labels.app" matches them and "labelset" doesn't.
bool IsReservedTagKey(std::string_view key) {
  if (utils::IsReservedTagKey(key)) return true;
  return key.starts_with("labels.") || key.starts_with("annotations.");
}

// Success is the empty optional. Only the start of the text picks the delimiters: "cpu [[.x]]" is
// parsed with the default ones.
std::optional<Error> TryCreateTemplate(std::string_view text) {
  expr::tmpl::Options options;
  if (text.starts_with("[[")) {
    options.left_delim = "[[";
    options.right_delim = "]]";
  }
  auto t = expr::tmpl::Template::Parse(text, std::move(options));
  if (t) return std::nullopt;
  return t.error();
}

// "a:b:c" fails at the second colon. With the colon last, substr yields an empty text rather than
// throwing, and DecodeBase64 decides.
bool IsValidElasticCloudID(std::string_view cloud_id) {
  size_t colon = cloud_id.find(':');
  if (colon == std::string_view::npos || cloud_id.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  return codec::DecodeBase64(cloud_id.substr(colon + 1)).has_value();
}

}  // namespace fq::config
