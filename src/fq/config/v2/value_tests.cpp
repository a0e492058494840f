/*
 * Reduces compiling, parsing or looking up a single text to a yes or no, dropping any error
 * detail.
 */
#include "fq/config/v2/value_tests.h"

#include "fq/base/regex.h"

namespace fq::config::v2 {

bool IsValidRegex(std::string_view text) { return Regex::Compile(text).has_value(); }

bool IsValidTemplate(std::string_view text) { return !TryCreateTemplate(text).has_value(); }

bool IsValidTagKey(std::string_view key) { return !config::IsReservedTagKey(key); }

}  // namespace fq::config::v2
