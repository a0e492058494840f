/*
 * Checks strict reading of floating, signed and unsigned numbers from text. Each read gives a
 * Parsed value that holds either the number or a failure kind together with a fallback value. The
 * tables pass through ExpectRead, which compares one or the other, and the separate checks handle
 * values that plain equality cannot judge. The last test covers the wording of the errors.
 */
#include "fq/base/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace fq::number {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A read gives `want`, or fails for `failure` with `bound` as its value.
template <class T>
void ExpectRead(const Parsed<T>& got, const std::optional<T>& want, Failure failure, T bound) {
  if (want) {
    // A failed assertion leaves just this helper, so the caller's loop goes on to its next row.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *want);
  } else {
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.failure, failure);
    EXPECT_EQ(got.value, bound);
  }
}

TEST(NumberText, FloatsReadEveryFormOfTheAgentsReaderAndNothingMore) {
  struct Case {
    std::string_view text;
    std::optional<double> want;  // none: refused
    Failure failure = Failure::kNone;
  };
  // An underscore must stand between digits or directly after the base prefix, so "0x_1p0" reads
  // but "1_.5" and "1e_5" do not. A hexadecimal exponent is a power of two: "0x1.8p1" is 1.5 * 2 =
  // 3. Too large a value is a range failure, while "1e-400" quietly becomes zero and "3e-324"
  // rounds to the smallest positive double.
  const Case cases[] = {
      {"0.01", 0.01},
      {"+0.02", 0.02},
      {"-1.5", -1.5},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"1.e3", 1000},
      {".5", 0.5},
      {"5.", 5},
      {"2.5e+2", 250},
      {"1_000", 1000},
      {"1_23.50_0_0e+1_2", 1.235e14},
      {"0x1p4", 16},
      {"0X1P4", 16},
      {"0x1.8p1", 3},
      {"-0x1p-2", -0.25},
      {"0x_1p0", 1},
      {"0x.8p1", 1},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-Infinity", -kInf},
      {"INFINITY", kInf},
      {"1e-400", 0},  // too small reads as zero
      {"3e-324", 5e-324},
      {"1e400", std::nullopt, Failure::kRange},
      {"-1e400", std::nullopt, Failure::kRange},
      {"0x1p1024", std::nullopt, Failure::kRange},
      {"", std::nullopt, Failure::kSyntax},
      {" 1", std::nullopt, Failure::kSyntax},
      {"1 ", std::nullopt, Failure::kSyntax},
      {"+", std::nullopt, Failure::kSyntax},
      {".", std::nullopt, Failure::kSyntax},
      {"1e", std::nullopt, Failure::kSyntax},
      {"1e+", std::nullopt, Failure::kSyntax},
      {"1e_5", std::nullopt, Failure::kSyntax},
      {"0x10", std::nullopt, Failure::kSyntax},  // a hexadecimal mantissa needs "p"
      {"0x", std::nullopt, Failure::kSyntax},
      {"0xp1", std::nullopt, Failure::kSyntax},
      {"1p4", std::nullopt, Failure::kSyntax},
      {"_1", std::nullopt, Failure::kSyntax},
      {"1__0", std::nullopt, Failure::kSyntax},
      {"1_", std::nullopt, Failure::kSyntax},
      {"1_.5", std::nullopt, Failure::kSyntax},
      {"-_1", std::nullopt, Failure::kSyntax},
      {"+nan", std::nullopt, Failure::kSyntax},
      {"infin", std::nullopt, Failure::kSyntax},
      {"nan(1)", std::nullopt, Failure::kSyntax},
      {"1,5", std::nullopt, Failure::kSyntax},
      {"++1", std::nullopt, Failure::kSyntax},
      {"1.2.3", std::nullopt, Failure::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed<double> got = ParseFloat(c.text);
    // A range failure carries infinity with the sign of the text; a syntax failure carries 0.
    const double bound = c.failure == Failure::kRange ? (c.text[0] == '-' ? -kInf : kInf) : 0;
    ExpectRead(got, c.want, c.failure, bound);
  }
  // NaN is unequal to itself and -0 equals 0, so neither could be checked through the table's
  // comparison.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  // 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so the result is rounded to 2^24. The
  // next text exceeds the 32-bit range of about 3.4 * 10^38 but fits a double.
  EXPECT_EQ(*ParseFloat("16777217", 32), 16777216.0);
  EXPECT_EQ(ParseFloat("1e39", 32).failure, Failure::kRange);
  EXPECT_TRUE(ParseFloat("1e39").ok());
}

TEST(NumberText, IntegersReadTheirBaseAndStayInTheirWidth) {
  struct Case {
    std::string_view text;
    int base;
    int bits;
    std::optional<int64_t> want;
    Failure failure = Failure::kNone;
    // The value that comes with a failure: the nearest limit of the width for range errors, and 0
    // for the other kinds.
    int64_t bound = 0;
  };
  // Base 0 takes the base from the prefix, and a leading zero means octal: "017" is 8 + 7 = 15 and
  // "08" fails because 8 is no octal digit. With base 10 the zeros are harmless, so "007" is 7.
  // The limits follow the width: with 8 bits, -128 reads but 128 fails and leaves 127.
  const Case cases[] = {
      {"42", 10, 64, 42},
      {"+42", 10, 64, 42},
      {"-42", 10, 64, -42},
      {"007", 10, 64, 7},
      {"9223372036854775807", 10, 64, INT64_MAX},
      {"-9223372036854775808", 10, 64, INT64_MIN},
      {"9223372036854775808", 10, 64, std::nullopt, Failure::kRange, INT64_MAX},
      {"-9223372036854775809", 10, 64, std::nullopt, Failure::kRange, INT64_MIN},
      {"99999999999999999999", 10, 64, std::nullopt, Failure::kRange, INT64_MAX},
      {"128", 10, 8, std::nullopt, Failure::kRange, 127},
      {"-128", 10, 8, -128},
      {"0x1f", 0, 64, 31},
      {"-0X1F", 0, 64, -31},
      {"0b101", 0, 64, 5},
      {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0", 0, 64, 0},
      {"1_000", 0, 64, 1000},
      {"0x_ff", 0, 64, 255},
      {"0_7", 0, 64, 7},
      {"ff", 16, 64, 255},
      {"z", 36, 64, 35},
      {"1_000", 10, 64, std::nullopt, Failure::kSyntax},  // "_" only with the prefix reader
      {"0x1f", 10, 64, std::nullopt, Failure::kSyntax},
      {"08", 0, 64, std::nullopt, Failure::kSyntax},
      {"0x", 0, 64, std::nullopt, Failure::kSyntax},
      {"_1", 0, 64, std::nullopt, Failure::kSyntax},
      {"1__0", 0, 64, std::nullopt, Failure::kSyntax},
      {"", 10, 64, std::nullopt, Failure::kSyntax},
      {"+", 10, 64, std::nullopt, Failure::kSyntax},
      {"-", 10, 64, std::nullopt, Failure::kSyntax},
      {" 1", 10, 64, std::nullopt, Failure::kSyntax},
      {"1.0", 10, 64, std::nullopt, Failure::kSyntax},
      {"1e3", 10, 64, std::nullopt, Failure::kSyntax},
      {"--1", 10, 64, std::nullopt, Failure::kSyntax},
      {"1", 1, 64, std::nullopt, Failure::kBase},
      {"1", 10, 65, std::nullopt, Failure::kBitSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    ExpectRead(ParseInt(c.text, c.base, c.bits), c.want, c.failure, c.bound);
  }
}

TEST(NumberText, UnsignedReadsRefuseASign) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").failure, Failure::kRange);
  // Even a plus sign is refused here, although the signed reader accepts "+42".
  EXPECT_EQ(ParseUint("+1").failure, Failure::kSyntax);
  EXPECT_EQ(ParseUint("-1").failure, Failure::kSyntax);
  EXPECT_EQ(*ParseUint("0xff", 0), 255u);
}

TEST(NumberText, FailuresReadAsTheAgentWordsThem) {
  EXPECT_EQ(Atoi("x1").error().message(), "strconv.Atoi: parsing \"x1\": invalid syntax");
  // Err takes the function name and the input text from its caller and puts them into the message,
  // whereas Atoi has already filled in both.
  EXPECT_EQ(ParseInt("99999999999999999999").Err("ParseInt", "99999999999999999999").message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(ParseFloat("1e400").Err("ParseFloat", "1e400").message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // Base 40 is out of range; the digits 0-9 and a-z reach no further than base 36.
  EXPECT_EQ(ParseInt("1", 40).Err("ParseInt", "1").message(),
            "strconv.ParseInt: parsing \"1\": invalid base 40");
  EXPECT_EQ(*Atoi("+7"), 7);
}

}  // namespace
}  // namespace fq::number
