// Value rules that both configuration generations apply: statistic names, dimension names the
// metric store's query language reserves, tag keys the agent sets itself, template texts and
// cloud identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fq/base/error.h"

namespace fq::config {

// "count", "avg", "sum", "min", "max", "p25", "p75", "p95", "p99", "stddev", "anomaly1",
// "anomaly2", "anomalymin" (exact case).
bool IsStatType(std::string_view name);

// The 79 words (and single characters) that no metric dimension may be named after; `name` is
// compared as given, so callers lower-case it first.
bool IsInfluxDBReservedWord(std::string_view name);

// "env", "tag", "host" and every key beginning with "labels." or "annotations." (exact case):
// the agent sets these tags itself.
bool IsReservedTagKey(std::string_view key);

// Parses `text` as a template without functions beyond the language's own, under "[[ ]]" when
// it begins with "[[" and "{{ }}" otherwise; the parse error, or nothing.
std::optional<Error> TryCreateTemplate(std::string_view text);

// Whether the identifier is "<name>:<standard base64>" (exactly one ":").
bool IsValidElasticCloudID(std::string_view cloud_id);

}  // namespace fq::config
