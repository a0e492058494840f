// Duration text as the configuration and the messages write it: "300ms", "1h30m", "1.5µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq {

using Duration = std::chrono::nanoseconds;

// Go's time.Duration.String: "1h0m0s", "1m30s", "1.5ms", "2.5µs", "0s", "-5s".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: a sign, then decimal numbers with optional fraction and a unit
// each (ns, us, µs, μs, ms, s, m, h), e.g. "300ms", "-1.5h", "2h45m"; "0" alone is zero.
// Errors read `time: invalid duration "abc"`, `time: missing unit in duration "5"`,
// `time: unknown unit "x" in duration "5x"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace fq
