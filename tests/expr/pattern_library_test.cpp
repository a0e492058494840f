#include "fq/expr/pattern_library.h"

#include <gtest/gtest.h>

#include <string>

#include "fq/expr/program.h"

namespace fq::expr {
namespace {

// The NUL-run key is not a valid expression: it works only through the built-in table.
TEST(PatternLibraryFactory, RegexMatchUsesBuiltinMatchers) {
  const std::string nul_key("(?:\0|\\u0000){10}", 16);
  EXPECT_FALSE(NewRegexPatternMatcher(nul_key));
  const PatternFactory library = PatternLibraryFactory();
  auto nul = library(nul_key);
  ASSERT_TRUE(nul) << nul.error().message();
  EXPECT_TRUE((*nul)->Match(std::string(10, '\0')));
  EXPECT_FALSE((*nul)->Match(std::string(9, '\0')));

  // Programs use the library by default: the built-in "fail" word search also takes "failed",
  // which the expression "(?i)failure" would not.
  auto p = NewProgram("t", "regex_match(item.msg, '(?i)failure')");
  ASSERT_TRUE(p) << p.error().message();
  auto v = (*p)->Eval(
      fq::ValueMap{{"item", fq::Value(fq::ValueMap{{"msg", fq::Value("Failed to connect")}})}});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(ToText(*v), "true");
  EXPECT_FALSE(library("("));
  auto plain = NewProgram("t", "regex_match(item.msg, '(?i)failure')",
                          {WithPatternFactory(NewRegexPatternMatcher)});
  ASSERT_TRUE(plain) << plain.error().message();
  auto w = (*plain)->Eval(
      fq::ValueMap{{"item", fq::Value(fq::ValueMap{{"msg", fq::Value("Failed to connect")}})}});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(ToText(*w), "false");
}

}  // namespace
}  // namespace fq::expr
