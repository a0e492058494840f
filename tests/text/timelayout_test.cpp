/*
 * Parse takes a layout written as a fixed reference time and a value of the same shape, and yields
 * nanoseconds since the epoch or an error. One table pairs layouts with values that must parse,
 * the other with values that must fail and a piece of the message each failure has to carry.
 */
#include <gtest/gtest.h>

#include "fq/text/timelayout/layout.h"

namespace fq::text::timelayout {
namespace {

// Midnight at offset +02 is 22:00 UTC the day before, so the last row wants 1714521600 - 7200 =
// 1714514400. A .999 layout lets the fraction be absent, and a value may also carry a fraction its
// layout does not mention.
TEST(TimeLayout, ParsesTheReferenceNotation) {
  struct Case {
    std::string layout;
    std::string value;
    int64_t want_seconds;  // since the epoch
    int64_t want_nanos = 0;
  } cases[] = {
      {"2006-01-02 15:04:05", "2024-05-01 10:00:00", 1714557600},  // no zone: UTC
      {"2006-01-02T15:04:05Z07:00", "2024-05-01T10:00:00Z", 1714557600},
      {"2006-01-02T15:04:05Z07:00", "2024-05-01T12:00:00+02:00", 1714557600},
      {"02/Jan/2006:15:04:05 -0700", "01/May/2024:03:00:00 -0700", 1714557600},
      {"January 2, 2006 3:04:05 PM", "May 1, 2024 10:00:00 AM", 1714557600},
      {"Jan _2 03:04:05pm 2006", "May  1 12:00:00am 2024", 1714521600},
      {"Mon Jan 2 15:04:05 MST 2006", "Wed May 1 10:00:00 UTC 2024", 1714557600},
      {"2006-01-02 15:04:05.000", "2024-05-01 10:00:00.250", 1714557600, 250'000'000},
      {"2006-01-02 15:04:05.999", "2024-05-01 10:00:00", 1714557600},
      {"2006-01-02 15:04:05", "2024-05-01 10:00:00.5", 1714557600, 500'000'000},
      {"06-1-2 15:4:5", "24-5-1 10:0:0", 1714557600},
      {"2006-01-02", "1969-12-31", -86400},
      {"2006-01-02 -07", "2024-05-01 +02", 1714514400},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.layout, c.value);
    ASSERT_TRUE(got) << c.layout << " / " << c.value << ": " << got.error().message();
    EXPECT_EQ(*got, c.want_seconds * 1'000'000'000 + c.want_nanos) << c.layout << " / " << c.value;
  }
}

TEST(TimeLayout, NamesWhatDoesNotFit) {
  struct Case {
    std::string layout;
    std::string value;
    // Searched for anywhere in the message, so the wording around it may change without breaking
    // the row.
    std::string want;
  } cases[] = {
      {"2006-01-02", "2024/05/01", "cannot parse \"/05/01\" as \"-\""},
      {"2006-01-02", "2024-13-01", "month out of range"},
      {"2006-01-02", "2024-02-30", "day out of range"},
      {"15:04", "25:00", "hour out of range"},
      {"2006-01-02", "2024-05-01 extra", "extra text"},
      {"Jan 2", "Foo 2", "cannot parse \"Foo 2\" as \"Jan\""},
      {"2006-01-02 15:04:05.000", "2024-05-01 10:00:00.25", "as \".000\""},
      {"Z07:00", "+0200", "as \"Z07:00\""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.layout, c.value);
    ASSERT_FALSE(got) << c.layout << " / " << c.value;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace fq::text::timelayout
