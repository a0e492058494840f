/*
 * Checks how delimited text is split into a map, and which pieces are skipped with a warning.
 */
#include "fq/runtime/key_value_pairs.h"

#include <gtest/gtest.h>

#include "fq/runtime/logger.h"

namespace fq::runtime {
namespace {

TEST(ExtractKeyValuePairs, SplitsPairsAndWarnsAboutBrokenOnes) {
  std::vector<std::string> warnings;
  DefaultInstance().SetRecordSelfLogFunc([&](std::string_view text, Level level) {
    if (level == Level::kWarn) warnings.emplace_back(text);
  });
  // Splitting at spaces yields "a=1", "b", "=" and "2". The lone "=" is a valid pair with empty
  // key and value; "b" and "2" have no separator.
  EXPECT_EQ(ExtractKeyValuePairs("a=1 b = 2", "=", " "), (TextMap{{"a", "1"}, {"", ""}}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Invalid key/val pair found \"b\", so will skip this pair.",
                          "Invalid key/val pair found \"2\", so will skip this pair."}));
  // The hook refers to the local vector, so it must be removed from the shared logger before the
  // test returns.
  DefaultInstance().SetRecordSelfLogFunc(NoOpRecordSelfLog);

  EXPECT_EQ(ExtractKeyValuePairs("team: core | env:prod", ":", "|"),
            (TextMap{{"env", "prod"}, {"team", "core"}}));
  // On a duplicate key the later value wins.
  EXPECT_EQ(ExtractKeyValuePairs("k=1 k=2", "=", " "), (TextMap{{"k", "2"}}));
  EXPECT_TRUE(ExtractKeyValuePairs("", "=", " ").empty());
}

}  // namespace
}  // namespace fq::runtime
