/*
 * Checks conversions of counts, fractional seconds and clock readings into 64-bit nanosecond
 * durations and times. Tables pair conversion inputs with exact results at and around the limits.
 * Direct expectations then cover sums and differences close to the ends of the range, where plain
 * signed arithmetic would overflow.
 */
#include "fq/base/time_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace fq {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Every unit at and just past the edges of what a nanosecond count holds.
TEST(TimeRange, CountsOfLargerUnitsAreCheckedAgainstTheRange) {
  struct Case {
    const char* what;
    std::optional<Duration> checked;
    Duration clamped;
    std::optional<Duration> want;  // nullopt: out of range
    Duration want_clamped;
  };
  // The largest int64, 9223372036854775807, divided by 1'000'000 gives 9223372036854 ms, or
  // 9223372036854000000 ns, which still fits. One more millisecond is 9223372036855000000 ns and
  // does not. Division truncates toward zero, so the negative edge mirrors this at -9223372036854
  // ms. For seconds the last count that fits is 9223372036.
  const Case cases[] = {
      {"0 ms", CheckedDuration<std::chrono::milliseconds>(0),
       ClampedDuration<std::chrono::milliseconds>(0), 0ns, 0ns},
      {"a scrape's ms", CheckedDuration<std::chrono::milliseconds>(1700000000123),
       ClampedDuration<std::chrono::milliseconds>(1700000000123), 1700000000123ms, 1700000000123ms},
      {"the largest ms", CheckedDuration<std::chrono::milliseconds>(kMax / 1'000'000),
       ClampedDuration<std::chrono::milliseconds>(kMax / 1'000'000),
       Duration(kMax / 1'000'000 * 1'000'000), Duration(kMax / 1'000'000 * 1'000'000)},
      {"one ms more", CheckedDuration<std::chrono::milliseconds>(kMax / 1'000'000 + 1),
       ClampedDuration<std::chrono::milliseconds>(kMax / 1'000'000 + 1), std::nullopt,
       Duration::max()},
      {"17e15 ms", CheckedDuration<std::chrono::milliseconds>(17'000'000'000'000'000),
       ClampedDuration<std::chrono::milliseconds>(17'000'000'000'000'000), std::nullopt,
       Duration::max()},
      {"the smallest ms", CheckedDuration<std::chrono::milliseconds>(kMin / 1'000'000),
       ClampedDuration<std::chrono::milliseconds>(kMin / 1'000'000),
       Duration(kMin / 1'000'000 * 1'000'000), Duration(kMin / 1'000'000 * 1'000'000)},
      {"one ms less", CheckedDuration<std::chrono::milliseconds>(kMin / 1'000'000 - 1),
       ClampedDuration<std::chrono::milliseconds>(kMin / 1'000'000 - 1), std::nullopt,
       Duration::min()},
      {"int64 min s", CheckedDuration<std::chrono::seconds>(kMin),
       ClampedDuration<std::chrono::seconds>(kMin), std::nullopt, Duration::min()},
      {"int64 max s", CheckedDuration<std::chrono::seconds>(kMax),
       ClampedDuration<std::chrono::seconds>(kMax), std::nullopt, Duration::max()},
      {"the largest s", CheckedDuration<std::chrono::seconds>(9'223'372'036),
       ClampedDuration<std::chrono::seconds>(9'223'372'036), 9'223'372'036s, 9'223'372'036s},
      {"one s more", CheckedDuration<std::chrono::seconds>(9'223'372'037),
       ClampedDuration<std::chrono::seconds>(9'223'372'037), std::nullopt, Duration::max()},
      {"int64 max ns", CheckedDuration<std::chrono::nanoseconds>(kMax),
       ClampedDuration<std::chrono::nanoseconds>(kMax), Duration::max(), Duration::max()},
      {"-1 h", CheckedDuration<std::chrono::hours>(-1), ClampedDuration<std::chrono::hours>(-1),
       -1h, -1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Within the range both forms give the same duration. Outside it the checked form is empty,
    // while the clamped form gives the end on the input's side.
    EXPECT_EQ(c.checked, c.want);
    EXPECT_EQ(c.clamped, c.want_clamped);
  }
}

TEST(TimeRange, SecondsWithAFraction) {
  struct Case {
    double seconds;
    Duration want;
  };
  // 9.2e9 s is 9.2e18 ns, just under the limit of about 9.223e18, and 9.3e9 s is past it.
  // Infinities go to the end of their sign; NaN has no side to go to and gives zero. The fractions
  // used are exact in binary, so equality can be tested without a tolerance.
  const Case cases[] = {
      {3600, 3600s},
      {1.5, 1500ms},
      {-2.25, -2250ms},
      {9.2e9, Duration(9'200'000'000'000'000'000)},
      {9.3e9, Duration::max()},
      {1e300, Duration::max()},
      {-1e300, Duration::min()},
      {std::numeric_limits<double>::infinity(), Duration::max()},
      {-std::numeric_limits<double>::infinity(), Duration::min()},
      {std::nan(""), 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(ClampedSeconds(c.seconds), c.want);
  }
}

TEST(TimeRange, TimesAndSumsStopAtTheEdges) {
  const WallTime t{1700000000s};
  EXPECT_EQ(ClampedUnixTime<std::chrono::milliseconds>(1700000000000), t);
  // 17e15 ms is 1.7e22 ns, far outside the range; the next line reaches the same size below zero,
  // counted in seconds.
  EXPECT_EQ(ClampedUnixTime<std::chrono::milliseconds>(17'000'000'000'000'000), WallTime::max());
  EXPECT_EQ(ClampedUnixTime<std::chrono::seconds>(-17'000'000'000'000), WallTime::min());

  EXPECT_EQ(ClampedAdd(t, 1s), t + 1s);
  EXPECT_EQ(ClampedAdd(t, -1s), t - 1s);
  EXPECT_EQ(ClampedAdd(t, Duration::max()), WallTime::max());
  // The start must lie before the epoch: Duration::min() added to the epoch itself lands exactly
  // on the minimum, and the extra second is what overflows.
  EXPECT_EQ(ClampedAdd(WallTime{-1s}, Duration::min()), WallTime::min());
  // Starting at an edge does not make the sum stick there: moving back inside gives the exact
  // time.
  EXPECT_EQ(ClampedAdd(WallTime::max(), -1min), WallTime::max() - 1min);

  EXPECT_EQ(ClampedSum(1s, 2s), 3s);
  EXPECT_EQ(ClampedSum(Duration::max(), 1ns), Duration::max());
  EXPECT_EQ(ClampedSum(Duration::min(), -1ns), Duration::min());

  // The result is the first time minus the second, so swapping them changes the sign.
  EXPECT_EQ(ClampedBetween(t + 5s, t), 5s);
  EXPECT_EQ(ClampedBetween(t, t + 5s), -5s);
  EXPECT_EQ(ClampedBetween(WallTime::min(), t), Duration::min());
  // Subtracting a time before the epoch adds to the maximum, which overflows upward.
  EXPECT_EQ(ClampedBetween(WallTime::max(), WallTime{-1s}), Duration::max());
}

}  // namespace
}  // namespace fq
