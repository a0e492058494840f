// The threshold validation's two environments: `item` as a map of Any values for the filter,
// `value` of type Any for the condition, and none of the agent's own functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/expr/cel/env.h"

namespace fq::expr::cel {
namespace {

using ::testing::HasSubstr;

TEST(ValidationEnvs, FilterAndConditionEnvironments) {
  auto a = Env::NewStandard();
  ASSERT_TRUE(a->AddVariable("item", Type::Map(Type::String(), Type::Any())));
  auto b = Env::NewStandard();
  ASSERT_TRUE(b->AddVariable("value", Type::Any()));

  EXPECT_TRUE(a->Compile("true"));
  EXPECT_TRUE(a->Compile("item.level == 'error' && size(item.msg) > 2"));
  auto f = a->Compile("regex_match(item.msg, 'x')");
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().message(), HasSubstr("undeclared reference to 'regex_match'"));
  EXPECT_FALSE(a->Compile("value > 1.0"));

  struct Case {
    std::string_view condition;
    std::string_view outcome;  // "bool", "not bool", "eval error", "compile error"
  };
  const Case cases[] = {
      {"value > 10.0", "bool"},
      {"value > 90", "bool"},
      {"value >= 0u", "bool"},
      {"value", "not bool"},
      {"value * 2.0", "not bool"},
      {"value * 2 > 1", "eval error"},
      {"x > 10.0", "compile error"},
      {"value > 'a'", "eval error"},
      {"value.startsWith('a')", "eval error"},
      {"item.x > 1.0", "compile error"},
  };
  MapActivation act;
  act.Set("value", Val::Double(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    auto ast = b->Compile(c.condition);
    if (c.outcome == "compile error") {
      EXPECT_FALSE(ast);
      continue;
    }
    ASSERT_TRUE(ast) << ast.error().message();
    auto p = b->NewProgram(*ast);
    ASSERT_TRUE(p);
    Val v = (*p)->Eval(act);
    if (c.outcome == "eval error") {
      EXPECT_TRUE(v.IsError());
    } else if (c.outcome == "bool") {
      EXPECT_EQ(v.kind(), Kind::kBool);
    } else {
      EXPECT_FALSE(v.IsError());
      EXPECT_NE(v.kind(), Kind::kBool);
    }
  }
}

}  // namespace
}  // namespace fq::expr::cel
