// Timestamp and duration texts of CEL: RFC 3339 timestamps and "1h2m3.5s" durations.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/expr/cel/value.h"

namespace fq::expr::cel {

inline constexpr Nanos kNanosPerSecond = 1'000'000'000;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
inline constexpr Nanos kMinTimestamp = Nanos(-62135596800) * kNanosPerSecond;
inline constexpr Nanos kMaxTimestamp = Nanos(253402300799) * kNanosPerSecond + 999999999;
// A duration is a signed 64-bit count of nanoseconds (about 292 years either way); a result
// outside it is an error, never a wider duration.
inline constexpr Nanos kMinDuration = std::numeric_limits<int64_t>::min();
inline constexpr Nanos kMaxDuration = std::numeric_limits<int64_t>::max();

Result<Nanos> ParseTimestamp(std::string_view text);
std::string FormatTimestamp(Nanos ns);
Result<Nanos> ParseDurationText(std::string_view text);
// "1.5s", "-3600s": seconds with the fraction that is needed.
std::string FormatDurationText(Nanos ns);

// Broken-down time of a timestamp in a time zone ("" for UTC, "+05:00", "-0130", "05:00", or an
// IANA name read from the system's zone database).
struct CivilTime {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int64_t nanos;
  int weekday;  // 0 = Sunday
  int yearday;  // 0-based
};
Result<CivilTime> ToCivil(Nanos ts, std::string_view zone);

}  // namespace fq::expr::cel
