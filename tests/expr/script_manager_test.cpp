// The script engine: the exchange through globals, the conversions in both directions, globals
// kept between calls, the sandbox, and the time budget and heap cap of a call.
#include "fq/expr/script/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fq::expr::script {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<Manager> Make(std::string script, Limits limits = {}) {
  auto m = Manager::New(std::move(script), limits);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return std::move(*m);
}

TEST(ScriptManager, TransformAndFilterLog) {
  struct Case {
    std::string_view script;
    std::vector<std::string_view> lines;
    std::vector<std::string_view> transformed;  // "!" + fragment: the call's error
    std::vector<std::string_view> passed;       // "true", "false" or "!" + fragment
  };
  const Case cases[] = {
      {"", {"abc"}, {"abc"}, {"!returned object from script is nil"}},
      {"log = log.toUpperCase(); pass = log.length > 3",
       {"abc", "abcd"},
       {"ABC", "ABCD"},
       {"false", "true"}},
      // A result one run assigned is read again by the runs that do not assign it.
      {"if (log.indexOf('key') >= 0) pass = true",
       {"a", "key", "b"},
       {"a", "key", "b"},
       {"!returned object from script is nil", "true", "true"}},
      {"log = 42", {"x"}, {"42"}, {"!returned object from script is nil"}},
      {"log = {}; pass = 0", {"x"}, {"[object Object]"}, {"false"}},
      {"log = null; pass = 'x'", {"x"}, {"null"}, {"true"}},
      {"delete log; pass = true", {"x"}, {"!returned object from script is nil"}, {"true"}},
      // Globals are the script's memory from one line to the next.
      {"n = (typeof n === 'undefined') ? 1 : n + 1; log = String(n); pass = n % 2 == 0",
       {"a", "b", "c"},
       {"1", "2", "3"},
       {"false", "true", "false"}},
      {"throw new Error('boom')", {"x", "y"}, {"!Error: boom", "!Error: boom"},
       {"!Error: boom", "!Error: boom"}},
      // Not compiled: every call fails with the compiler's error.
      {"pass = (", {"x", "y"}, {"!SyntaxError", "!SyntaxError"}, {"!SyntaxError", "!SyntaxError"}},
      // The engine's language is ECMAScript 5.1.
      {"let x = 1; pass = true", {"x"}, {"!SyntaxError"}, {"!SyntaxError"}},
      {"var f = () => 1; pass = true", {"x"}, {"!SyntaxError"}, {"!SyntaxError"}},
      {"const c = 1; pass = c == 1", {"x", "y"}, {"x", "y"}, {"true", "true"}},
      // The sandbox: no engine object, no host functions.
      {"pass = typeof Duktape == 'undefined' && typeof require == 'undefined' && "
       "typeof print == 'undefined' && typeof JSON.parse == 'function'",
       {"x"},
       {"x"},
       {"true"}},
      {"log = JSON.parse(log).msg; pass = true", {R"({"msg":"hi"})"}, {"hi"}, {"true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto transform = Make(std::string(c.script));
    auto filter = Make(std::string(c.script));
    for (size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE(c.lines[i]);
      auto t = transform->Transform(c.lines[i]);
      if (c.transformed[i].starts_with('!')) {
        ASSERT_FALSE(t.has_value()) << *t;
        EXPECT_THAT(t.error().message(), StartsWith(c.transformed[i].substr(1)));
      } else {
        ASSERT_TRUE(t.has_value()) << t.error().message();
        EXPECT_EQ(*t, c.transformed[i]);
      }
      auto f = filter->FilterLog(c.lines[i]);
      if (c.passed[i].starts_with('!')) {
        ASSERT_FALSE(f.has_value()) << *f;
        EXPECT_THAT(f.error().message(), StartsWith(c.passed[i].substr(1)));
      } else {
        ASSERT_TRUE(f.has_value()) << f.error().message();
        EXPECT_EQ(*f ? "true" : "false", c.passed[i]);
      }
    }
  }
}

TEST(ScriptManager, ExportedMaps) {
  auto m = Make(
      "if (log == 'object') log = {s: 's', i: 3, f: 2.5, b: true, n: null, u: undefined, "
      "l: [1, 'a', [2]], o: {k: 'v'}, big: 1e300};"
      "if (log == 'self') { log = {}; log.self = log; }"
      "if (log == 'long') { log = {a: []}; log.a.length = 4294967295; }");
  auto obj = m->TransformToMap("object");
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  EXPECT_EQ(*obj->Find("s"), Value("s"));
  EXPECT_EQ(*obj->Find("i"), Value::Int64(3));
  EXPECT_EQ(*obj->Find("f"), Value::Float64(2.5));
  EXPECT_EQ(*obj->Find("b"), Value::Bool(true));
  EXPECT_TRUE(obj->Find("n")->IsNull());
  EXPECT_TRUE(obj->Find("u")->IsNull());
  EXPECT_EQ(*obj->Find("l"),
            Value::List({Value::Int64(1), Value("a"), Value::List({Value::Int64(2)})}));
  EXPECT_EQ(*obj->Find("o"), Value::Map(ValueMap{{"k", Value("v")}}));
  EXPECT_EQ(*obj->Find("big"), Value::Float64(1e300));

  auto text = m->TransformToMap("a line");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "failed to cast value a line to map[string]any");
  // A value that refers to itself or claims four billion entries does not cross.
  auto self = m->TransformToMap("self");
  ASSERT_FALSE(self.has_value());
  EXPECT_THAT(self.error().message(), HasSubstr("nested more than 64 levels"));
  auto long_array = m->TransformToMap("long");
  ASSERT_FALSE(long_array.has_value());
  EXPECT_THAT(long_array.error().message(), HasSubstr("more than 1048576 entries"));
}

TEST(ScriptManager, EnrichmentAndItems) {
  auto m = Make(
      "if (log == 'array') newTags = [1];"
      "else if (log == 'empty') newTags = {};"
      "else newTags = {team: tags.env + '-' + tags.n, count: tags.list.length};");
  const ValueMap tags{{"env", Value("prod")},
                      {"n", Value::Int64(7)},
                      {"list", Value::List({Value("a"), Value("b")})}};
  auto got = m->Enrichment("line", tags);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"count", Value::Int64(2)}, {"team", Value("prod-7")}}));
  auto array = m->Enrichment("array", tags);
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().message(), "returned new tags are not of map[string]interface{} type");
  auto empty = m->Enrichment("empty", tags);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto items = Make("pass = item.level == 'error' && item.attrs.code > 400");
  auto item = [](std::string_view level, int64_t code) {
    return ValueMap{{"level", Value(level)},
                    {"attrs", Value::Map(ValueMap{{"code", Value::Int64(code)}})}};
  };
  EXPECT_EQ(items->FilterItem(item("error", 500)), true);
  EXPECT_EQ(items->FilterItem(item("error", 200)), false);
  EXPECT_EQ(items->FilterItem(item("info", 500)), false);
}

TEST(ScriptManager, RunawayScriptsFailWithinTheirLimitsAndTheNextLineRuns) {
  struct Case {
    std::string_view name;
    std::string_view runaway;  // what the script does on the line "bad"
    std::string_view error;
    bool grows;  // fills the heap; its time budget is wide enough for a loaded machine
  };
  const Case cases[] = {
      {"loop", "while (true) {}", "RangeError: execution timeout", false},
      // A catch inside the script does not resume it: the engine keeps failing the call.
      {"caught loop", "while (true) { try { while (true) {} } catch (e) {} }",
       "RangeError: execution timeout", false},
      {"local growth", "var a = []; while (true) a.push('xxxxxxxxxxxxxxxx' + a.length);",
       "Error: alloc failed", true},
      // The growth stays reachable from a global: the call that filled the heap leaves a fresh
      // interpreter behind.
      {"global growth", "big = []; while (true) big.push('xxxxxxxxxxxxxxxx' + big.length);",
       "Error: alloc failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is real time: a growth given 200 ms could run out of time on a busy machine
    // before it runs out of heap.
    const Limits limits{.time_budget = c.grows ? std::chrono::milliseconds(10'000)
                                               : std::chrono::milliseconds(200),
                        .heap_bytes = size_t{4} << 20};
    auto m = Make("pass = true; if (log == 'bad') { " + std::string(c.runaway) + " }", limits);
    ASSERT_EQ(m->FilterLog("good"), true);
    const auto began = std::chrono::steady_clock::now();
    auto bad = m->FilterLog("bad");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().message(), StartsWith(c.error));
    // Bounded by the budget, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_LE(m->HeapBytes(), limits.heap_bytes);
    EXPECT_EQ(m->FilterLog("good"), true);
  }
}

}  // namespace
}  // namespace fq::expr::script
