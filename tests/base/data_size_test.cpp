/*
 * Checks how size text such as "256 KB" becomes a signed 64-bit byte count and how a byte count is
 * printed again. The first table gives ParseDataSize a text and expects either a count or one
 * particular error. The second prints each Size in a compact and a readable form, then sends it
 * through MarshalText and UnmarshalText, which ties the printer to the parser. The last test reads
 * sizes as fractional units.
 */
#include "fq/base/data_size.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "fq/base/format.h"

namespace fq {
namespace {

// Plain units step by 1000 and "i" units by 1024, so "10 MB" is 10000000 but "10MiB" is 10 * 1024
// * 1024 = 10485760. Letter case is mostly free, yet an uppercase prefix with a lowercase "b"
// means bits and is refused: "10 mb" reads, "10 Mb" does not.
TEST(ParseDataSize, GrammarUnitsAndErrors) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> bytes;
    const Error* error;
  };
  // "10 EB" has a small count and overflows on scaling, since 10 * 10^18 is above the int64 limit
  // of about 9.22 * 10^18. Between number and unit one space at most is accepted, while spaces
  // around the whole text are ignored.
  const Case cases[] = {
      {"256 KB", 256'000, nullptr},
      {"10MiB", 10'485'760, nullptr},
      {"1 eib", int64_t{1} << 60, nullptr},
      {"  5 k  ", 5000, nullptr},
      {"10 mB", 10'000'000, nullptr},
      {"10 MB", 10'000'000, nullptr},
      {"10 mb", 10'000'000, nullptr},
      {"7b", 7, nullptr},
      {"3 GiB", 3 * (int64_t{1} << 30), nullptr},
      {"-5 MB", -5'000'000, nullptr},
      {"+5 MB", 5'000'000, nullptr},
      {"9 EB", 9'000'000'000'000'000'000, nullptr},
      {"9223372036854775807B", 9'223'372'036'854'775'807, nullptr},
      {"-9223372036854775808 B", INT64_MIN, nullptr},
      {"10 Mb", std::nullopt, &ErrDataSizeBits()},
      {"10Kb", std::nullopt, &ErrDataSizeBits()},
      {"1024", std::nullopt, &ErrInvalidDataSize()},
      {"MB", std::nullopt, &ErrInvalidDataSize()},
      {"10  MB", std::nullopt, &ErrInvalidDataSize()},
      {"1 2 MB", std::nullopt, &ErrInvalidDataSize()},
      {"-5MB", -5'000'000, nullptr},  // as String writes it
      {"+5MB", 5'000'000, nullptr},
      {"-MB", std::nullopt, &ErrInvalidDataSize()},
      {"", std::nullopt, &ErrInvalidDataSize()},
      {"10 XB", std::nullopt, &ErrInvalidDataSize()},
      {"1.5 MB", std::nullopt, &ErrInvalidDataSize()},
      {"99999999999999999999 B", std::nullopt, &ErrInvalidDataSize()},
      {"10 EB", std::nullopt, &ErrDataSizeOverflow()},
      {"9223372036854775808B", std::nullopt, &ErrDataSizeOverflow()},
      // Negative counts are held to the same bound instead of wrapping around.
      {"-10 EB", std::nullopt, &ErrDataSizeOverflow()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDataSize(c.text);
    if (c.bytes) {
      // The assertion must come before the dereference below, because a failed result holds no
      // size to read.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Bytes(), *c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.error)) << got.error().message();
    }
  }
  EXPECT_EQ(ErrInvalidDataSize().message(),
            "invalid data size found. Expected format is: '{number: integer} {unit: string}'. "
            "e.g. '256 KB'");
  EXPECT_EQ(ErrDataSizeBits().message(), "used bits as unit");
  EXPECT_EQ(ErrDataSizeOverflow().message(), "int64 overflow");
}

TEST(Size, PrintedForms) {
  struct Case {
    int64_t bytes;
    std::string_view compact;
    std::string_view human;
  };
  // The compact form takes the largest decimal unit that divides the count exactly:
  // 1500000000000000 is not a whole number of PB, so it prints as "1500TB". The readable form
  // picks its unit before rounding, so 999999 is 999.999 KB and prints as "1000.00 KB". Negative
  // counts stay in bytes there.
  const Case cases[] = {
      {0, "0B", "0 B"},
      {999, "999B", "999 B"},
      {1536, "1536B", "1.54 KB"},
      {256'000, "256KB", "256.00 KB"},
      {999'999, "999999B", "1000.00 KB"},
      {1'000'000, "1MB", "1.00 MB"},
      {1'048'576, "1048576B", "1.05 MB"},
      {-2000, "-2KB", "-2000 B"},
      {-5'000'000, "-5MB", "-5000000 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808B", "-9223372036854775808 B"},
      {3'000'000'000'000, "3TB", "3.00 TB"},
      {9'000'000'000'000'000'000, "9EB", "9.00 EB"},
      {1'500'000'000'000'000, "1500TB", "1.50 PB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Size s(c.bytes);
    EXPECT_EQ(s.String(), c.compact);
    EXPECT_EQ(s.HumanReadable(), c.human);
    EXPECT_EQ(Sprintf("%v", s), c.compact);
    // Every printed size reads back, negative ones included.
    EXPECT_EQ(Size::UnmarshalText(s.MarshalText()), s);
  }
}

TEST(Size, UnitReadingsKeepPrecision) {
  EXPECT_DOUBLE_EQ(Size(1536).KibiBytes(), 1.5);
  EXPECT_DOUBLE_EQ(Size(1536).KiloBytes(), 1.536);
  EXPECT_DOUBLE_EQ(Size(int64_t{3} << 30).GigiBytes(), 3.0);
  // 5 * 2^60 still fits in int64, whose limit is just under 8 * 2^60.
  EXPECT_DOUBLE_EQ(Size(int64_t{5} << 60).ExbiBytes(), 5.0);
}

}  // namespace
}  // namespace fq
