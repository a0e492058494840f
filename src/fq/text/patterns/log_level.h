// The severity word of a raw log line, found in one pass without regex evaluation.
#pragma once

#include <string_view>

namespace fq::text::patterns {

// The first standalone level word (DEBUG ERROR FATAL INFO TRACE WARN, each all capitals,
// capitalised or all small), optionally in brackets, without the brackets; empty when the line
// has none. The result views `line`.
std::string_view ExtractLogLevelRagelPattern(std::string_view line);

}  // namespace fq::text::patterns
