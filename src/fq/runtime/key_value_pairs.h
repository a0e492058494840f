// Parsing of "k=v k2=v2"-style text (tag lists, custom tags from the environment).
#pragma once

#include <string_view>

#include "fq/base/value.h"

namespace fq::runtime {

class Logger;

// Splits `text` at `pair_separator`, then each trimmed, non-empty piece at `kv_separator`.
// A piece that does not split into exactly two parts is skipped with a warning to `logger`
// (the default logger when null).
TextMap ExtractKeyValuePairs(std::string_view text, std::string_view kv_separator,
                             std::string_view pair_separator, Logger* logger = nullptr);

}  // namespace fq::runtime
