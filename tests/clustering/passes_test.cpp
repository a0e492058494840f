/*
 * Holds the text passes of the preprocessing to worked examples, then checks their in-place and
 * fused forms on random text. There the copying forms, run one after another, are the reference.
 * The generators have fixed seeds, so a failing round comes back on the next run.
 */
#include "fq/clustering/passes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fq/clustering/preprocess.h"

namespace fq::clustering {
namespace {

struct PassCase {
  std::string in;
  std::string want;
};

// Backslashes are not paired off first, so two of them before an n leave one backslash and a
// space. An escape cut short by the end of the text stays as it is.
TEST(DockerJSONLogChars, ReplacesNewlineAndTabEscapesOnly) {
  const PassCase cases[] = {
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

// Runs are not merged here: a,,b keeps two spaces for the multi-space pass.
TEST(SpecialChars, EachSpecialByteBecomesOneSpace) {
  const PassCase cases[] = {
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

// Spaces and bars between two stars go, but a tab or a word keeps the stars apart. What follows
// the last star stays.
TEST(Stars, RunsOfStarsCollapse) {
  const PassCase cases[] = {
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

namespace fq::clustering {
namespace {

TEST(Passes, InPlaceFormsAgreeWithTheCopyingOnes) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab*| \t\n\v\f\r\"'(),-.:;<>[]{}=x\xc2\x85";
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(::testing::PrintToString(text));
    // The special bytes go first: in the other order a,,b would keep the two spaces its commas
    // turn into.
    std::string fused = text;
    SpecialCharsAndMultiSpaceInPlace(fused);
    EXPECT_EQ(fused, preprocessV2RagelMultiSpace(preprocessV2RagelSpecialChars(text)));
    std::string stars = text;
    StarsInPlace(stars);
    EXPECT_EQ(stars, preprocessV2RagelStars(text));
    std::string spaces = text;
    MultiSpaceInPlace(spaces);
    EXPECT_EQ(spaces, preprocessV2RagelMultiSpace(text));
    std::string all = text;
    SpecialCharsMultiSpaceAndStarsInPlace(all);
    EXPECT_EQ(all, preprocessV2RagelStars(
                       preprocessV2RagelMultiSpace(preprocessV2RagelSpecialChars(text))));
  }
  // Longer texts, whose runs and stretches cross the 16- and 64-byte steps of the byte masks.
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 300);
    for (int k = 0; k < len; ++k) {
      // Two draws in three are plain letters, which leaves long stretches with nothing to replace.
      text += rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>('a' + rng() % 3);
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string all = text;
    SpecialCharsMultiSpaceAndStarsInPlace(all);
    ASSERT_EQ(all, preprocessV2RagelStars(
                       preprocessV2RagelMultiSpace(preprocessV2RagelSpecialChars(text))));
  }
}

}  // namespace
}  // namespace fq::clustering
