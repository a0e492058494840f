// The predefined mask patterns and the named-groups test of pattern texts.
#include "fq/text/mask_patterns.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fq/text/patterns/named_groups.h"
#include "fq/base/regex.h"
#include "support/repeatable_random.h"

namespace fq::text {
namespace {

// The first match a scan finds at or after `pos`.
std::optional<std::string_view> FirstMatch(MatchScanner scan, std::string_view text, size_t pos) {
  MatchSpan m;
  if (scan(text, pos, &m, 1) == 0) return std::nullopt;
  return text.substr(m.begin, m.end - m.begin);
}

TEST(PredefinedMaskPatterns, CardsAndPhones) {
  const auto& table = PredefinedMaskPatterns();
  ASSERT_EQ(table.size(), 2u);
  const auto& card = table.at("credit_card");
  const auto& phone = table.at("us_phone_dash");
  EXPECT_EQ(card.Name, "credit_card");
  EXPECT_EQ(card.Pattern->Find("pay 4111111111111111 now"), "4111111111111111");
  EXPECT_EQ(card.Pattern->Find("amex 378282246310005"), "378282246310005");
  EXPECT_FALSE(card.Pattern->Match("id 12345"));
  EXPECT_TRUE(card.Validate("4111111111111111"));
  EXPECT_FALSE(card.Validate("4111111111111112"));
  EXPECT_TRUE(card.Validate("4111 1111 1111 1111"));
  EXPECT_FALSE(card.Validate("4111-1111"));
  EXPECT_EQ(phone.Pattern->Find("call (555) 123-4567"), "(555) 123-4567");
  EXPECT_EQ(phone.Pattern->Find("or 555-123-4567."), "555-123-4567");
  EXPECT_FALSE(phone.Validate);
}

// The hand-written scans of the predefined patterns find, from every position of texts
// made of digits, dashes, parentheses and blanks, what their expressions find.
TEST(PredefinedMaskPatterns, FindersFindWhatTheExpressionsFind) {
  fq::test::RepeatableRandom next(11);
  const std::string pieces[] = {"0",
                                "1",
                                "2",
                                "3",
                                "4",
                                "5",
                                "6",
                                "8",
                                "9",
                                "-",
                                "(",
                                ")",
                                " ",
                                "x",
                                "4111111111111111",
                                "378282246310005",
                                "30569309025904",
                                "2221000000000009",
                                "2720000000000000",
                                "6011111111111117",
                                "3530111333300000",
                                "213100000000000",
                                "180000000000000",
                                "555-123-4567",
                                "(555) 123-4567",
                                "5555555555554444",
                                // near misses of each fixed byte of a phone number, and bytes
                                // one bit away from a digit or a dash
                                "555,123-4567",
                                "555-123/4567",
                                "(555)-123-4567",
                                "[555) 123-4567",
                                "(555] 123-4567",
                                "(555)\t123-4567",
                                "55:-123-4567",
                                "\xad",
                                "\xb5",
                                "/",
                                ":"};
  for (const auto& [name, entry] : PredefinedMaskPatterns()) {
    SCOPED_TRACE(name);
    const MatchScanner scan = ScannerFor(*entry.Pattern);
    ASSERT_NE(scan, nullptr);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      const size_t parts = next() % 12;
      for (size_t i = 0; i < parts; ++i) {
        std::string piece = pieces[next() % std::size(pieces)];
        if (piece.size() > 1 && next() % 3 == 0) piece.resize(next() % piece.size());
        text += piece;
      }
      SCOPED_TRACE(text);
      for (size_t pos = 0; pos <= text.size(); ++pos) {
        const auto want = entry.Pattern->FindAt(text, pos);
        const auto got = FirstMatch(scan, text, pos);
        ASSERT_EQ(got.has_value(), want.has_value()) << pos;
        if (!got) continue;
        EXPECT_EQ(got->data(), want->data()) << pos;
        EXPECT_EQ(got->size(), want->size()) << pos;
      }
    }
  }
  // Other expressions, also with the same meaning, keep the regular-expression engine.
  EXPECT_EQ(ScannerFor(*Regex::MustCompile("[0-9]{3}-[0-9]{4}")), nullptr);
}

// The card check as it reads in full: blanks dropped, the rest read as one signed 64-bit number,
// the Luhn sum over its decimal digits.
bool ValidCreditCardInFull(std::string_view matched) {
  std::string digits;
  for (char c : matched) {
    if (c != ' ') digits.push_back(c);
  }
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
  if (number < 0) number = -number;
  int64_t check = number % 10;
  number /= 10;
  int64_t sum = 0;
  for (int i = 0; number > 0; ++i, number /= 10) {
    int64_t d = number % 10;
    if (i % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return (sum + check) % 10 == 0;
}

// The card check gives what the full reading gives: card numbers, random digit runs of every
// length around the 64-bit limit, and texts with blanks, signs and other bytes.
TEST(PredefinedMaskPatterns, CardCheckAsTheFullReading) {
  const std::string_view fixed[] = {"",
                                    "0",
                                    "00000000000000",
                                    "4111111111111111",
                                    "4111111111111112",
                                    "378282246310005",
                                    "4111 1111 1111 1111",
                                    " ",
                                    "-4111111111111111",
                                    "+4111111111111111",
                                    "4111-1111",
                                    "999999999999999999",
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "-9223372036854775807",
                                    "0009223372036854775807",
                                    "18446744073709551616"};
  for (std::string_view text : fixed) {
    EXPECT_EQ(ValidCreditCard(text), ValidCreditCardInFull(text)) << text;
  }
  fq::test::RepeatableRandom next(5);
  constexpr std::string_view kOther = " -+x/:\xb0\xb9\x80";  // the digits' neighbours too
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t len = next() % 24;
    const bool mixed = next() % 4 == 0;
    for (size_t i = 0; i < len; ++i) {
      text.push_back(mixed && next() % 6 == 0 ? kOther[next() % kOther.size()]
                                              : static_cast<char>('0' + next() % 10));
    }
    ASSERT_EQ(ValidCreditCard(text), ValidCreditCardInFull(text)) << text;
  }
}

// The card and phone searches over long lines, with a number at every offset (the searches
// read sixteen bytes at a time) and digit runs that end right at the end of the line.
TEST(PredefinedMaskPatterns, FindersOnLongLinesAtEveryOffset) {
  const std::string numbers[] = {"4111111111111111", "378282246310005", "555-123-4567",
                                 "(555) 123-4567",   "41111111111",     "12345678901234567890"};
  const std::string fillers[] = {std::string(40, 'a'), std::string(40, '7'),
                                 "user 12 paid 3 for order 98231, id 4-5 at 2024-01-01T00:00:00Z",
                                 // the bytes next to the digits and wide ones, around digit runs
                                 "/0:9/\xc3\xa9" " 12\x80\xff" "345-67:/8901234\xb0" "90/"};
  for (const auto& [name, entry] : PredefinedMaskPatterns()) {
    SCOPED_TRACE(name);
    const MatchScanner scan = ScannerFor(*entry.Pattern);
    ASSERT_NE(scan, nullptr);
    for (const auto& filler : fillers) {
      for (const auto& number : numbers) {
        for (size_t at = 0; at <= filler.size(); ++at) {
          const std::string line = filler.substr(0, at) + number + filler.substr(at);
          const std::string tail = filler.substr(0, at) + number;
          for (const std::string* text : {&line, &tail}) {
            SCOPED_TRACE(*text);
            for (size_t pos : {size_t{0}, at / 2, at}) {
              const auto want = entry.Pattern->FindAt(*text, pos);
              const auto got = FirstMatch(scan, *text, pos);
              ASSERT_EQ(got.has_value(), want.has_value()) << pos;
              if (!got) continue;
              EXPECT_EQ(got->data(), want->data()) << pos;
              EXPECT_EQ(got->size(), want->size()) << pos;
            }
          }
        }
      }
    }
  }
}

// Every match of `re` from `pos` on, as repeated searches resumed at each match's end find them.
std::vector<std::pair<size_t, size_t>> MatchesByRegex(const Regex& re, std::string_view text,
                                                      size_t pos) {
  std::vector<std::pair<size_t, size_t>> out;
  while (pos <= text.size()) {
    const auto m = re.FindAt(text, pos);
    if (!m || m->empty()) break;
    const auto begin = static_cast<size_t>(m->data() - text.data());
    out.emplace_back(begin, begin + m->size());
    pos = begin + m->size();
  }
  return out;
}

// Every match a scan finds from `pos` on, asked for `room` at a time.
std::vector<std::pair<size_t, size_t>> MatchesByScan(MatchScanner scan, std::string_view text,
                                                     size_t pos, size_t room) {
  std::vector<std::pair<size_t, size_t>> out;
  std::vector<MatchSpan> found(room);
  for (;;) {
    const size_t count = scan(text, pos, found.data(), room);
    for (size_t k = 0; k < count; ++k) out.emplace_back(found[k].begin, found[k].end);
    if (count < room) return out;
    pos = found[count - 1].end;
  }
}

// The scans read a line 64 bytes at a time, sixteen at once, and look up to fourteen bytes past a
// block for a number that starts in it. Numbers, near misses and runs of 12 to 20 digits are put
// to start and to end at every offset around the 16-, 32-, 64- and 128-byte marks, in filler
// dense with digits, dashes, brackets and blanks, and the line sometimes cut right after them:
// every match, in order, is the expression's, also when taken a few at a time and from a later
// position.
TEST(PredefinedMaskPatterns, ScansFindEveryMatchAcrossBlockEdges) {
  fq::test::RepeatableRandom next(29);
  std::vector<std::string> pieces = {
      "555-123-4567",     "(555) 123-4567", "4111111111111111", "378282246310005", "30569309025904",
      "2221000000000009", "555-123-456",    "(555) 123-456",    "(555)-123-4567",  "55-123-4567",
      "555-1234567",      "(555 123-4567",  "555-123-4567-890", "((555) 123-4567"};
  for (size_t len = 12; len <= 20; ++len) {
    for (char first : {'4', '5', '3', '6', '1', '2', '9'}) {
      std::string run(1, first);
      while (run.size() < len) run.push_back(static_cast<char>('0' + next() % 10));
      pieces.push_back(run);
    }
  }
  constexpr std::string_view kFiller = "0123456789--() x";
  auto filler = [&](size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out.push_back(kFiller[next() % kFiller.size()]);
    return out;
  };
  for (const auto& [name, entry] : PredefinedMaskPatterns()) {
    SCOPED_TRACE(name);
    const MatchScanner scan = ScannerFor(*entry.Pattern);
    ASSERT_NE(scan, nullptr);
    for (size_t mark : {16, 32, 64, 128}) {
      for (size_t at = mark - 20; at <= mark + 20; ++at) {
        for (const auto& piece : pieces) {
          for (bool ends_there : {false, true}) {
            if (ends_there && at < piece.size()) continue;
            const size_t begin = ends_there ? at - piece.size() : at;
            std::string line = filler(begin) + piece;
            if (next() % 3 != 0) line += filler(next() % 70);
            SCOPED_TRACE(line);
            const auto want = MatchesByRegex(*entry.Pattern, line, 0);
            ASSERT_EQ(MatchesByScan(scan, line, 0, 8), want);
            ASSERT_EQ(MatchesByScan(scan, line, 0, 1), want);
            const size_t pos = next() % (line.size() + 1);
            ASSERT_EQ(MatchesByScan(scan, line, pos, 2), MatchesByRegex(*entry.Pattern, line, pos))
                << pos;
          }
        }
      }
    }
  }
}

TEST(ContainsOnlyNamedGroups, TextualTest) {
  struct Case {
    std::string_view pattern;
    bool want;
  };
  const Case cases[] = {
      {R"((?P<user>\w+):(?P<id>\d+))", true},
      {R"((?P<user>\w+)-(\d+))", false},
      {R"(\d+)", false},
      {R"((?P<a>x)(?:y))", true},
      {R"((?P<a>x)\(y\))", false},
      {"(?P<a>x)()", true},
      {"(?P<a>x)())", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(patterns::ContainsOnlyNamedGroups(c.pattern), c.want);
  }
}

}  // namespace
}  // namespace fq::text
