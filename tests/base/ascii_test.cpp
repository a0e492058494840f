#include "fq/base/ascii.h"

#include <gtest/gtest.h>

namespace fq::ascii {
namespace {

// The white-space sets differ in \v and \f, and none of them takes a byte above 0x7f (a
// locale-aware isspace would take 0x85 and 0xa0 in Latin-1).
TEST(Ascii, WhiteSpaceSetsFollowTheirGrammar) {
  struct Case {
    char c;
    bool space, json, regex;
  };
  const Case cases[] = {
      {' ', true, true, true},       {'\t', true, true, true},      {'\n', true, true, true},
      {'\r', true, true, true},      {'\v', true, false, false},    {'\f', true, false, true},
      {'\x85', false, false, false}, {'\xa0', false, false, false}, {'a', false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(IsSpace(c.c), c.space);
    EXPECT_EQ(IsJsonSpace(c.c), c.json);
    EXPECT_EQ(IsTemplateSpace(c.c), c.json);
    EXPECT_EQ(IsRegexSpace(c.c), c.regex);
  }
}

TEST(Ascii, ClassesAndCaseLeaveOtherBytesAlone) {
  EXPECT_TRUE(IsWord('_') && IsWord('9') && !IsWord('-'));
  EXPECT_TRUE(IsIdentStart('_') && !IsIdentStart('9'));
  EXPECT_TRUE(IsHexDigit('F') && !IsHexDigit('g'));
  EXPECT_TRUE(IsUrlUnreserved('~') && !IsUrlUnreserved('/'));
  EXPECT_FALSE(IsAlpha('\xc4'));
  EXPECT_EQ(ToLower("MiB-\xc4\xb0"), "mib-\xc4\xb0");
  EXPECT_EQ(ToUpper("get"), "GET");
  EXPECT_TRUE(EqualFold("Local", "lOCAL"));
  EXPECT_FALSE(EqualFold("local", "locale"));
  EXPECT_EQ(TrimSpace("\v\t 16 MiB \r\n"), "16 MiB");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

}  // namespace
}  // namespace fq::ascii
