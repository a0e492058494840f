// The severity word of a raw log line, found in one pass without regex evaluation.
#pragma once

#include <optional>
#include <string_view>

#include "fq/base/regex.h"

namespace fq::text::patterns {

// The first standalone level word (DEBUG ERROR FATAL INFO TRACE WARN, each all capitals,
// capitalised or all small), optionally in brackets, without the brackets; empty when the line
// has none. The result views `line`.
std::string_view ExtractLogLevelRagelPattern(std::string_view line);

// The level a configured pattern finds in a line: the text of its one capture group when it has
// exactly one (empty when the group took no part), else the whole match; nullopt when the
// pattern does not match. The result views `line`.
std::optional<std::string_view> MatchConfiguredLevel(const Regex& re, std::string_view line);

}  // namespace fq::text::patterns
