// The size texts of settings: a non-negative number with an optional fraction, at most one
// space, and an optional unit "b", "k", "m", "g", "t" or "p" (any case, alone or followed by "b"
// or "ib"). ParseBinarySize reads every unit as a power of 1024 ("512KiB", "1.5k", "2 MB"),
// ParseDecimalSize as a power of 1000 ("10MB", "1.5k" is 1500).
#pragma once

#include <cstdint>
#include <string_view>

#include "fq/base/error.h"

namespace fq::config {

// Whole bytes (fractions cut). Errors: "invalid size: '%s'" (no number, a negative one, or one
// too large), "invalid suffix: '%s'" (a unit it does not know).
Result<int64_t> ParseBinarySize(std::string_view text);
// The same text with 1000-based units and the same errors.
Result<int64_t> ParseDecimalSize(std::string_view text);

}  // namespace fq::config
