// The OpenTSDB telnet "put <metric> <timestamp> <value> [k=v ...]" line: reading its parts once
// a pattern has found them. Timestamps are whole seconds, or milliseconds when written with 13
// digits, and come back in nanoseconds: a millisecond stamp read as seconds would land tens of
// thousands of years ahead.
//
//   auto put = text::opentsdb::ParsePut(metric, timestamp, value, tags);
//   if (put) collector.Enqueue({group + "|" + put->metric, put->value, put->timestamp_ns}, ...);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/maps.h"
#include "fq/runtime/logger.h"

namespace fq::text::opentsdb {

struct PutLine {
  std::string metric;
  int64_t timestamp_ns = 0;
  double value = 0;
  // "k=v" pairs separated by blanks; pieces that are no pair are skipped (with a warning when a
  // logger is given), a later key replaces an earlier one.
  TextMap tags;
};

// Whole seconds, or milliseconds when the digits (after an optional sign) are 13, in
// nanoseconds; nothing for text that is no decimal integer or a stamp beyond the range.
std::optional<int64_t> TimestampNanos(std::string_view text);

// The parts of a put line; the error names every part that does not read ("invalid timestamp
// value: %q", "invalid metric value: %q").
Result<PutLine> ParsePut(std::string_view metric, std::string_view timestamp,
                         std::string_view value, std::string_view tags,
                         runtime::Logger* logger = nullptr);

}  // namespace fq::text::opentsdb
