// A parsed configuration reads back only as the type that made it, and the signature helpers
// read a constructor's types off functions and lambdas alike.
#include "fq/base/parsed_config.h"

#include <gtest/gtest.h>

#include <string>

namespace fq {
namespace {

struct MaskSettings {
  std::string pattern;
};
struct OtherSettings {
  std::string pattern;
};

TEST(ParsedConfig, ReadsBackOnlyAsItsOwnType) {
  const ParsedConfig parsed = ParsedConfig::Of(MaskSettings{"x"});
  ASSERT_NE(parsed.Find<MaskSettings>(), nullptr);
  EXPECT_EQ(parsed.Find<MaskSettings>()->pattern, "x");
  EXPECT_EQ(parsed.Find<OtherSettings>(), nullptr) << "a record of the same shape is not its own";
  EXPECT_EQ(ParsedConfig().Find<MaskSettings>(), nullptr);
}

int Parse(const std::string&) { return 0; }

TEST(ParsedConfig, SignaturesOfFunctionsAndLambdas) {
  static_assert(std::is_same_v<ReturnOf<decltype(Parse)>, int>);
  static_assert(std::is_same_v<ArgOf<decltype(&Parse), 0>, std::string>);
  auto lambda = [](const MaskSettings&, OtherSettings) -> double { return 0; };
  static_assert(std::is_same_v<ReturnOf<decltype(lambda)>, double>);
  static_assert(std::is_same_v<ArgOf<decltype(lambda), 0>, MaskSettings>);
  static_assert(std::is_same_v<ArgOf<decltype(lambda), 1>, OtherSettings>);
}

}  // namespace
}  // namespace fq
