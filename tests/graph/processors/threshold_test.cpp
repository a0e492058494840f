// The threshold checker: filter, condition, consecutive limits as sequences of matching and
// non-matching metrics, the signal it raises and the errors it counts.
#include "fq/graph/processors/threshold/threshold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/ids.h"
#include "graph/processors/fixture.h"
#include "graph/processors/health_values.h"

namespace fq::graph::processors {
namespace {

using ::testing::HasSubstr;
using testing::HealthNum;
using testing::HealthText;

// A metric named "cpu" (or "other") whose value the condition "value > 10.0" judges.
std::unique_ptr<item::Item> Cpu(testing::ProcessorRun& run, double value,
                                std::string_view name = "cpu") {
  // The host entry ends up under "_fq" on the item, where the signal test reads it back as "h1".
  ValueMap fq;
  fq.Set("host", Value("h1"));
  return run.factory->CreateMetricItem(Value(std::move(fq)), name, "avg", TextMap{}, value);
}

// One checker takes the whole sequence, so its streak carries over from step to step. With limit
// 3, "HHHHH" is silent for two metrics and then signals with counts 3, 4 and 5, because raising a
// signal does not reset the streak. "HHLH" falls back to 0 at the 'L' and ends at 1, while "HHFH"
// still reaches 3, because a metric the filter rejects neither adds to the streak nor breaks it.
TEST(Threshold, ConsecutiveLimitsOverSequences) {
  // 'H' above the threshold, 'L' below it, 'F' a metric the filter rejects.
  struct Case {
    // At 1 or below, negatives included, each match signals at once and no streak is kept, so
    // CurrentConsecutiveCount stays 0.
    int64_t limit;
    std::string sequence;
    // The consecutive_count of each signal, in order (0: no count in the alert).
    std::vector<int64_t> signals;
    int64_t count_after;
  };
  const Case cases[] = {
      {0, "HLH", {0, 0}, 0},      {1, "HH", {0, 0}, 0}, {-3, "H", {0}, 0},
      {3, "HHHHH", {3, 4, 5}, 5}, {3, "HHLH", {}, 1},   {3, "HHFH", {3}, 3},
      {2, "HHLHH", {2, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence + " limit " + std::to_string(c.limit));
    testing::ProcessorRun run;
    auto t = NewThreshold(run.View(), "cpu-high", "item._name == 'cpu'", "value > 10.0", c.limit);
    ASSERT_TRUE(t) << t.error().message();
    std::vector<int64_t> got;
    for (char step : c.sequence) {
      // The rejected metric carries 50, which would meet the condition, so it is the filter alone
      // that keeps it out of the streak.
      auto m = step == 'F' ? Cpu(run, 50, "other") : Cpu(run, step == 'H' ? 50 : 1);
      auto result = (*t)->Process(Background(), *m);
      EXPECT_FALSE(result.Error);
      // A rejected metric, a value below the threshold and a match still short of the limit look
      // the same from outside: no items, processing stopped and no error.
      if (result.Items.empty()) {
        EXPECT_TRUE(result.StopProcessing);
        continue;
      }
      ASSERT_EQ(result.Items.size(), 1u);
      EXPECT_EQ(result.Items[0]->DataType().Name, "signal");
      const Value* alert = result.Items[0]->GetData()->Find("_alert");
      ASSERT_NE(alert, nullptr);
      const Value* count = alert->Find("consecutive_count");
      // Both streak fields are in the alert when the limit is above 1 and absent otherwise, so a
      // consumer must not rely on finding them.
      EXPECT_EQ(count != nullptr, c.limit > 1);
      EXPECT_EQ(alert->Find("consecutive_limit") != nullptr, c.limit > 1);
      // An absent count is recorded as 0, and one that cannot be read as a signed integer as -1.
      // No case expects -1, so a count of the wrong type cannot pass for a missing one.
      got.push_back(count ? count->WidenSigned().value_or(-1) : 0);
    }
    EXPECT_EQ(got, c.signals);
    EXPECT_EQ((*t)->CurrentConsecutiveCount(), c.count_after);
  }
}

// The description renders the value with two decimals, 12.35, while the alert's own "value" field
// keeps the full 12.345. The processor's name in the texts is the given "cpu-high" with
// "-threshold-checker" added.
TEST(Threshold, SignalNamesTheProcessorAndCarriesTheMetric) {
  testing::ProcessorRun run;
  auto t = NewThreshold(run.View(), "cpu-high", "true", "value > 10.0", 0);
  ASSERT_TRUE(t);
  auto m = Cpu(run, 12.345);
  auto result = (*t)->Process(Background(), *m);
  ASSERT_EQ(result.Items.size(), 1u);
  const ValueMap* data = result.Items[0]->GetData();
  const Value* alert = data->Find("_alert");
  ASSERT_NE(alert, nullptr);
  auto text = [&](std::string_view k) {
    const Value* v = alert->Find(k);
    return v && v->AsText() ? std::string(*v->AsText()) : "<none>";
  };
  EXPECT_EQ(text("title"), "Threshold cpu-high-threshold-checker triggered");
  EXPECT_EQ(text("description"),
            "cpu hit threshold cpu-high-threshold-checker of filter: true and condition: value "
            "> 10.0 with value 12.35");
  EXPECT_EQ(text("name"), "cpu");
  EXPECT_EQ(text("threshold_filter"), "true");
  EXPECT_EQ(text("threshold_condition"), "value > 10.0");
  EXPECT_EQ(alert->Find("value")->AsFloat64(), 12.345);
  const std::string id = text("signal_id");
  // The id's digits are not known in advance, so only its form is checked: six characters, none of
  // them outside 0 to 9.
  ASSERT_EQ(id.size(), 6u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  const Value* fq = data->Find("_fq");
  ASSERT_NE(fq, nullptr);
  EXPECT_EQ(fq->Find("host")->AsText(), "h1");
  EXPECT_NE(data->Find("_stat_type"), nullptr);
  auto h = (*t)->Health();
  EXPECT_EQ(HealthNum(h, "processed_count"), 1);
  // This counter holds the metrics that passed the filter, not those it turned away: the filter
  // "true" gives 1 here, and a filter that fails leaves it at 0 in the failure cases below.
  EXPECT_EQ(HealthNum(h, "filtered_count"), 1);
  EXPECT_EQ(HealthNum(h, "hit_count"), 1);
  EXPECT_EQ(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
}

// An evaluation or data failure never reaches the caller as result.Error. The metric is dropped
// with StopProcessing set, and the failure shows only in the health counters and last_error.
TEST(Threshold, FailuresDropTheMetricAndAreCounted) {
  struct Case {
    std::string name;
    std::string filter;
    std::function<std::unique_ptr<item::Item>(testing::ProcessorRun&)> make;
    std::string error;
    // This tells how far the metric got: 0 when the filter itself failed, 1 when it passed the
    // filter and failed at a later step.
    double filtered;
  };
  const Case cases[] = {
      {"filter yields a string", "'yes'", [](auto& r) { return Cpu(r, 50); },
       "Filter expression: 'yes' did not return a boolean value", 0},
      {"filter fails", "item.nope == 1", [](auto& r) { return Cpu(r, 50); },
       "Failed to evaluate filter expression: item.nope == 1, err: ", 0},
      {"integer value", "true",
       [](auto& r) {
         auto m = Cpu(r, 50);
         // The metric's value must be a floating-point one. An Int64 of 50 is not converted, so
         // reading the value fails before the condition can judge it.
         m->GetData()->Set("_value", Value::Int64(50));
         return m;
       },
       "Failed to get metric value from item", 1},
      {"no stat type", "true",
       [](auto& r) {
         auto m = Cpu(r, 50);
         // 50 meets the condition, so the missing stat type comes to light only while the alert
         // item is being built from the metric.
         m->GetData()->Erase("_stat_type");
         return m;
       },
       "Failed to create alert item from metric item, err: failed to get stat type from item", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto t = NewThreshold(run.View(), "n", c.filter, "value > 10.0", 0);
    ASSERT_TRUE(t) << t.error().message();
    auto m = c.make(run);
    auto result = (*t)->Process(Background(), *m);
    EXPECT_TRUE(result.Items.empty());
    EXPECT_TRUE(result.StopProcessing);
    EXPECT_FALSE(result.Error);
    auto h = (*t)->Health();
    EXPECT_EQ(HealthNum(h, "processed_count"), 1);
    EXPECT_EQ(HealthNum(h, "filtered_count"), c.filtered);
    EXPECT_EQ(HealthNum(h, "last_ten_min_err_count"), 1);
    // Two of the expected texts end at "err: ", where the expression library's own message
    // follows, so only a substring is compared.
    EXPECT_THAT(HealthText(h, "last_error"), HasSubstr(c.error));
  }
}

// A log item is stopped before it is counted, so processed_count stays at 0.
TEST(Threshold, LogItemsChangeNothing) {
  testing::ProcessorRun run;
  auto t = NewThreshold(run.View(), "n", "true", "value > 1.0", 0);
  ASSERT_TRUE(t);
  auto log = run.Log("line");
  auto result = (*t)->Process(Background(), *log);
  EXPECT_TRUE(result.StopProcessing);
  EXPECT_EQ(HealthNum((*t)->Health(), "processed_count"), 0);
}

// Both expressions are compiled at construction, so a syntax error comes back from NewThreshold
// and no metric is needed to find it. The message says which of the two was at fault.
TEST(Threshold, BadExpressionsFailConstruction) {
  testing::ProcessorRun run;
  auto bad_filter = NewThreshold(run.View(), "n", "item ==", "value > 1.0", 0);
  ASSERT_FALSE(bad_filter);
  EXPECT_THAT(bad_filter.error().message(),
              HasSubstr("Failed to create CEL manager for filter expression: item ==, err: "));
  auto bad_condition = NewThreshold(run.View(), "n", "true", "value >", 0);
  ASSERT_FALSE(bad_condition);
  EXPECT_THAT(bad_condition.error().message(),
              HasSubstr("Failed to create CEL manager for condition expression: value >, err: "));
}

// Four threads with 500 matches each must leave a streak of exactly 2000; an update lost between
// threads would leave less. The limit of 1000000 is far out of reach, so no signal is raised along
// the way.
TEST(Threshold, ConcurrentMatchesCountOnce) {
  testing::ProcessorRun run;
  auto t = NewThreshold(run.View(), "n", "true", "value > 1.0", 1000000);
  ASSERT_TRUE(t);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 500; ++j) {
        auto m = Cpu(run, 5);
        (void)(*t)->Process(Background(), *m);
      }
    });
  }
  // The count is read after all threads have ended, since a read during the run could see any
  // number up to 2000.
  for (auto& th : threads) th.join();
  EXPECT_EQ((*t)->CurrentConsecutiveCount(), 2000);
}

// Drawn repeatedly because an id shorter than six characters might turn up in only some of the
// draws.
TEST(FqacID, SixDigits) {
  for (int i = 0; i < 50; ++i) {
    std::string id = FqacID();
    ASSERT_EQ(id.size(), 6u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace fq::graph::processors
