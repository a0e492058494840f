// Turns a found timestamp into a point in time by reading its text with a parse layout of the
// catalogue (notation in catalogue.h): zones, the twelve-hour clock and the two-digit-year pivot
// follow the layout rules of the catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/text/timestamp/scanner.h"

namespace fq::text::timestamp {

struct ParsedTime {
  int64_t unix_seconds = 0;    // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;           // 0 to 999,999,999
  int32_t offset_seconds = 0;  // the zone offset the text was read with (east positive)
  std::string zone;            // the zone abbreviation of the text, if any

  // Nanoseconds since the Unix epoch; absent when the instant lies outside the range of a
  // signed 64-bit count (about the years 1678 to 2262), as for forms without a year.
  std::optional<int64_t> UnixNano() const;
};

// Offset in seconds (east positive) that the local time zone gives the abbreviation around the
// instant `unix_seconds`, or nothing when the local zone does not use that name.
using ZoneLookup =
    std::function<std::optional<int32_t>(std::string_view abbreviation, int64_t unix_seconds)>;

// The process's local time zone (TZ and the system's zone files).
std::optional<int32_t> LocalZoneOffset(std::string_view abbreviation, int64_t unix_seconds);

// Reads all of `text` with `layout`. Fields the layout lacks take their least value (year 0,
// January, day 1, midnight); a text without zone is UTC.
Result<ParsedTime> ParseTime(std::string_view layout, std::string_view text,
                             const ZoneLookup& local = LocalZoneOffset);

// Tries the record's layouts in order on its text, without the leader ("[", "-", "--" and one
// blank) that the scanner includes in a span; the first layout that parses gives the time.
Result<ParsedTime> ParseTimestamp(const TimestampLex& lex,
                                  const ZoneLookup& local = LocalZoneOffset);

}  // namespace fq::text::timestamp
