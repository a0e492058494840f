// The size text of the settings read from the environment: a non-negative number with an
// optional fraction, at most one space, and an optional unit "b", "k", "m", "g", "t" or "p"
// (any case, alone or followed by "b" or "ib"), all 1024-based: "512KiB", "1.5k", "2 MB".
#pragma once

#include <cstdint>
#include <string_view>

#include "fq/base/error.h"

namespace fq::config {

// Whole bytes (fractions cut). Errors: "invalid size: '%s'" (no number, a negative one, or one
// too large), "invalid suffix: '%s'" (a unit it does not know).
Result<int64_t> ParseBinarySize(std::string_view text);

}  // namespace fq::config
