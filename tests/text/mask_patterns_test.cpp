// The predefined mask patterns and the named-groups test of pattern texts.
#include "fq/text/mask_patterns.h"

#include <gtest/gtest.h>

#include "fq/text/patterns/named_groups.h"
#include "fq/base/regex.h"

namespace fq::text {
namespace {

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

// The hand-written searches of the predefined patterns find, from every position of texts
// made of digits, dashes, parentheses and blanks, what their expressions find.
TEST(PredefinedMaskPatterns, FindersFindWhatTheExpressionsFind) {
  uint64_t seed = 11;
  auto next = [&seed] {
    return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33;
  };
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
                                "5555555555554444"};
  for (const auto& [name, entry] : PredefinedMaskPatterns()) {
    SCOPED_TRACE(name);
    const MatchFinder find = FinderFor(*entry.Pattern);
    ASSERT_NE(find, nullptr);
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
        const auto got = find(text, pos);
        ASSERT_EQ(got.has_value(), want.has_value()) << pos;
        if (!got) continue;
        EXPECT_EQ(got->data(), want->data()) << pos;
        EXPECT_EQ(got->size(), want->size()) << pos;
      }
    }
  }
  // Other expressions, also with the same meaning, keep the regular-expression engine.
  EXPECT_EQ(FinderFor(*Regex::MustCompile("[0-9]{3}-[0-9]{4}")), nullptr);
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
