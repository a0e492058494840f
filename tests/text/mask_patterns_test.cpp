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
