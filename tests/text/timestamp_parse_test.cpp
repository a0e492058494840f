/*
 * A timestamp is followed here from raw line to instant. ParseAnyV2 finds spans and gives each a
 * catalogue id and layouts, refinement fits those layouts to the text found, and ParseTimestamp
 * reads the record into UTC seconds and nanoseconds; ParseTime does that last step for a single
 * layout. The catalogue, the field locator and refinement are checked alone first, then the steps
 * are chained. Most parses take their named zones from FakeZones, so those results do not depend
 * on the machine's zone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fq/text/timestamp/catalogue.h"
#include "fq/text/timestamp/field_locator.h"
#include "fq/text/timestamp/scanner.h"
#include "fq/text/timestamp/time_parser.h"
#include "text/timestamp_samples.h"

namespace fq::text::timestamp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Offsets are seconds east of UTC and ignore the instant, so CET is 3600 in summer too. Any other
// name gives nullopt, which lets LayoutRules reach the unknown-name path: there "05:06:07 XYZ"
// reads with offset zero.
std::optional<int32_t> FakeZones(std::string_view name, int64_t) {
  if (name == "CET") return 3600;
  if (name == "CEST") return 7200;
  return std::nullopt;
}

// Some forms need several layouts because letters are matched as written: a pm layout refuses the
// text PM, and an ordinal day may end in th, nd, st or rd.
TEST(TimestampCatalogue, LayoutsFollowTheDisplayFormat) {
  struct Case {
    std::string_view id;
    std::vector<std::string> layouts;
  };
  const Case cases[] = {
      {"113", {"yyyy-MM-dd HH:mm:ss"}},
      {"5", {"MMM dd, yyyy hh:mm:ss PM", "MMM dd, yyyy hh:mm:ss pm"}},
      {"13", {"yyyy-MM-ddTHH:mm:ss.SSS'ZZZZ'", "yyyy-MM-ddTHH:mm:ss.SSSZ"}},
      {"78", {"MMMM ddth, yyyy", "MMMM ddnd, yyyy", "MMMM ddst, yyyy", "MMMM ddrd, yyyy"}},
      {"69", {"MMMM dd, yyyy AT hh:mmPM zzzZZZ", "MMMM dd, yyyy AT hh:mmpm zzzZZZ"}},
      {"61_TZ_TRIM", {"ddd dd MMM yyyy hh:mm:ss PM", "ddd dd MMM yyyy hh:mm:ss pm"}},
      {"129", {"yyyy-MM-dd HH:mm:ss.SSS ZZZZ zzz m="}},
      {"13_DIGIT_EPOCH", {"1234567890123"}},
      {"JSON_TIMESTAMP_EPOCH", {"\"timestamp\":\"123456789013\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto layouts = LayoutsOf(c.id);
    EXPECT_EQ(std::vector<std::string>(layouts.begin(), layouts.end()), c.layouts);
  }
  // An id with no catalogue entry gives an empty list, not a failure.
  EXPECT_TRUE(LayoutsOf("115").empty());
  for (const CatalogueEntry& e : CatalogueEntries()) {
    EXPECT_GE(LayoutsOf(e.id).size(), 1u) << e.id;
    // Four is reached by entry 78, with one layout for each ordinal suffix.
    EXPECT_LE(LayoutsOf(e.id).size(), 4u) << e.id;
  }
}

// Starts are zero-based byte offsets. In "2021-03-04 05:06:07.1" the date takes 10 bytes, the
// blank one and the time 8, so the separator is byte 19 and the fraction starts at 20. A bare time
// of day keeps only three fraction digits, while a dated form keeps all twelve. The clock reading
// needs a dot: m=+.5 is located, m=+12 is not.
TEST(TimestampFieldLocator, LocatesFractionZoneAndReading) {
  struct Field {
    std::string_view name;
    std::string_view val;
    int64_t start;
  };
  struct Case {
    std::string text;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"", {}},
      {"x2021-03-04 05:06:07.1", {}},
      {" 2021-03-04 05:06:07.1", {}},
      {"2019-03-04 05:06:07.1", {}},
      {"19-03-04 05:06:07,1", {}},
      {"2021-03-04 05:06:07.123456789012", {{"Millisecond", "123456789012", 20}}},
      {"05:06:07.123456", {{"Millisecond", "123", 9}}},
      {"2021-03-04 05:06:07.1", {{"Millisecond", "1", 20}}},
      {"2021-03-04 05:06:07.123456789 +0100 CET m=+0.001234567",
       {{"Millisecond", "123456789", 20},
        {"Timezone", "CET", 36},
        {"Monoclock", "m=+0.001234567", 40}}},
      {"2021-03-04 05:06:07.123 +0100 CET m=+12",
       {{"Millisecond", "123", 20}, {"Timezone", "CET", 30}}},
      {"2021-03-04 05:06:07 +0100 CET m=+.5",
       {{"Timezone", "CET", 26}, {"Monoclock", "m=+.5", 30}}},
      {"2021-03-04 05:06:07 +0100 MSTM m=+1.5",
       {{"Timezone", "MSTM", 26}, {"Monoclock", "m=+1.5", 31}}},
      {"2021-03-04 05:06:07.123 CET", {{"Millisecond", "123", 20}}},
      {"2021-03-04 05:06:07.123 +0100 XYZ", {{"Millisecond", "123", 20}}},
      {"-- 2021-03-04 05:06:07.5", {{"Millisecond", "5", 23}}},
      {"[2024-01-02 03:04:05.123", {{"Millisecond", "123", 21}}},
      {"2021-03-04\t05:06:07.5", {}},
      {"2021-03-04  05:06:07.5", {{"Millisecond", "5", 21}}},
      {"2021-3-4 5:6:7.5", {{"Millisecond", "5", 15}}},
      {"2021-03-04 05:06:07,25", {{"Millisecond", "25", 20}}},
      {"03/04/2021 05:06:07 PM:250", {{"Millisecond", "250", 23}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FormatFields got = ParseFormat(c.text);
    // The loop below looks up only the expected names, so the count is what catches an extra
    // field.
    EXPECT_EQ(got.size(), c.fields.size());
    for (const Field& f : c.fields) {
      const ParsedFields* p = got.Get(f.name);
      ASSERT_NE(p, nullptr) << f.name;
      EXPECT_EQ(p->val, f.val) << f.name;
      EXPECT_EQ(p->start, f.start) << f.name;
      // The end is exclusive: "CET" starting at 36 ends at 39.
      EXPECT_EQ(p->end, f.start + static_cast<int64_t>(f.val.size())) << f.name;
    }
  }
}

// Refinement puts a dot before the fraction digits and writes one zero per digit in the layout,
// since ParseTime reads .000 as a fraction but refuses .SSS. So "07.5" becomes "07..5" with layout
// "ss..0": the first dot is matched as plain text and ".5" as the fraction. The same step lets
// other separators work, as in "07*123", which becomes "07*.123" with "ss*.000".
TEST(TimestampRefinement, FitsLayoutsToTheSpan) {
  struct Case {
    std::string line;
    std::string id;
    std::string match;
    std::vector<std::string> layouts;
    // Not the same as the text holding a zone: row 21 has none and wants true, while row 145 ends
    // in Z and wants false.
    bool expecting_zone;
  };
  const Case cases[] = {
      {"2021-03-04 05:06:07 +0100",
       "14",
       "2021-03-04 05:06:07 +0100",
       {"yyyy-MM-dd HH:mm:ss ZZZZ"},
       true},
      {"2021-03-04T05:06:07Z",
       "145",
       "2021-03-04T05:06:07Z",
       {"yyyy-MM-ddTHH:mm:ss'ZZZZ'", "yyyy-MM-ddTHH:mm:ssZ"},
       false},
      {"Mar  4 05:06:07", "9", "Mar  4 05:06:07", {"MMM dd HH:mm:ss"}, false},
      {"2021-03-04 05:06:07.5", "21", "2021-03-04 05:06:07..5", {"yyyy-MM-dd HH:mm:ss..0"}, true},
      {"2021-03-04T05:06:07.123Z",
       "13",
       "2021-03-04T05:06:07..123Z",
       {"yyyy-MM-ddTHH:mm:ss..000'ZZZZ'", "yyyy-MM-ddTHH:mm:ss..000Z"},
       true},
      {"03/04/2021 05:06:07 PM:250",
       "51",
       "03/04/2021 05:06:07 PM:.250",
       {"MM/dd/yyyy hh:mm:ss PM:.000", "MM/dd/yyyy hh:mm:ss pm:.000"},
       true},
      {"2021-03-04 05:06:07 +0100 CET m=+0.000000001",
       "128",
       "2021-03-04 05:06:07 +0100 CET m=+0.000000001",
       {"yyyy-MM-dd HH:mm:ss ZZZZ zzz m=+0.000000001"},
       true},
      {"2021-03-04 05:06:07.123456789 +0000 UTC m=+12.5",
       "129",
       "2021-03-04 05:06:07..123456789 +0000 UTC m=+12.5",
       {"yyyy-MM-dd HH:mm:ss..000000000 ZZZZ zzz m=+12.5"},
       true},
      {"2021-03-04*05:06:07:123",
       "26",
       "2021-03-04*05:06:07:.123",
       {"yyyy-MM-dd*HH:mm:ss:.000"},
       true},
      {"03/04/2021*05:06:07*123",
       "36",
       "03/04/2021*05:06:07*.123",
       {"MM/dd/yyyy*HH:mm:ss*.000"},
       true},
      {"- 2021-03-04 05:06:07,25",
       "16",
       "- 2021-03-04 05:06:07,.25",
       {"yyyy-MM-dd HH:mm:ss,.00"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The first flag asks for one timestamp only, the second for refined layouts.
    auto found = ParseAnyV2(c.line, true, true);
    ASSERT_EQ(found.size(), 1u);
    const TimestampLex& lex = found[0];
    EXPECT_EQ(lex.matchIndex, c.id);
    EXPECT_EQ(lex.Match, c.match);
    // This keeps the bytes of the line as they were, while Match may hold the added dot.
    EXPECT_EQ(lex.PreProcessingMatch, c.line);
    EXPECT_EQ(std::vector<std::string>(lex.MatchLayouts.begin(), lex.MatchLayouts.end()),
              c.layouts);
    EXPECT_EQ(lex.IsExpectingTimeZone, c.expecting_zone);
  }
}

// Without refinement a record points into the catalogue's own lists, so writing through it would
// change the layouts for every later scan. Refinement therefore has to build a separate list.
TEST(TimestampRefinement, UnrefinedRecordsShareTheCatalogueLists) {
  const std::string line = "2021-03-04 05:06:07.5 x 2021-03-04 05:06:08.25 +0100";
  auto plain = ParseAnyV2(line, false, false);
  ASSERT_EQ(plain.size(), 2u);
  for (const TimestampLex& lex : plain) {
    EXPECT_EQ(lex.Match, lex.PreProcessingMatch);
    EXPECT_FALSE(lex.IsExpectingTimeZone);
    // Compares addresses, not contents: equal strings in a copied list would fail here.
    EXPECT_EQ(lex.MatchLayouts.data(), LayoutsOf(lex.matchIndex).data());
  }
  auto refined = ParseAnyV2(line, false, true);
  ASSERT_EQ(refined.size(), 2u);
  EXPECT_NE(refined[0].MatchLayouts.data(), LayoutsOf("21").data());
  // Read after refining, to show that the catalogue's list still has its .SSS layout.
  EXPECT_THAT(LayoutsOf("21"), ElementsAre("yyyy-MM-dd HH:mm:ss.SSS"));
  EXPECT_EQ(refined[1].matchIndex, "119");
}

// Each sample is a whole line made of one timestamp, so the span must end at the text's size. A
// scanner that stopped early could still give the right instant for some forms, which is why id
// and end are checked as well.
TEST(TimestampParse, EveryScannedFormReadsBackItsInstant) {
  for (const testing::Sample& s : testing::AllSamples()) {
    SCOPED_TRACE(s.id + " " + s.text);
    auto found = ParseAnyV2(s.text, true, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].matchIndex, s.id);
    EXPECT_EQ(found[0].Te, static_cast<int64_t>(s.text.size()));
    auto t = ParseTimestamp(found[0], FakeZones);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->unix_seconds, s.unix_seconds);
    EXPECT_EQ(t->nanos, s.nanos);
  }
}

// Two-digit years turn at 69: 68 is 2068 and 69 is 1969. 12 AM is hour 0 and 12 PM stays 12; with
// HH, 01 PM becomes 13 but 15 PM is left alone. An offset is subtracted to reach UTC, so 05:06:07
// -0130 is 06:36:07. A numeric offset wins over a name: "+0000 CET" stays at 05:06:07, although
// CET alone moves it to 04:06:07.
TEST(TimestampParse, LayoutRules) {
  struct Case {
    std::string_view layout;
    std::string_view text;
    std::string_view want;  // UTC, or an error fragment starting with '!'
    int32_t nanos = 0;
  };
  const Case cases[] = {
      {"yy-MM-dd HH:mm:ss", "68-01-02 03:04:05", "2068-01-02 03:04:05"},
      {"yy-MM-dd HH:mm:ss", "69-01-02 03:04:05", "1969-01-02 03:04:05"},
      {"MM/dd/yyyy hh:mm:ss PM", "03/04/2021 12:06:07 AM", "2021-03-04 00:06:07"},
      {"MM/dd/yyyy hh:mm:ss PM", "03/04/2021 12:06:07 PM", "2021-03-04 12:06:07"},
      {"MM/dd/yyyy hh:mm:ss pm", "03/04/2021 12:06:07 PM", "!cannot parse"},
      {"yyyy-MM-dd HH:mm:ss PM", "2021-03-04 15:06:07 PM", "2021-03-04 15:06:07"},
      {"yyyy-MM-dd HH:mm:ss PM", "2021-03-04 01:06:07 PM", "2021-03-04 13:06:07"},
      {"MM/dd/yyyy hh:mm:ss PM", "03/04/2021 13:06:07 PM", "!hour out of range"},
      {"yyyy-MM-dd HH:mm:ss", "2021-02-29 00:00:00", "!day out of range"},
      {"yyyy-MM-dd HH:mm:ss", "2024-02-29 00:00:00", "2024-02-29 00:00:00"},
      {"yyyy-MM-dd HH:mm:ss", "2021-3-4 5:6:7", "2021-03-04 05:06:07"},
      {"yyyy-MM-dd HH:mm:ss", "2021-03-04  05:06:07", "2021-03-04 05:06:07"},
      {"yyyy-MM-dd HH:mm:ss", "2021-03-04 05:06:07x", "!extra text"},
      {"yyyy-MM-dd HH:mm:ss ZZZZ", "2021-03-04 05:06:07 -0130", "2021-03-04 06:36:07"},
      {"yyyy-MM-dd HH:mm:ss ZZZZ", "2021-03-04 05:06:07 +2500", "!offset hour out of range"},
      {"yyyy-MM-dd HH:mm:ss Z:Z", "2021-03-04 05:06:07 +05:30", "2021-03-03 23:36:07"},
      {"yyyy-MM-dd HH:mm:ss ZZZZ zzz", "2021-03-04 05:06:07 +0000 CET", "2021-03-04 05:06:07"},
      {"yyyy-MM-dd HH:mm:ss zzz", "2021-03-04 05:06:07 UTC", "2021-03-04 05:06:07"},
      {"yyyy-MM-dd HH:mm:ss zzz", "2021-03-04 05:06:07 CET", "2021-03-04 04:06:07"},
      {"yyyy-MM-dd HH:mm:ss zzz", "2021-03-04 05:06:07 XYZ", "2021-03-04 05:06:07"},
      {"yyyy-MM-dd HH:mm:ss zzz", "2021-03-04 05:06:07 GMT+5", "2021-03-04 00:06:07"},
      {"yyyy-MM-dd HH:mm:ss zzz", "2021-03-04 05:06:07 ABCD", "!cannot parse"},
      {"MMM dd yyyy", "MAR 04 2021", "2021-03-04 00:00:00"},
      {"dddd, dd MMMM yyyy", "THURSDAY, 04 march 2021", "2021-03-04 00:00:00"},
      {"yyyy-MM-dd HH:mm:ss.000", "2021-03-04 05:06:07,125", "2021-03-04 05:06:07", 125'000'000},
      {"yyyy-MM-dd HH:mm:ss.000", "2021-03-04 05:06:07.12", "!cannot parse"},
      {"yyyy-MM-dd HH:mm:ss.SSS", "2021-03-04 05:06:07.123", "!cannot parse"},
      {"HH:mm:ss", "05:06:07", "0000-01-01 05:06:07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " | " + std::string(c.text));
    auto t = ParseTime(c.layout, c.text, FakeZones);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(t);
      EXPECT_THAT(t.error().message(), HasSubstr(c.want.substr(1)));
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    // Zeroed first because strptime sets just the fields its format names; timegm then reads them
    // as UTC, where mktime would apply the local zone.
    std::tm tm{};
    ASSERT_NE(strptime(std::string(c.want).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    EXPECT_EQ(t->unix_seconds, static_cast<int64_t>(timegm(&tm)));
    EXPECT_EQ(t->nanos, c.nanos);
  }
}

// A leader the scanner includes in the span does not keep the time from being read.
TEST(TimestampParse, LeaderIsNotPartOfTheTime) {
  for (std::string_view line : {"[2024-01-02 03:04:05.123] x", "-- 2024-01-02 03:04:05.123 x",
                                "- 2024-01-02 03:04:05.123"}) {
    SCOPED_TRACE(line);
    auto found = ParseAnyV2(line, true, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Ts, 0);
    auto t = ParseTimestamp(found[0], FakeZones);
    ASSERT_TRUE(t) << t.error().message();
    // 03:04:05 is 11045 seconds after midnight, and 1704153600 + 11045 = 1704164645; the .123 adds
    // 123'000'000 nanoseconds.
    EXPECT_EQ(t->UnixNano(), int64_t{1704164645'123'000'000});
  }
}

// A form without a year reads as year 0, about 62 billion seconds before the epoch. In nanoseconds
// that is beyond int64_t, so UnixNano gives no value, though the parse itself succeeds.
TEST(TimestampParse, FormsWithoutYearHaveNoNanosecondCount) {
  auto t = ParseTime("MMM dd HH:mm:ss", "Dec 10 06:55:46");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->UnixNano().has_value());
  auto u = ParseTime("yyyy-MM-dd", "2021-03-04");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->UnixNano(), int64_t{1614816000} * 1'000'000'000);
}

// Named zones other than UTC take the offset the local zone gives that name, in either season.
TEST(TimestampParse, NamedZoneTakesTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid afterwards.
  // From here on saved only tells whether TZ was set at all.
  const std::string before = saved != nullptr ? saved : "";
  // POSIX counts offsets west of UTC, so CET-1 is one hour east. Summer time runs from the last
  // Sunday of March to the last Sunday of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const int64_t winter = 1614834367;  // 2021-03-04
  EXPECT_EQ(LocalZoneOffset("CET", winter), 3600);
  // Found although summer time is not in force at this instant: the name decides, not the season.
  EXPECT_EQ(LocalZoneOffset("CEST", winter), 7200);
  EXPECT_EQ(LocalZoneOffset("PST", winter), std::nullopt);
  auto t = ParseTime("yyyy-MM-dd HH:mm:ss zzz", "2021-07-04 05:06:07 CEST");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset_seconds, 7200);
  // An empty TZ and an unset one mean different things to the C library, so each is put back in
  // its own way.
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A fraction separator with no digit after it ends the timestamp before the separator, so the
// time still reads; a bare time of day without its fraction is no timestamp at all.
TEST(TimestampParse, SeparatorWithoutFractionDigitsIsNotPartOfTheTime) {
  struct Case {
    std::string line;
    std::string id;  // empty: no timestamp
    int64_t te = 0;
    std::string_view utc = "";
    int32_t nanos = 0;
  };
  // A digit after the separator changes both id and end: "04:30:30, Info" is 113 ending at 19,
  // "04:30:30,5 x" is 16 ending at 21 with 500'000'000 nanoseconds.
  const Case cases[] = {
      {"2026-09-28 04:30:30, Info                  CBS    Loaded Servicing Stack v6.1.7601.23505",
       "113", 19, "2026-09-28 04:30:30"},
      // the same line as written, with a year outside the recognised range
      {"2016-09-28 04:30:30, Info                  CBS    Loaded Servicing Stack v6.1.7601.23505",
       ""},
      {"2026-09-28 04:30:30.", "113", 19, "2026-09-28 04:30:30"},
      {"2026-09-28 04:30:30,+0100", "113", 19, "2026-09-28 04:30:30"},
      {"2026-09-28 04:30:30,5 x", "16", 21, "2026-09-28 04:30:30", 500'000'000},
      {"2026-03-04'T'05:06:07*+0100", "24", 21, "2026-03-04 05:06:07"},
      {"2026-03-04*05:06:07: ok", "27", 19, "2026-03-04 05:06:07"},
      {"03/04/2026 05:06:07 PM: ok", "52", 22, "2026-03-04 17:06:07"},
      {"04 Mar 2026 05:06:07. ok", "47", 20, "2026-03-04 05:06:07"},
      {"05:06:07, x", ""},
      {"05:06:07.1 x", "40", 10, "0000-01-01 05:06:07", 100'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto found = ParseAnyV2(c.line, true, true);
    if (c.id.empty()) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].matchIndex, c.id);
    EXPECT_EQ(found[0].Ts, 0);
    EXPECT_EQ(found[0].Te, c.te);
    auto t = ParseTimestamp(found[0], FakeZones);
    ASSERT_TRUE(t) << t.error().message();
    std::tm tm{};
    ASSERT_NE(strptime(std::string(c.utc).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // Year 0 is computed by hand from -62167219200, the start of 0000-01-01 in UTC seconds. For
    // 05:06:07 that adds 18367, giving -62167200833.
    const int64_t want = c.utc.starts_with("0000") ? int64_t{-62167219200} + tm.tm_hour * 3600 +
                                                         tm.tm_min * 60 + tm.tm_sec
                                                   : static_cast<int64_t>(timegm(&tm));
    EXPECT_EQ(t->unix_seconds, want);
    EXPECT_EQ(t->nanos, c.nanos);
  }
}

// Asked for the first timestamp, the scanner passes over spans that cannot be read as a time
// (a month 16 taken from a file name) to the next span that can; with no readable span it
// still reports the first. Asked for every span, it reports them all as before.
TEST(TimestampParse, FirstTimestampIsTheFirstThatReads) {
  struct Case {
    std::string line;
    std::string id;
    int64_t ts;
    int64_t te;
    bool reads;
    // Spans found when every one is asked for, readable or not.
    size_t all_spans;
  };
  // In the first row the file name takes 15 bytes up to the year, its date and time 19 and the
  // blank one, so the span that reads starts at 35 and, being 23 long, ends at 58.
  const Case cases[] = {
      {"nova-api.log.1.2027-05-16_13:53:08 2027-05-16 00:00:00.008 25746 INFO "
       "nova.osapi_compute.wsgi.server",
       "21", 35, 58, true, 2},
      // as written, the year lies outside the recognised range: the time of day is what reads
      {"nova-api.log.1.2017-05-16_13:53:08 2017-05-16 00:00:00.008 25746 INFO "
       "nova.osapi_compute.wsgi.server",
       "40", 46, 58, true, 2},
      {"-16_13:53:08 x", "49", 0, 12, false, 1},
      {"2021-02-31 10:00:00 then 2021-03-01 10:00:00", "113", 25, 44, true, 2},
      {"2021-02-31 10:00:00 only", "113", 0, 19, false, 1},
      {"2021-03-01 10:00:00 -16_13:53:08", "113", 0, 19, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseAnyV2(c.line, false, false).size(), c.all_spans);
    // The same span must be chosen with and without refinement.
    for (bool refine : {true, false}) {
      auto found = ParseAnyV2(c.line, true, refine);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].matchIndex, c.id);
      EXPECT_EQ(found[0].Ts, c.ts);
      EXPECT_EQ(found[0].Te, c.te);
      // Reading is checked on refined records only, as a catalogue layout ending in .SSS is one
      // ParseTime refuses.
      if (refine) {
        EXPECT_EQ(ParseTimestamp(found[0], FakeZones).has_value(), c.reads);
      }
    }
  }
  auto t = ParseTimestamp(ParseAnyV2(cases[0].line, true, true)[0], FakeZones);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UnixNano(), int64_t{1810425600'008'000'000});
}

// The line has 10 bytes, so end 99 becomes 10 and the span from 5 is "03-04". An id outside the
// catalogue still gives a record, with no layouts and an empty format.
TEST(TimestampRefinement, ClampsBoundsOutsideTheLine) {
  TimestampLex lex = storeMatchesV2(5, 99, "2021-03-04", "113", true);
  EXPECT_EQ(lex.Ts, 5);
  EXPECT_EQ(lex.Te, 10);
  EXPECT_EQ(lex.PreProcessingMatch, "03-04");
  TimestampLex unknown = storeMatchesV2(0, 4, "2021", "115", true);
  EXPECT_TRUE(unknown.MatchLayouts.empty());
  EXPECT_TRUE(unknown.matchFormat.empty());
}

}  // namespace
}  // namespace fq::text::timestamp
