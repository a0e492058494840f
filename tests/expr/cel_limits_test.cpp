// Hostile expressions: deep nesting and huge texts are compile errors, never a crash; random
// input never crashes or hangs the parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "fq/expr/cel/env.h"
#include "fq/expr/cel/parser.h"

namespace fq::expr::cel {
namespace {

using ::testing::HasSubstr;

// Drives the CEL environment from source text to result and checks that bad input comes back as an
// error value. Tests build a standard environment, declare any variables before compiling, turn
// the AST into a program and evaluate it against an activation. Oversized shapes come first, then
// a nested text that must still work, then the exact wording of one error, and last a seeded
// random loop. Repeat builds the long texts.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CelLimits, DeepOrLongExpressionsAreCompileErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const int kDeep = 5'000;
  // Chains without brackets, such as 1 + 1 + 1 or x.f.f, must hit the nesting error too, so depth
  // is not just a count of open brackets. The last case is one flat literal of
  // kMaxExpressionLength characters plus two quotes, two over the limit, so length alone rejects
  // it.
  const Case cases[] = {
      {"parentheses", Repeat("(", kDeep) + "1" + Repeat(")", kDeep), "nesting exceeds"},
      {"lists", Repeat("[", kDeep) + Repeat("]", kDeep), "nesting exceeds"},
      {"maps", Repeat("{1:", kDeep) + "1" + Repeat("}", kDeep), "nesting exceeds"},
      {"negations", Repeat("!", kDeep) + "true", "nesting exceeds"},
      {"minus signs", Repeat("-", kDeep) + "1", "nesting exceeds"},
      {"addition chain", "1" + Repeat(" + 1", 10'000), "nesting exceeds"},
      {"and chain", "true" + Repeat(" && true", 5'000), "nesting exceeds"},
      {"selection chain", "x" + Repeat(".f", 20'000), "nesting exceeds"},
      {"index chain", "x" + Repeat("[0]", 20'000), "nesting exceeds"},
      {"calls", Repeat("size(", kDeep) + "x" + Repeat(")", kDeep), "nesting exceeds"},
      {"conditionals", Repeat("true ? 1 : ", kDeep) + "2", "nesting exceeds"},
      {"macros", Repeat("[1].map(y, ", 2'000) + "y" + Repeat(")", 2'000), "nesting exceeds"},
      {"too long", "'" + std::string(kMaxExpressionLength, 'a') + "'", "exceeds the limit"},
  };
  auto env = Env::NewStandard();
  // Declared so that the cases reading x cannot fail as an undeclared reference instead of on
  // depth.
  ASSERT_TRUE(env->AddVariable("x", Type::Dyn()));
  for (const auto& c : cases) {
    // The name labels a failure, as the texts themselves run to thousands of characters.
    SCOPED_TRACE(c.name);
    auto ast = env->Compile(c.text);
    ASSERT_FALSE(ast);
    EXPECT_THAT(ast.error().message(), HasSubstr(c.error));
  }
}

TEST(CelLimits, NestingWithinTheLimitWorks) {
  auto env = Env::NewStandard();
  // With 2 in place of 100 this gives ((1 + 1) + 1), which is 3; 100 levels add 100 to the
  // innermost 1, hence 101 below.
  std::string text = Repeat("(", 100) + "1" + Repeat(" + 1)", 100);
  auto ast = env->Compile(text);
  ASSERT_TRUE(ast) << ast.error().message();
  auto program = env->NewProgram(*ast);
  ASSERT_TRUE(program);
  MapActivation act;
  Val v = (*program)->Eval(act);
  ASSERT_EQ(v.kind(), Kind::kInt);
  EXPECT_EQ(v.AsInt(), 101);
}

TEST(CelLimits, IssuesNameLineAndColumn) {
  auto env = Env::NewStandard();
  // Two spaces precede the name on the second line, so it sits at 2:3 counting from one. The
  // message pads the caret with one dot per skipped column.
  auto ast = env->Compile("1 +\n  nope");
  ASSERT_FALSE(ast);
  EXPECT_EQ(ast.error().message(),
            "ERROR: <input>:2:3: undeclared reference to 'nope' (in container '')\n"
            " |   nope\n"
            " | ..^");
}

// Random texts built from CEL's own tokens and from raw bytes: parsing and checking must end
// without crashing, and whatever compiles must evaluate without crashing.
TEST(CelFuzz, RandomInputNeverCrashes) {
  // Some entries are broken on purpose: a lone quote, a lone backslash, 0x without digits, and an
  // integer one above the int64 maximum. The comment token carries its own newline, so tokens
  // after it still count. Only x is declared below, so y resolves only where a macro binds it.
  static constexpr std::string_view kTokens[] = {"(",        ")",
                                                 "[",        "]",
                                                 "{",        "}",
                                                 ".",        ",",
                                                 ":",        "?",
                                                 "!",        "-",
                                                 "+",        "*",
                                                 "/",        "%",
                                                 "<",        "<=",
                                                 ">",        ">=",
                                                 "==",       "!=",
                                                 "&&",       "||",
                                                 "in",       "x",
                                                 "y",        "size",
                                                 "has",      "all",
                                                 "exists",   "map",
                                                 "filter",   "exists_one",
                                                 "1",        "0",
                                                 "-1",       "1u",
                                                 "2.5",      "'a'",
                                                 "\"b\"",    "b'c'",
                                                 "r'\\d'",   "'''t'''",
                                                 "true",     "false",
                                                 "null",     "int",
                                                 "string",   "timestamp",
                                                 "duration", "matches",
                                                 "'\\x41'",  "'\\u00e9'",
                                                 "//c\n",    " ",
                                                 "if",       "9223372036854775808",
                                                 "0x",       "'",
                                                 "\\"};
  auto env = Env::NewStandard();
  ASSERT_TRUE(env->AddVariable("x", Type::Dyn()));
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced. The standard
  // does not fix how distributions map the engine's numbers, so another standard library may
  // produce different texts.
  std::mt19937 rng(12345);
  MapActivation act;
  act.Set("x", Val::List({Val::Int(1), Val::StringRef("s")}));
  int compiled = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string text;
    int n = std::uniform_int_distribution<int>(1, 40)(rng);
    // One text in five, 4,000 of the 20,000, is made of raw bytes, including NUL and invalid
    // UTF-8.
    bool raw = i % 5 == 0;
    for (int j = 0; j < n; ++j) {
      if (raw) {
        text += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      } else {
        text += kTokens[std::uniform_int_distribution<size_t>(0, std::size(kTokens) - 1)(rng)];
        // Without a space neighbours can fuse, as 1 and 0 into 10 or in and x into inx, which
        // reaches further lexer paths.
        if (rng() % 3 == 0) text += ' ';
      }
    }
    auto ast = env->Compile(text);
    // Rejection is a normal outcome here; only a crash or a hang would break the loop.
    if (!ast) continue;
    auto program = env->NewProgram(*ast);
    if (!program) continue;
    ++compiled;
    (void)(*program)->Eval(act);
  }
  // Guards against an empty pass: if hardly any text compiled, the evaluation step would go almost
  // untested.
  EXPECT_GT(compiled, 100);
}

}  // namespace
}  // namespace fq::expr::cel
