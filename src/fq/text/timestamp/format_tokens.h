// The letter tokens of timestamp display formats ("yyyy-MM-dd HH:mm:ss") and the reader that
// splits a display format into them. The scanner, the field locator and the layout builder all
// read display formats through this one reader, so they agree on what a format means.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace fq::text::timestamp {

enum class TokenKind : uint8_t {
  kLiteral,          // any other character, standing for itself
  kSpace,            // a run of one or more spaces
  kYear4,            // yyyy
  kYear2,            // yy
  kMonthFull,        // MMMM
  kMonthAbbr,        // MMM
  kMonthNumber,      // MM
  kWeekdayFull,      // dddd
  kWeekdayAbbr,      // ddd
  kDay,              // dd
  kHour24,           // HH
  kHour12,           // hh
  kMinute,           // mm
  kSecond,           // ss
  kFraction,         // SSS
  kOffset4,          // ZZZZ
  kOffset2,          // ZZZ
  kOffsetColon,      // Z:Z
  kQuotedOffsetOrZ,  // 'Z'
  kZone3,            // zzz
  kZone4,            // zzzz
  kMarker,           // AM_PM
  kAtLower,          // at_at
  kAtUpper,          // AT_AT
  kOrdinal,          // TH_ND
  kMonotonic,        // m=
};

struct FormatToken {
  TokenKind kind;
  std::string_view text;  // the token's spelling inside the display format
};

// Splits a display format, taking at each position the longest token that starts there.
std::vector<FormatToken> ReadDisplayFormat(std::string_view format);

// The years a recognised timestamp may carry, first and last included. Two-digit years take
// the same range modulo 100. Widen it here and every recogniser follows.
struct YearRange {
  int first;
  int last;
};
inline constexpr YearRange kRecognisedYears{2020, 2099};
static_assert(kRecognisedYears.first / 100 == kRecognisedYears.last / 100,
              "two-digit years are derived from one century");

}  // namespace fq::text::timestamp
