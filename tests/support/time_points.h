// Wall-clock instants written as a date and a time of day in UTC, for test tables.
#pragma once

#include <chrono>
#include <cstdint>

namespace fq::testing {

// 2024-01-02T03:04:05Z in Unix nanoseconds.
inline constexpr int64_t kNanos2024 = 1704164645'000000000;

inline std::chrono::system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi,
                                                 int s, int ms = 0) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

}  // namespace fq::testing
