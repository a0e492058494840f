// The language of the timestamp scanner: the 130 recognised forms in rule order, each a
// catalogue id whose display format is read with the token rules, plus the name lists.
#pragma once

#include <span>
#include <string_view>

namespace fq::text::timestamp {

// How many digits a fraction field ("SSS") takes in a scanned timestamp. A separator with no
// digit after it is not part of a timestamp, so the scanned forms take at least one.
enum class FractionDigits {
  kUpToThree,  // one to three
  kOneOrMore,
  kAny,  // any number, none included (the field locator's walk, not a scanned form)
};

struct PatternRow {
  std::string_view id;
  FractionDigits fraction;
  bool zone_from_both_lists;  // "zzz" accepts the four-letter names too
};

// The rows in rule order; between two rows that match the very same text the earlier wins.
std::span<const PatternRow> PatternTable();

// Name lists. Month and weekday names match with the first letter in either case and the rest
// as written; zone names match in capitals only.
std::span<const std::string_view> MonthAbbreviations();
std::span<const std::string_view> MonthNames();
std::span<const std::string_view> WeekdayAbbreviations();
std::span<const std::string_view> WeekdayNames();
std::span<const std::string_view> ThreeLetterZones();
std::span<const std::string_view> FourLetterZones();

}  // namespace fq::text::timestamp
