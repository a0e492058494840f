// Random and hostile template texts, and execution from many threads.
#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <thread>

#include "fq/expr/template/library.h"
#include "fq/expr/template/template.h"

namespace fq::expr::tmpl {
namespace {

// Builds a new value on each call. The expected output of the threading test is tied to these
// entries, so a change here has to be carried over there.
Value Data() {
  return ValueMap{
      {"a", ValueMap{{"b", Value("x")}, {"l", ValueList{Value::Int(1), Value("two")}}}},
      {"n", Value::Int(3)},
      {"s", Value("text")},
      {"t", TextMap{{"k", "v"}}},
  };
}

// Texts built from the language's own pieces reach far more parser states than random bytes.
TEST(TemplateFuzz, RandomTextsNeverCrashOrHang) {
  // The list holds unbalanced delimiters, a bare "0x" and single quote characters on purpose, so
  // that broken as well as well-formed actions come up.
  static constexpr std::string_view kPieces[] = {
      "{{",    "}}",     "{{- ",  " -}}",    "{{/*",      "*/",     "if ",       "else ",
      "end",   "range ", "with ", "define ", "template ", "block ", "break",     "continue",
      ".a",    ".b",     ".l",    "$x",      "$",         ":=",     "=",         "|",
      "(",     ")",      "\"s\"", "`r`",     "'c'",       "1",      "-2.5",      "0x",
      "nil",   "true",   " ",     ",",       "index ",    "len ",   "printf ",   "eq ",
      "and ",  "or ",    "not ",  "slice ",  "js ",       "html ",  "toString ", "default ",
      "\n",    "text",   "\\",    "\"",      "}",         "{",      "[[",        "]]",
      "call ", "print "};
  // The fixed seed and the standard's exact definition of mt19937 make each run produce the same
  // sequence of numbers, so a failing text can be reproduced.
  std::mt19937 rng(20261216);
  FuncMap funcs = LibraryFuncs();
  Value data = Data();
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Gives 0 to 39 pieces; zero leaves the text empty, which is also a case worth parsing.
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += kPieces[rng() % std::size(kPieces)];
    // About one text in eight gets a single byte overwritten with an arbitrary value, which may be
    // NUL or not valid UTF-8. The empty check also prevents a modulo by zero.
    if (rng() % 8 == 0 && !text.empty()) text[rng() % text.size()] = static_cast<char>(rng());
    Options options;
    // The options are moved into Parse below, so the function map is copied in again on each
    // round.
    options.funcs = funcs;
    options.missing_key = static_cast<MissingKey>(rng() % 3);
    auto t = Template::Parse(text, std::move(options));
    if (!t) {
      EXPECT_TRUE(t.error().message().starts_with("template: ")) << text;
      continue;
    }
    ++parsed;
    auto out = t->Execute(data);
    if (!out) {
      EXPECT_TRUE(out.error().message().starts_with("template: ")) << text;
    }
  }
  EXPECT_GT(parsed, 100);  // the generator reaches execution, not only parse errors
}

TEST(TemplateFuzz, NestingIsBounded) {
  struct Case {
    std::string text;
    std::string error;
  };
  // None of these blocks is closed, so the depth limit has to be reported before the parser gets
  // to complain about a missing end.
  std::string ifs;
  for (int i = 0; i < 100000; ++i) ifs += "{{if 1}}";
  std::string parens = "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}";
  const Case cases[] = {
      {ifs, "template: :1: max expression depth exceeded"},
      {parens, "template: :1: max expression depth exceeded"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
  // Recursion through templates is stopped at execution.
  auto t =
      Template::Parse("{{ define \"r\" }}{{ template \"r\" . }}{{ end }}{{ template \"r\" . }}");
  // The self-calling template parses without error; since nothing in it ends the recursion, only
  // the limit at execution can.
  ASSERT_TRUE(t);
  auto out = t->Execute(Value());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().ends_with("exceeded maximum template depth (1000)"))
      << out.error().message();
}

TEST(TemplateConcurrency, OneTemplateServesManyThreads) {
  auto t = Template::Parse(
      "{{ range $k, $v := .a }}{{ $k }}={{ $v }};{{ end }}{{ $n := .n }}{{ $n = add $n 1 }}"
      "{{ $n }}{{ with .t }}{{ .k | upper }}{{ end }}{{ index .a.l 1 }}",
      {.missing_key = MissingKey::kError, .funcs = LibraryFuncs()});
  ASSERT_TRUE(t) << t.error().message();
  // With n = 3 the parts are b=x; and l=[1 two]; from the range, then 3 + 1 = 4, V from the
  // upper-cased v, and two from index 1 of the list.
  const std::string want = "b=x;l=[1 two];4Vtwo";
  constexpr int kThreads = 8;
  // Holds the threads until all eight are ready, so that their executions overlap.
  std::barrier start(kThreads);
  // Each thread writes only its own element, so no lock is needed, and the counts are read after
  // the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Value data = Data();  // each thread its own copy, sharing storage with the others
      Template copy = *t;
      start.arrive_and_wait();
      for (int k = 0; k < 2000; ++k) {
        auto out = copy.Execute(data);
        if (!out || *out != want) ++mismatches[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

}  // namespace
}  // namespace fq::expr::tmpl
