// Times and durations from counts read outside the process (wire timestamps, scraped samples,
// settings). A Duration and a WallTime count nanoseconds in 64 bits, about 292 years either way
// of the epoch (1677 to 2262), so a count of larger units is checked against that range before
// it is converted: refused (CheckedDuration) or held to it (the Clamped forms).
//
//   WallTime at = ClampedUnixTime<std::chrono::milliseconds>(sample_ms);
//   auto wait = CheckedDuration<std::chrono::seconds>(setting);  // nullopt past the range
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "fq/base/clock.h"
#include "fq/base/duration.h"

namespace fq {

static_assert(std::is_same_v<WallTime::duration, Duration>, "wall times count nanoseconds");

// `count` `Unit`s as a Duration; nothing when they do not fit.
template <class Unit>
constexpr std::optional<Duration> CheckedDuration(int64_t count) {
  constexpr int64_t kPer = std::chrono::duration_cast<Duration>(Unit(1)).count();
  static_assert(kPer >= 1, "a unit of at least a nanosecond");
  if (count > std::numeric_limits<int64_t>::max() / kPer ||
      count < std::numeric_limits<int64_t>::min() / kPer) {
    return std::nullopt;
  }
  return Duration(count * kPer);
}

// The same held to the range: Duration::max() or min() for a count beyond it.
template <class Unit>
constexpr Duration ClampedDuration(int64_t count) {
  if (auto d = CheckedDuration<Unit>(count)) return *d;
  return count > 0 ? Duration::max() : Duration::min();
}

// Seconds with a fraction held to the range; NaN is zero.
inline Duration ClampedSeconds(double seconds) {
  if (std::isnan(seconds)) return Duration::zero();
  const double ns = seconds * 1e9;
  // 2^63 is the first double past the range.
  if (ns >= 9223372036854775808.0) return Duration::max();
  if (ns <= -9223372036854775808.0) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

// A time given as `count` `Unit`s since the Unix epoch, held to the years a WallTime holds.
template <class Unit>
constexpr WallTime ClampedUnixTime(int64_t count) {
  return WallTime(ClampedDuration<Unit>(count));
}

// `t` + `d` held to the WallTime range (a deadline from an expiry read from outside).
constexpr WallTime ClampedAdd(WallTime t, Duration d) {
  int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? WallTime::max() : WallTime::min();
  }
  return WallTime(Duration(sum));
}

// a + b held to the range.
constexpr Duration ClampedSum(Duration a, Duration b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

// a - b held to the range.
constexpr Duration ClampedBetween(WallTime a, WallTime b) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(diff);
}

}  // namespace fq
