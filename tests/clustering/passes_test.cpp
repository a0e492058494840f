#include "fq/clustering/passes.h"

#include <gtest/gtest.h>

#include <string>

namespace fq::clustering {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(DockerJSONLogChars, ReplacesNewlineAndTabEscapesOnly) {
  const Case cases[] = {
      {"", ""},
      {"\\n", " "},
      {"\\u0009", "\t"},
      {"\\u000A", "\\u000A"},
      {"\\\\n", "\\ "},
      {"a\\nb\\u0009c", "a b\tc"},
      {"ends\\", "ends\\"},
      {"ends\\u00", "ends\\u00"},
      {"\\t \\\" \\u0041", "\\t \\\" \\u0041"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replaceDockerJSONLogCharsV2(c.in), c.want);
  }
}

TEST(SpecialChars, EachSpecialByteBecomesOneSpace) {
  const Case cases[] = {
      {"", ""},
      {"key=value", "key=value"},
      {"a,b", "a b"},
      {"a,,b", "a  b"},
      {"\"'(),-.:;<>[]{}|", std::string(16, ' ')},
      {"/\\*_@#!?&%$+~^`\t09", "/\\*_@#!?&%$+~^`\t09"},
      {"caf\xC3\xA9.", "caf\xC3\xA9 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(preprocessV2RagelSpecialChars(c.in), c.want);
  }
}

TEST(Stars, RunsOfStarsCollapse) {
  const Case cases[] = {
      {"", ""},         {"*", "*"},         {"**", "*"},
      {"* | *", "*"},   {"* x *", "* x *"}, {"* *  ", "*  "},
      {"*\t*", "*\t*"}, {"*  |", "*  |"},   {"a *** b * | * c", "a * b * c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(preprocessV2RagelStars(c.in), c.want);
  }
}

}  // namespace
}  // namespace fq::clustering
