/*
 * Checks which stretches of a line the timestamp scanner reports, and under which pattern id.
 * Tables pair a line with the full list of expected spans; RunCases sends each line through Scan,
 * which reduces the scanner's results to start, end and id, and compares the lists in order. The
 * last test needs no line: it holds the pattern table against the catalogue and against ids that
 * must stay out of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fq/text/timestamp/catalogue.h"
#include "fq/text/timestamp/pattern_table.h"
#include "fq/text/timestamp/scanner.h"

namespace fq::text::timestamp {
namespace {

// Offsets count bytes from the start of the line and te is one past the last byte, so a
// 19-character timestamp at the start is {0, 19}. Equality compares all three members.
struct Span {
  int64_t ts;
  int64_t te;
  std::string id;
  bool operator==(const Span&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable spans when a comparison
// fails.
void PrintTo(const Span& s, std::ostream* os) {
  *os << "{" << s.ts << "," << s.te << "," << s.id << "}";
}

// Copies the id into a string, so the spans stay usable after the scanner's results are gone.
std::vector<Span> Scan(std::string_view line, bool first_only = false) {
  std::vector<Span> spans;
  for (const TimestampLex& lex : ParseAnyV2(line, first_only, false)) {
    spans.push_back({lex.Ts, lex.Te, std::string(lex.matchIndex)});
  }
  return spans;
}

// An empty span list means that nothing in the line may be recognised.
struct Case {
  std::string line;
  std::vector<Span> spans;
  bool first_only = false;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Whole lists are compared, so a surplus span, a missing one or a changed order fails the
    // case.
    EXPECT_EQ(Scan(c.line, c.first_only), c.spans);
  }
}

TEST(TimestampScanner, WalksTheLineWithLongestMatch) {
  // A match may start inside a run of digits and end before one: 12021-... starts at 1. One
  // opening bracket belongs to the span, so two brackets give a start of 1. Minute 60 is no
  // minute, so 05:60 is cut after 05:6 and the shorter form 114 wins with end 15. The two-byte é
  // moves the start to 2.
  RunCases({
      {"", {}},
      {"", {}, true},
      {"2021-03-04 05:06:07 2021-03-04 05:06:08", {{0, 19, "113"}, {20, 39, "113"}}},
      {"2021-03-04 05:06:07 2021-03-04 05:06:08", {{0, 19, "113"}}, true},
      {"x 2021-03-04 05:06:07", {{2, 21, "113"}}, true},
      {"12021-03-04 05:06:07", {{1, 20, "113"}}},
      {"2021-03-04 05:06:078", {{0, 19, "113"}}},
      {"2021-03-04 05:06:07.12x", {{0, 22, "21"}}},
      {"2021-03-04 05:06:07.123", {{0, 23, "21"}}},
      {"[2021-03-04 05:06:07] x", {{0, 20, "113"}}},
      {"[[2021-03-04 05:06:07", {{1, 21, "113"}}},
      {"2021-03-04 05:60:07", {{0, 15, "114"}}},
      {"05:06:07.123 x 05:06:07", {{0, 12, "40"}}},
      {"1614834367", {}},
      {"2021-03-04", {}},
      {"\xC3\xA9"
       "2021-03-04 05:06:07",
       {{2, 21, "113"}}},
      {"2021-03-04 05:06:07 +00", {{0, 19, "113"}}},
  });
}

TEST(TimestampScanner, PatternTableLanguage) {
  // The forms check the range of a field, not the calendar, which is why February 31 passes.
  // Single digits are accepted for month, day and time, and leading dashes with their blank count
  // into the span: 3 + 19 = 22. For ids ending in _TZ_TRIM the span stops before the zone name.
  RunCases({
      {"2019-03-04 05:06:07", {}},
      {"19-03-04 05:06:07", {}},
      {"2021-02-31 10:00:00", {{0, 19, "113"}}},
      {"2021-3-4 5:6:7", {{0, 14, "113"}}},
      {"2021-03-04 05:06:07,123", {{0, 23, "16"}}},
      {"2021-03-04 05:06:07,1234", {{0, 24, "118"}}},
      {"2021-03-04T05:06:07.123Z", {{0, 24, "13"}}},
      {"2021-03-04T05:06:07.123456Z", {{0, 27, "146"}}},
      {"2021-03-04 05:06:07.", {{0, 19, "113"}}},
      {"2021-03-04T05:06:07.", {{0, 19, "138"}}},
      {"May 4, 2021", {{0, 11, "53"}}},
      {"March 4, 2021", {{0, 13, "76"}}},
      {"4 May 2021", {{0, 10, "59"}}},
      {"4 March 2021", {{0, 12, "60"}}},
      {"May 4 2021 05:06:07", {{0, 19, "6"}}},
      {"MAR 4 05:06:07", {}},
      {"mar 4 05:06:07", {{0, 14, "9"}}},
      {"Mar  4 05:06:07", {{0, 15, "9"}}},
      {"mar 4 5:6:7", {{0, 11, "9"}}},
      {"2021-03-04 \t05:06:07", {}},
      {"Thu 04 Mar 2021 05:06:07 PM MST", {{0, 27, "61_TZ_TRIM"}}},
      {"2021-03-04 05:06:07 +0000 UTC m=+0.000000001", {{0, 44, "128"}}},
      {"2021-03-04 05:06:07.123456789 +0000 UTC m=+12.5", {{0, 47, "129"}}},
      {"2021-03-04 05:06:07 +0000 UTC", {{0, 25, "14"}}},
      {"March 4th, 2021", {{0, 15, "78"}}},
      {"March 4th 2021", {{0, 14, "79"}}},
      {"[2021-03-04 05:06:07]", {{0, 20, "113"}}},
      {"-- 2021-03-04 05:06:07", {{0, 22, "113"}}},
      {"-\t2021-03-04 05:06:07", {{0, 21, "113"}}},
      {"- ", {}},
      {"2021-03-04'T'05:06:07*123+0100", {{0, 30, "1"}}},
      {"Tue Mar 04 05:06:07 CEST 2021", {{0, 29, "65"}}},
      {"Tue Mar 04 05:06:07 CET 2021", {{0, 28, "64"}}},
  });
}

// A fraction longer than a form allows cuts the span or hands it to a longer form.
TEST(TimestampScanner, FractionsCutOrGiveWay) {
  // Form 19 takes three fraction digits at most, so its span ends at 20 + 4 = 24 and the fourth
  // digit is left over. With a comma, 118 takes all four digits but no offset, so +0100 stays
  // outside. Form 24 has no cut fraction to offer and ends at 21, right after the seconds.
  RunCases({
      {"2021 Mar 04 05:06:07.1234", {{0, 24, "19"}}},
      {"2021-03-04'T'05:06:07.1234", {{0, 25, "23"}}},
      {"2021-03-04'T'05:06:07.1234Z", {{0, 25, "23"}}},
      {"21-03-04 05:06:07,1234 +0100", {{0, 21, "29"}}},
      {"2021-03-04 05:06:07,1234+0100", {{0, 24, "118"}}},
      {"2021-03-04 05:06:07.1234+0100", {{0, 24, "21"}}},
      {"2021-03-04 05:06:07.123+0100", {{0, 28, "22"}}},
      {"2021-03-04'T'05:06:07*1234+0100", {{0, 21, "24"}}},
      {"05:06:07.1234", {{0, 12, "40"}}},
      {"05:06:07,", {}},
      {"Tue Mar 04 05:06:07 CET+0100 2021", {{0, 33, "66"}}},
      {"Tue Mar 04 05:06:07 CEST+0100 2021", {{0, 34, "67"}}},
      {"March 4, 2021 at 5:06PM CEST+02", {{0, 31, "68"}}},
      {"Thu, 04-Mar-21 05:06:07 GMT", {{0, 23, "80_TZ_TRIM"}}},
      {"2021-03-04 05:06:07.123+01:00 CET", {{0, 29, "135_TZ_TRIM"}}},
  });
}

// The year range is one constant: the decade after 2029 is recognised like the 2020s.
TEST(TimestampScanner, YearRangeCoversTheCentury) {
  // In the last case 2019 is out of range as a four-digit year, but its first two digits pass as
  // the short year 20, so the span ends at 9.
  RunCases({
      {"2030-01-01 00:00:00", {{0, 19, "113"}}},
      {"2099-12-31 23:59:59", {{0, 19, "113"}}},
      {"2100-01-01 00:00:00", {}},
      {"99-12-31 23:59:59", {{0, 17, "30"}}},
      {"04 Mar 2019", {{0, 9, "58"}}},
  });
}

// A row id without a display format would leave nothing to build a sample text from, so each row
// is checked for one.
TEST(TimestampScanner, ProducesOnlyTheTableIds) {
  std::set<std::string_view> table;
  for (const PatternRow& row : PatternTable()) {
    table.insert(row.id);
    EXPECT_FALSE(DisplayFormatOf(row.id).empty()) << row.id;
  }
  // The set drops duplicates, so this counts distinct ids; a repeated id would not raise it.
  EXPECT_EQ(table.size(), 130u);
  EXPECT_EQ(CatalogueEntries().size(), 167u);
  // Ids 61, 80 and 135 are absent in their bare form, while the scanner reports them with the
  // _TZ_TRIM ending.
  for (std::string_view never : {"2",
                                 "18",
                                 "39",
                                 "61",
                                 "80",
                                 "81",
                                 "82",
                                 "88",
                                 "93",
                                 "94",
                                 "103",
                                 "109",
                                 "112",
                                 "126",
                                 "127",
                                 "130",
                                 "131",
                                 "135",
                                 "136",
                                 "137",
                                 "147",
                                 "152",
                                 "10_DIGIT_EPOCH",
                                 "JSON_TIMESTAMP_EPOCH"}) {
    EXPECT_FALSE(table.contains(never)) << never;
  }
}

}  // namespace
}  // namespace fq::text::timestamp
