/*
 * Checks text formatting that follows Go's rules, from Sprintf verbs to errors and durations.
 * Tables call Sprintf while they are being built and then compare each result with the wanted
 * text. Described shows how a type supplies its own text and type name to the formatter. Further
 * tests cover error wrapping through Errorf, and the printing and parsing of durations.
 */
#include "fq/base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fq/base/duration.h"

namespace fq {
namespace {

using namespace std::chrono_literals;

// A user type that formats itself. Sprintf hands it the output string and the parsed flags, so
// "%v" gives "{x 80}" and "%+v" gives "{Name:x Port:80}".
struct Described {
  std::string name;
  int port;
  // Text is appended and what is already in the string stays, which lets the value sit inside a
  // list, as in "[{Name:a Port:1}]".
  void GoFormat(std::string& out, const FormatSpec& spec) const {
    out.push_back('{');
    if (spec.plus) out.append("Name:");
    out.append(name);
    out.push_back(' ');
    if (spec.plus) out.append("Port:");
    out.append(std::to_string(port));
    out.push_back('}');
  }
  // The name that "%T" prints for this type.
  static std::string_view GoTypeName() { return "config.Described"; }
};

TEST(Sprintf, GoTextForms) {
  struct Case {
    // The result is owned here because Sprintf's return value is a temporary, whereas the wanted
    // text can be a view of a literal.
    std::string got;
    std::string_view want;
  };
  const std::map<std::string, int> ordered{{"b", 2}, {"a", 1}};
  // Hash order is unspecified, so the formatter has to sort the keys itself for the output to be
  // stable: "m" comes before "z".
  const std::unordered_map<std::string, double> unordered{{"z", 0.5}, {"m", 1e6}};
  const std::vector<std::string> list{"a", "b"};
  const std::optional<int> none;
  // With "%v" a floating value turns to exponent form when its decimal exponent is below -4 or at
  // least 6: 0.0001 stays plain and 0.00001 becomes "1e-05". A wrong, missing or extra argument
  // does not fail the call but leaves a marker in the text, such as "%!d(string=x)". A sign counts
  // towards the width, so "%05d" turns -42 into "-0042". The plus flag adds a sign with "%d" but
  // not with "%v".
  const Case cases[] = {
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 3.0f), "3"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%6.2f|%-6.1f|", 3.14159, 2.0), "  3.14|2.0   |"},
      {Sprintf("%e", 123456.0), "1.234560e+05"},
      {Sprintf("%v", ordered), "map[a:1 b:2]"},
      {Sprintf("%v", unordered), "map[m:1e+06 z:0.5]"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v %v", 90s, 1500us), "1m30s 1.5ms"},
      {Sprintf("%v", Duration(0)), "0s"},
      {Sprintf("%d", 2s), "2000000000"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%+q", "héllo"), "\"h\\u00e9llo\""},
      {Sprintf("%+v", Described{"x", 80}), "{Name:x Port:80}"},
      {Sprintf("%+v %+v %+d", 5, 1.5, 5), "5 1.5 +5"},
      {Sprintf("%v", Described{"x", 80}), "{x 80}"},
      {Sprintf("%T", Described{"x", 80}), "config.Described"},
      {Sprintf("%T %T %T %T", 1, 1.5, "s", true), "int float64 string bool"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Sprintf("%10s|%-4s|%.2s", "abc", "ab", "abcdef"), "       abc|ab  |ab"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%v", Errorf("boom")), "boom"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%c", 0x4E16), "世"},
      {Sprintf("%U", 0x41), "U+0041"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Values inside lists and maps follow the same rules as values on their own, so a missing optional
// prints as "<nil>" and a duration as "1.5ms".
TEST(Sprintf, NestedValuesAndExponentBoundaries) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  const std::map<int, std::vector<double>> nested{{2, {1.5, 2}}, {1, {}}};
  const std::map<std::string, std::optional<int>> absent{{"b", 3}, {"a", std::nullopt}};
  const std::vector<Duration> durations{1500us, 90s};
  // The second message contains a space, and elements are joined by a space without quotes, so
  // these two errors print as "[a b c]".
  const std::vector<Error> errors{Error("a"), Error("b c")};
  // 999999 has decimal exponent 5 and stays plain, one step below the switch to exponent form. The
  // float row checks that the switch is the same for the narrower type.
  const Case cases[] = {
      {Sprintf("%v", nested), "map[1:[] 2:[1.5 2]]"},
      {Sprintf("%v", absent), "map[a:<nil> b:3]"},
      {Sprintf("%v", durations), "[1.5ms 1m30s]"},
      {Sprintf("%v", errors), "[a b c]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", std::map<std::string, std::string>{{"b", "x y"}, {"a", ""}}), "map[a: b:x y]"},
      {Sprintf("%v", 999999.0), "999999"},
      {Sprintf("%v", 1e20), "1e+20"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", 9.999999e-05), "9.999999e-05"},
      {Sprintf("%v", 1e6f), "1e+06"},
      {Sprintf("%#v", std::string("a\tb")), "\"a\\tb\""},
      {Sprintf("%q", "\t\r\\ \x7f"), "\"\\t\\r\\\\ \\x7f\""},
      {Sprintf("%+v", std::vector<Described>{{"a", 1}}), "[{Name:a Port:1}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// "%w" links the given error so that Is can find it, while "%v" copies its text alone. The last
// check shows that Is goes by identity: a new error with the same message does not match.
TEST(Errorf, WrapsWithW) {
  Error sentinel = Error::Sentinel("not found");
  Error wrapped = Errorf("failed to open file, err: %w", sentinel);
  EXPECT_EQ(wrapped.message(), "failed to open file, err: not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(Errorf("failed, err: %v", sentinel).Is(sentinel));
  EXPECT_FALSE(Error("not found").Is(sentinel));
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // From one second up, the text begins at the largest unit that is not zero and keeps each
  // smaller one, hence "1h0m0s". Below one second a single unit is used: 1100ns gives "1.1µs".
  // INT64_MIN is the edge case, because its magnitude is one more than int64 can hold and it
  // cannot simply be negated.
  const Case cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},         {1100ns, "1.1µs"},
      {2200us, "2.2ms"},     {3300ms, "3.3s"},     {-5s, "-5s"},
      {1h, "1h0m0s"},        {90s, "1m30s"},       {2h + 45min, "2h45m0s"},
      {60s, "1m0s"},         {3h, "3h0m0s"},       {1500ms, "1.5s"},
      {100ms, "100ms"},      {2500ns, "2.5µs"},    {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesGoGrammar) {
  struct Case {
    std::string_view text;
    std::optional<Duration> want;
    // The start of the expected message; empty on rows that parse.
    std::string_view error;
  };
  // Digits are needed on at least one side of the point, so ".5s" and "1.s" read but ".s" fails. A
  // bare "0" is accepted without a unit and "5" is not. The two microsecond rows use different
  // code points, the micro sign and the Greek letter mu. The int64 limit is uneven:
  // 9223372036854775808ns is refused, but the same count with a minus sign is INT64_MIN and reads.
  const Case cases[] = {
      {"300ms", 300ms, ""},
      {"-1.5h", -90min, ""},
      {"2h45m", 2h + 45min, ""},
      {"1h0m0s", 1h, ""},
      {"0s", 0s, ""},
      {"0", 0s, ""},
      {"1.5µs", 1500ns, ""},
      {"1.5μs", 1500ns, ""},
      {"5us", 5us, ""},
      {"+5s", 5s, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"abc", std::nullopt, "time: invalid duration \"abc\""},
      {"5", std::nullopt, "time: missing unit in duration \"5\""},
      {"5x", std::nullopt, "time: unknown unit \"x\" in duration \"5x\""},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"-", std::nullopt, "time: invalid duration \"-\""},
      {".s", std::nullopt, "time: invalid duration \".s\""},
      {"9223372036854775808ns", std::nullopt, "time: invalid duration"},
      {"-9223372036854775808ns", Duration(INT64_MIN), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Compares just as many characters as the row gives, so the overflow row can leave out the
      // quoted input that follows.
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

}  // namespace
}  // namespace fq
