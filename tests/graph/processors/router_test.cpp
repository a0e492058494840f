// Route paths: which paths a log item takes, with exit_if_matched, failing conditions, the else
// path and the error window that keeps a failing condition from flooding the log.
#include "fq/graph/processors/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "graph/processors/fixture.h"
#include "graph/processors/health_values.h"

namespace fq::graph::processors {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::HealthNum;
using testing::HealthText;

// Routers are built from path lists, given items through Process, and judged by the returned
// paths, the Health counters and the captured log. The conditions read fields of the item, so this
// helper supplies a level for them to match. Each test, and each case of the table, makes its own
// ProcessorRun and router, so the counts start from zero. Time comes from the run's clock, which
// lets a test move past the error window without waiting.
std::unique_ptr<item::Item> LevelLog(testing::ProcessorRun& run, std::string_view level) {
  auto item = run.Log("line");
  item->GetData()->Set("level", Value(level));
  return item;
}

TEST(Router, PathsFollowConditionsInConfigurationOrder) {
  // A condition over a key the item lacks fails to evaluate.
  const std::string kFails = "item.missing == 'x'";
  struct Case {
    std::string name;
    std::vector<RoutePathProcessorDef> paths;
    // Expected names in order, repeats kept. The else path appears as the literal "unmatched", so
    // the table also pins the value of kRouterElsePath.
    std::vector<std::string> want;
    // Failed evaluations for the one item. A path left out because an earlier one exited adds
    // none: with a matching and exiting, the failing b counts 0.
    double errors;
  };
  const Case cases[] = {
      {"no paths: else path", {}, {"unmatched"}, 0},
      {"two matches, no exit: both in order",
       {{"a", "item.level == 'error'", false}, {"b", "true", false}},
       {"a", "b"},
       0},
      {"first matches and exits: later failing path not evaluated",
       {{"a", "true", true}, {"b", kFails, false}},
       {"a"},
       0},
      {"exit on a false path has no effect",
       {{"a", "false", true}, {"b", "true", false}},
       {"b"},
       0},
      {"every path fails: else path, one error each",
       {{"a", kFails, false}, {"b", kFails, true}},
       {"unmatched"},
       2},
      {"same path name twice, both match: listed twice",
       {{"a", "true", false}, {"a", "item.level == 'error'", false}},
       {"a", "a"},
       0},
      {"non-boolean result is an error, not a match",
       {{"a", "item.level", false}, {"b", "true", false}},
       {"b"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto r = NewRouter(run.View(), "route1", kRouterElsePath, c.paths);
    ASSERT_TRUE(r) << r.error().message();
    auto item = LevelLog(run, "error");
    auto result = (*r)->Process(Background(), *item);
    // Compares order and length too, so the case with path a twice would fail if names were
    // merged.
    EXPECT_THAT(result.RoutePaths(), ElementsAreArray(c.want));
    EXPECT_FALSE(result.StopProcessing);
    EXPECT_FALSE(result.Error);
    EXPECT_TRUE(result.Items.empty());
    auto h = (*r)->Health();
    // Hits count items, not paths: two matching paths still give 1, and an item that ends on the
    // else path is a hit as well, even when each condition failed.
    EXPECT_EQ(HealthNum(h, "hit_count"), 1);
    EXPECT_EQ(HealthNum(h, "miss_count"), 0);
    EXPECT_EQ(HealthNum(h, "last_ten_min_err_count"), c.errors);
  }
}

// The item has neither key, so both paths fail in turn and the error of b replaces that of a.
TEST(Router, LastErrorIsTheLastFailingPath) {
  testing::ProcessorRun run;
  auto r = NewRouter(run.View(), "route1", kRouterElsePath,
                     {{"a", "item.first == 'x'", false}, {"b", "item.second == 'x'", false}});
  ASSERT_TRUE(r);
  auto item = run.Log("line");
  (void)(*r)->Process(Background(), *item);
  EXPECT_THAT(HealthText((*r)->Health(), "last_error"), HasSubstr("second"));
}

// The path's condition is plainly true, so it is the kind of item, not a condition, that causes
// the drop.
TEST(Router, NonLogItemsAreDroppedAsMisses) {
  testing::ProcessorRun run;
  auto r = NewRouter(run.View(), "route1", kRouterElsePath, {{"a", "true", false}});
  ASSERT_TRUE(r);
  // Read before any item has passed: the hit ratio must be 0 although there is nothing to divide
  // by, and the absent error shows as "<nil>".
  auto fresh = (*r)->Health();
  EXPECT_EQ(HealthNum(fresh, "hit_ratio_last_one_hour"), 0);
  EXPECT_EQ(HealthText(fresh, "last_error"), "<nil>");
  EXPECT_EQ(HealthText(fresh, "component"), "router");

  auto metric = run.Metric();
  auto result = (*r)->Process(Background(), *metric);
  EXPECT_TRUE(result.StopProcessing);
  EXPECT_FALSE(result.Error);
  EXPECT_TRUE(result.RoutePaths().empty());
  auto h = (*r)->Health();
  EXPECT_EQ(HealthNum(h, "miss_count"), 1);
  // A dropped item still counts as processed, although it is a miss.
  EXPECT_EQ(HealthNum(h, "num_logs_processed_count"), 1);
  EXPECT_TRUE(run.log.Messages().empty());
}

// Twelve items fail on the same path. The counter takes in all 12, while the log stops at nine
// lines, so the last three failures show only in Health.
TEST(Router, OnlyNineErrorsPerWindowAreLogged) {
  testing::ProcessorRun run;
  auto r = NewRouter(run.View(), "route1", kRouterElsePath, {{"a", "item.nope == 1", false}});
  ASSERT_TRUE(r);
  for (int i = 0; i < 12; ++i) {
    auto item = run.Log("line");
    (void)(*r)->Process(Background(), *item);
  }
  auto h = (*r)->Health();
  EXPECT_EQ(HealthNum(h, "last_ten_min_err_count"), 12);
  EXPECT_THAT(HealthText(h, "last_error"), HasSubstr("nope"));
  EXPECT_EQ(run.log.Count("nope"), 9u);
  // Each line names the node and the path beside what the evaluation said.
  EXPECT_EQ(run.log.Count("route node route1-router, path a: "), 9u) << run.log.Messages().front();

  // Stop clears the hour counts; the error window runs out on its own.
  (*r)->Start(Background());
  (*r)->Stop(Background());
  auto stopped = (*r)->Health();
  // The items went to the else path and so had counted as hits before Stop.
  EXPECT_EQ(HealthNum(stopped, "hit_count"), 0);
  EXPECT_EQ(HealthNum(stopped, "last_ten_min_err_count"), 12);
  // Eleven minutes puts all 12 errors outside the ten-minute window.
  run.clock.Advance(std::chrono::minutes(11));
  EXPECT_EQ(HealthNum((*r)->Health(), "last_ten_min_err_count"), 0);
}

TEST(Router, BadConditionFailsConstructionNamingThePath) {
  testing::ProcessorRun run;
  auto r = NewRouter(run.View(), "route1", kRouterElsePath, {{"errors", "item.level ==", false}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to create expression manager for path: errors, err: "));
}

TEST(Router, StartNamesThePathCount) {
  testing::ProcessorRun run;
  // Lowered before the router is made, so that debug lines reach run.log too.
  run.log.logger->SetLevelWithName("debug");
  auto r = NewRouter(run.View(), "route1", kRouterElsePath, {{"a", "true", false}});
  ASSERT_TRUE(r);
  (*r)->Start(Background());
  (*r)->Start(Background());
  // Start was called twice, yet the line appears once: a second Start on a running router must not
  // announce it again.
  EXPECT_EQ(run.log.Count("route1-router started with 1 paths"), 1u);
  (*r)->Stop(Background());
  EXPECT_TRUE(run.log.Has("route1-router stopped"));
}

}  // namespace
}  // namespace fq::graph::processors
