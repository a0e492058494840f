// Field edits of the log and output transforms: upserts from expressions, deletes by path,
// failures that end the list, and the counts each leaves.
#include "fq/graph/processors/transform/transform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fq/expr/manager.h"
#include "fq/graph/processors/datamap.h"
#include "graph/processors/fixture.h"
#include "graph/processors/health_values.h"
#include "model/fake_run.h"

namespace fq::graph::processors {
namespace {

using ::testing::HasSubstr;
using testing::HealthNum;
using testing::HealthText;

// Adds a health manager that records its reporters, so a test can see whether a transform has
// registered or removed itself.
struct TransformRun : testing::ProcessorRun {
  std::shared_ptr<model::testing::RecordingHealthManager> health =
      std::make_shared<model::testing::RecordingHealthManager>();
  ProcessorRuntime Transforms() {
    ProcessorRuntime rt;
    // Assigns just the ProcessorView part of the runtime. The health manager is not part of that
    // view and is set separately; whatever else the runtime holds keeps its default.
    static_cast<frame::ProcessorView&>(rt) = View();
    rt.health_manager = health;
    return rt;
  }
};

// Each field serves a kind of path: "user" is a map to descend into, "debug_info" a plain text to
// delete, and "count" a number, so a path such as "count.inner" has nowhere to go and must fail.
std::unique_ptr<item::Item> Line(TransformRun& run) {
  auto item = run.Log("line");
  ValueMap user;
  user.Set("name", Value("ann"));
  item->GetData()->Set("user", Value(std::move(user)));
  item->GetData()->Set("debug_info", Value("x"));
  item->GetData()->Set("count", Value(3.0));
  return item;
}

// The string is looked up as one top-level key and is not split at dots, which is how a key that
// itself contains a dot, "a.b", can be checked. The two markers keep a missing field and a
// non-text value apart from a field that holds empty text.
std::string TextAt(const item::Item& item, std::string_view path) {
  const Value* v = item.GetData()->Find(path);
  if (v == nullptr) return "<absent>";
  return v->AsText() ? std::string(*v->AsText()) : "<not text>";
}

// The log transform returns no items even on success: the edits are made in the item passed in,
// which the caller goes on using. StopProcessing and Error are set together, and only when an
// entry fails.
TEST(LogTransform, EntriesEditTheItemInPlace) {
  struct Case {
    std::string name;
    std::vector<TransformField> fields;
    bool fails;
    std::string field, want;  // a top-level field afterwards
    // Processed counts the entries that got through, nulls the upserts whose text came out empty,
    // and errors the failures recorded in the last ten minutes.
    double processed, nulls, errors;
  };
  // "1 + 2" yields no text, so the upsert records an error, writes "" instead, counts a null and
  // still counts as processed: 1, 1, 1. A literal "" does the same without the error. A path
  // through a number is a real failure: it adds two errors, leaves processed at 0 and ends the
  // list, so the "env" entry after it never runs. Deleting a missing field counts as processed,
  // and so does an operation name that is not known; names are case-sensitive, so "Upsert" is one
  // of those.
  const Case cases[] = {
      {"delete then upsert of a literal",
       {{"debug_info", "delete", ""}, {"env", "upsert", "\"prod\""}},
       false,
       "env",
       "prod",
       2,
       0,
       0},
      {"deleted field is gone",
       {{"debug_info", "delete", ""}},
       false,
       "debug_info",
       "<absent>",
       1,
       0,
       0},
      {"upsert from the item", {{"who", "upsert", "item.user.name"}}, false, "who", "ann", 1, 0, 0},
      {"number result: empty text and a null",
       {{"env", "upsert", "1 + 2"}},
       false,
       "env",
       "",
       1,
       1,
       1},
      {"empty result counts a null", {{"env", "upsert", "\"\""}}, false, "env", "", 1, 1, 0},
      {"delete of a missing field is no failure",
       {{"nothing.here", "delete", ""}},
       false,
       "debug_info",
       "x",
       1,
       0,
       0},
      {"path through a number fails and ends the list",
       {{"count.inner", "delete", ""}, {"env", "upsert", "\"prod\""}},
       true,
       "env",
       "<absent>",
       0,
       0,
       2},
      {"unknown operation changes nothing but counts",
       {{"debug_info", "Upsert", "\"y\""}},
       false,
       "debug_info",
       "x",
       1,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransformRun run;
    auto t = NewLogTransform(run.Transforms(), "checkout", c.fields);
    ASSERT_TRUE(t) << t.error().message();
    auto item = Line(run);
    auto result = (*t)->Process(Background(), *item);
    EXPECT_TRUE(result.Items.empty());
    EXPECT_EQ(result.StopProcessing, c.fails);
    EXPECT_EQ(result.Error.has_value(), c.fails);
    EXPECT_EQ(TextAt(*item, c.field), c.want);
    auto h = (*t)->Health();
    EXPECT_EQ(HealthNum(h, "processed_count"), c.processed);
    EXPECT_EQ(HealthNum(h, "processed_count_nulls"), c.nulls);
    EXPECT_EQ(HealthNum(h, "last_ten_min_err_count"), c.errors);
  }
}

// A dot separates path segments, "[1]" addresses a list position, and "/." stands for a dot inside
// a key, so "a/.b" writes the single top-level key "a.b" and no map named "a".
TEST(LogTransform, NestedPathsAndLists) {
  TransformRun run;
  auto t = NewLogTransform(run.Transforms(), "n",
                           {{"user.name", "delete", ""},
                            {"user.role", "upsert", "\"admin\""},
                            {"tags.[1]", "upsert", "\"b\""},
                            {"a/.b", "upsert", "\"dot\""}});
  ASSERT_TRUE(t);
  auto item = Line(run);
  // The list starts with one element, so the upsert at index 1 lands just past its end and extends
  // it to length 2.
  item->GetData()->Set("tags", Value(ValueList{Value("a")}));
  auto result = (*t)->Process(Background(), *item);
  ASSERT_FALSE(result.Error) << result.Error->message();
  const Value* user = item->GetData()->Find("user");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Find("name"), nullptr);
  EXPECT_EQ(user->Find("role")->AsText(), "admin");
  const Value* tags = item->GetData()->Find("tags");
  ASSERT_NE(tags, nullptr);
  ASSERT_EQ(tags->Length(), 2u);
  EXPECT_EQ(tags->At(1)->AsText(), "b");
  EXPECT_EQ(TextAt(*item, "a.b"), "dot");
}

// A text literal's value is made once and a one-segment path read once; every upsert must leave
// the map, the counts and the trace lines the general path (render the text, walk the path)
// leaves.
TEST(LogTransform, UpsertMatchesRenderingAndWalkingThePath) {
  // The mix covers a new key, existing keys holding text and a map, bracketed names at the top
  // level, an escaped dot, empty segments, and paths that lead through a map, a list and a number.
  // Some of these cannot be written; the transform then has to fail just where the reference walk
  // fails.
  const std::string_view paths[] = {"env",      "level",   "user", "[2]",  "[+1]",
                                    "[x]",      "a/.b",    ".env", "env.", "user.role",
                                    "tags.[1]", "count.x", "",     "[1].a"};
  // Two short literals, one of them empty, a literal too long to be kept in place, a value that
  // depends on the item, and an expression that yields no text.
  const std::string_view expressions[] = {"\"prod\"", "\"\"",
                                          "\"a text longer than a value keeps in place\"",
                                          "item.user.name", "1 + 2"};
  for (std::string_view path : paths) {
    for (std::string_view expression : expressions) {
      SCOPED_TRACE(Sprintf("%s <- %s", path, expression));
      TransformRun run;
      // The line that reports an evaluated expression is written at DEBUG level, so this logger
      // has tracing switched on and takes the place of the runtime's own.
      test::CaptureLogger traced(test::CaptureLoggerOptions{.trace = true});
      ProcessorRuntime rt = run.Transforms();
      rt.logger = traced.logger;
      const std::vector<TransformField> fields = {
          {std::string(path), "upsert", std::string(expression)}};
      auto t = NewLogTransform(rt, "n", fields);
      ASSERT_TRUE(t) << t.error().message();
      // A second manager for the same expression works out the expected text independently of the
      // transform's shortcuts.
      auto reference = expr::NewManager("reference", expression);
      ASSERT_TRUE(reference);

      // The second round gives the same transform a fresh item. The first round ends by
      // overwriting the value it wrote with "changed", so a literal shared between items would
      // show up here as a wrong map.
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto item = Line(run);
        item->GetData()->Set("level", Value("error"));
        item->GetData()->Set("tags", Value(ValueList{Value("a")}));
        // A copy taken before Process runs; the reference edit is applied to it while the item
        // itself goes through the transform.
        ValueMap want = *item->GetData();
        auto rendered = (*reference)->EvalItemToString(want);
        // An expression that fails to evaluate counts as empty text, which is what the transform
        // writes in that case.
        const std::string text = rendered ? *rendered : std::string();
        auto upserted = UpsertDataFromDataMap(want, path, Value(text));

        const size_t lines_before = traced.Lines().size();
        auto result = (*t)->Process(Background(), *item);
        EXPECT_EQ(result.Error.has_value(), !upserted);
        // The maps are compared only where the upsert succeeds; for a path that fails, it is the
        // error that has to agree.
        if (upserted) {
          EXPECT_EQ(*item->GetData(), want);
        }
        auto h = (*t)->Health();
        // The transform lives through both rounds, so its counts add up: 1 after the first, 2
        // after the second. A path that fails never counts as processed, yet an empty text counts
        // as a null even then, because evaluation comes before the write.
        EXPECT_EQ(HealthNum(h, "processed_count"), upserted ? round + 1 : 0);
        EXPECT_EQ(HealthNum(h, "processed_count_nulls"), text.empty() ? round + 1 : 0);
        const auto lines = traced.Lines();
        // Counting starts at the lines present before this round, so the earlier round's identical
        // line is left out and exactly one new line must remain.
        EXPECT_EQ(std::count(lines.begin() + static_cast<ptrdiff_t>(lines_before), lines.end(),
                             Sprintf("DEBUG n-log-transform evaluated update expression: %s with "
                                     "value: %s",
                                     expression, text)),
                  1);
        // A change to one item's value reaches no later item.
        if (Value* v = item->GetData()->Find(path); v != nullptr && upserted) *v = Value("changed");
      }
    }
  }
}

// Since the upsert goes on with empty text, the failure is logged as a warning, yet it is still
// kept as last_error in the health report.
TEST(LogTransform, EvaluationFailureIsAWarningNotAnError) {
  TransformRun run;
  auto t = NewLogTransform(run.Transforms(), "n", {{"env", "upsert", "1 + 2"}});
  ASSERT_TRUE(t);
  auto item = Line(run);
  (void)(*t)->Process(Background(), *item);
  auto lines = run.log.Lines();
  bool warned = false;
  for (const auto& l : lines) {
    // No line of the whole run may be an error, not just the one about the expression.
    EXPECT_FALSE(l.starts_with("ERROR")) << l;
    if (l.find("failed to evaluate update expression: 1 + 2, err: ") != std::string::npos) {
      warned = l.starts_with("WARN");
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_THAT(HealthText((*t)->Health(), "last_error"),
              HasSubstr("failed to evaluate update expression: 1 + 2"));
}

TEST(LogTransform, SharedExpressionsShareAManagerAndBadOnesFailConstruction) {
  // Three entries need a single manager: the delete has no expression to evaluate, and the two
  // upserts of "x" share one because their expression text is the same.
  auto managers = CreateExpressionManagers(
      "checkout-log-transform-update",
      {{"a", "delete", ""}, {"b", "upsert", "\"x\""}, {"c", "upsert", "\"x\""}});
  ASSERT_TRUE(managers);
  EXPECT_EQ(managers->size(), 1u);

  TransformRun run;
  // The incomplete expression is rejected when the transform is built, with a message that names
  // both the field and the expression.
  auto bad = NewLogTransform(run.Transforms(), "n", {{"env", "upsert", "item.a =="}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("couldn't start expression manager for field name: env with field "
                        "value: item.a ==, err: "));
}

// The transform is registered under its full name from Start until Stop. Before the Stop this
// entry counts as processed 1, nulls 1, errors 1; afterwards processed is back at 0 while the
// other two remain.
TEST(LogTransform, RegistersItselfAndStopKeepsTheTenMinuteCounts) {
  TransformRun run;
  auto t = NewLogTransform(run.Transforms(), "n", {{"env", "upsert", "1 + 2"}});
  ASSERT_TRUE(t);
  (*t)->Start(Background());
  EXPECT_TRUE(run.health->Reporters().contains("n-log-transform"));
  auto item = Line(run);
  (void)(*t)->Process(Background(), *item);
  (*t)->Stop(Background());
  EXPECT_FALSE(run.health->Reporters().contains("n-log-transform"));
  auto h = (*t)->Health();
  EXPECT_EQ(HealthNum(h, "processed_count"), 0);
  EXPECT_EQ(HealthNum(h, "processed_count_nulls"), 1);
  EXPECT_EQ(HealthNum(h, "last_ten_min_err_count"), 1);
  EXPECT_EQ(HealthText(h, "component"), "log_transform");

  // A custom item is not one the log transform edits: it is dropped without an error.
  auto custom = run.factory->CreateCustomItem(ValueMap{});
  auto dropped = (*t)->Process(Background(), *custom);
  EXPECT_TRUE(dropped.StopProcessing);
  EXPECT_FALSE(dropped.Error);
}

// Unlike the log transform, this one returns an item: a new one of type "custom" that carries the
// edited fields together with the untouched ones.
TEST(OutputTransform, PassesOnACustomItemOverTheEditedMap) {
  TransformRun run;
  auto t = NewOutputTransform(run.Transforms(), "out", {{"env", "upsert", "\"prod\""}});
  ASSERT_TRUE(t);
  auto item = Line(run);
  // Set on the input to show that the flag stays behind and the new item starts out unshared.
  item->SetFlag(item::kFlagIsShared, Value(true));
  auto result = (*t)->Process(Background(), *item);
  ASSERT_EQ(result.Items.size(), 1u);
  EXPECT_FALSE(result.StopProcessing);
  auto& out = *result.Items[0];
  EXPECT_EQ(out.DataType().Name, "custom");
  EXPECT_EQ(TextAt(out, "env"), "prod");
  EXPECT_EQ(TextAt(out, "debug_info"), "x");
  EXPECT_FALSE(out.GetBoolFlagVal(item::kFlagIsShared));

  auto metric = run.Metric();
  auto dropped = (*t)->Process(Background(), *metric);
  EXPECT_TRUE(dropped.StopProcessing);
  EXPECT_TRUE(run.log.Has("This data type metric is not supported by the output transformation"));

  // With no entries there is nothing to edit or count, but the item must still be passed on.
  auto empty = NewOutputTransform(run.Transforms(), "out2", {});
  ASSERT_TRUE(empty);
  auto plain = Line(run);
  auto passed = (*empty)->Process(Background(), *plain);
  ASSERT_EQ(passed.Items.size(), 1u);
  EXPECT_EQ(HealthNum((*empty)->Health(), "processed_count"), 0);
}

}  // namespace
}  // namespace fq::graph::processors
