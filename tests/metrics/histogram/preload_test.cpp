/*
 * Checks how a new histogram fills its layer 1 with past points from a backend, and when it must
 * not ask for them. The fetch happens while the histogram is being built, so the environment
 * switch and the fake admin client have to be in place before NewHistogram runs. The fake records
 * its calls, which shows what was requested; logs and the reports after one minute on the fake
 * clock show what was loaded. The last test covers the confidence-period arithmetic alone.
 */
#include "fq/metrics/histogram/preload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/metrics/histogram/histogram.h"
#include "fq/runtime/env.h"
#include "metrics/histogram/fakes.h"

namespace fq::metrics::histogram {
namespace {

model::DataPoint Point(std::string name, int64_t nanos, double value) {
  model::DataPoint point;
  point.Name = std::move(name);
  point.Nanosec = nanos;
  point.Val = value;
  return point;
}

using namespace std::chrono_literals;
using testing::CaptureCollector;
using ::testing::ElementsAre;
using testing::FakeAdminClient;
using testing::FakeRuntime;
using ::testing::Pair;

constexpr std::string_view kVar = "FQ_INIT_HISTOGRAM_FROM_BACKEND";

// The switch is an environment variable and outlives a single test, so it is turned on before each
// one and cleared afterwards.
class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::env::Set(kVar, "1"); }
  void TearDown() override { runtime::env::Set(kVar, ""); }

  // Gives a time in nanoseconds relative to the fake clock, so that points keep their intended age
  // in the retention window.
  int64_t Ago(Duration d) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (rt.clock.Now() - d).time_since_epoch())
        .count();
  }

  // Layer 1 keeps an hour of one-minute values and starts with a full hour of confidence period,
  // which loaded history can shorten. The roll-up function and the layer 0 statistics together
  // decide which metric is fetched.
  std::vector<LayerDef> Defs(AggregateFn fn, std::vector<StatType> layer0_stats) const {
    return {{.EnabledStats = std::move(layer0_stats)},
            {.StatNamePrefix = "1h",
             .Resolution = 1min,
             .RollupFn = fn,
             .Retention = 1h,
             .EnabledStats = {kAvg, kCount, kAnomaly1},
             .ConfidencePeriod = 1h}};
  }

  // Returns the same answer for every call and installs the client in the runtime. The returned
  // pointer lets a test inspect the recorded calls.
  std::shared_ptr<FakeAdminClient> Backend(Result<std::vector<model::DataPoint>> answer) {
    auto admin = std::make_shared<FakeAdminClient>(
        [answer](const Context&) -> Result<std::vector<model::DataPoint>> { return answer; });
    rt.admin = admin;
    return admin;
  }

  std::shared_ptr<Histogram> Make(std::vector<LayerDef> defs) {
    auto h = NewHistogram(rt, "svc|errors", std::move(defs), sc,
                          {WithTagAndLogicalSource("tag1", "nginx")});
    EXPECT_TRUE(h) << h.error().message();
    return *h;
  }

  FakeRuntime rt;
  std::shared_ptr<CaptureCollector> sc = std::make_shared<CaptureCollector>();
};

// The request is derived from layer 1: its retention is the lookback and its resolution the
// window. The oldest point is 45 minutes old, so 15 of the 60 minutes of confidence period remain.
TEST_F(PreloadTest, HistoryFillsLayerOneAndShortensTheConfidencePeriod) {
  auto admin = Backend(std::vector<model::DataPoint>{Point("errors.sum", Ago(45min), 4),
                                                     Point("errors.sum", Ago(30min), 6)});
  auto h = Make(Defs(AggregateFn::kSum, {kSum, kCount}));
  ASSERT_EQ(admin->calls.size(), 1u);
  EXPECT_EQ(admin->calls[0].tag, "tag1");
  EXPECT_EQ(admin->calls[0].logical_source, "nginx");
  EXPECT_EQ(admin->calls[0].metric_name, "errors.sum");
  EXPECT_EQ(admin->calls[0].lookback, 1h);
  EXPECT_EQ(admin->calls[0].window, 1min);
  EXPECT_EQ(testing::CountAt(*rt.logger, "DEBUG",
                             "Setting confidence period to 15m0s for histogram \"svc|errors\""),
            1u);

  ASSERT_TRUE(h->Start(Background()));
  ASSERT_TRUE(rt.clock.WaitForArmed(1));
  rt.clock.Advance(1min);
  // One tick produces two hand-overs, layer 0 first and layer 1 second, so index 1 below is layer
  // 1. Its three values 4, 6 and 0 average 10 / 3, and the score is still 0 because only one of
  // the 15 minutes has passed.
  ASSERT_TRUE(sc->WaitFor(2));
  (void)h->Stop(Background());
  // Layer 1 held 4 and 6 before this minute's 0 arrived.
  EXPECT_THAT(sc->Reports()[1],
              ElementsAre(Pair("svc|errors_1h.anomaly1", 0), Pair("svc|errors_1h.avg", 10.0 / 3),
                          Pair("svc|errors_1h.count", 3)));
}

// A sum roll-up prefers the sum and falls back to the count if that is all layer 0 enables. An
// average without kAvg, or a roll-up value outside the known ones, leads to no request at all.
TEST_F(PreloadTest, StatisticFollowsTheRollupAndTheEnabledStats) {
  struct Case {
    const char* name;
    AggregateFn fn;
    std::vector<StatType> stats;
    const char* metric;  // "" when nothing is fetched
  };
  const Case cases[] = {
      {"sum", AggregateFn::kSum, {kSum, kCount}, "errors.sum"},
      {"count only", AggregateFn::kSum, {kCount}, "errors.count"},
      {"avg missing", AggregateFn::kAvg, {kCount}, ""},
      {"max", AggregateFn::kMax, {kMax}, "errors.max"},
      {"unknown rollup", static_cast<AggregateFn>(7), {kMax}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admin = Backend(std::vector<model::DataPoint>{});
    Make(Defs(c.fn, c.stats));
    if (*c.metric == 0) {
      EXPECT_TRUE(admin->calls.empty());
    } else {
      ASSERT_EQ(admin->calls.size(), 1u);
      EXPECT_EQ(admin->calls[0].metric_name, c.metric);
    }
  }
  // The cases share one logger, but only the first asks for the sum, so its warning appears once.
  // An empty answer is reported but is not an error.
  EXPECT_EQ(testing::CountAt(*rt.logger, "WARN",
                             "No history found for tag: \"tag1\", logical "
                             "source: \"nginx\" and metric svc|errors.sum"),
            1u);
}

// A failed preload must never stop the histogram from being built and run.
TEST_F(PreloadTest, FailuresLeaveTheHistogramEmpty) {
  struct Case {
    const char* name;
    Result<std::vector<model::DataPoint>> answer;
    const char* warning;
  };
  const Case cases[] = {
      {"request error", Errorf("failed to get metrics for url: x, err: refused"),
       "Failed to get previous datapoints for tag: \"tag1\", logical source: \"nginx\" and metric "
       "\"svc|errors.sum\". Histogram will not be initialized with past data and instead start "
       "from scratch, err: failed to get metrics"},
      // One unreadable point: nothing is loaded, not the points before it.
      {"unreadable point",
       std::vector<model::DataPoint>{Point("errors.sum", 1, 4),
                                     Point("errors.sum", 2, std::nan(""))},
       "err: datapoint 2 of errors.sum has the value NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime for each case starts with an empty log, so the warning count of 1 belongs to
    // that case alone. Backend installs the client in the fixture's runtime, from where it is
    // handed over.
    FakeRuntime fresh;
    Backend(c.answer);
    fresh.admin = rt.admin;
    auto collector = std::make_shared<CaptureCollector>();
    auto h = NewHistogram(fresh, "svc|errors", Defs(AggregateFn::kSum, {kSum}), collector,
                          {WithTagAndLogicalSource("tag1", "nginx")});
    ASSERT_TRUE(h);
    EXPECT_EQ(testing::CountAt(*fresh.logger, "WARN", c.warning), 1u);
    ASSERT_TRUE((*h)->Start(Background()));
    ASSERT_TRUE(fresh.clock.WaitForArmed(1));
    fresh.clock.Advance(1min);
    ASSERT_TRUE(collector->WaitFor(2));
    (void)(*h)->Stop(Background());
    // Only the value rolled up in this minute is in layer 1, so nothing of the failed answer got
    // in.
    EXPECT_EQ(collector->Reports()[1].at("svc|errors_1h.count"), 1);
  }
}

// One client is watched throughout, and its call list must stay empty over all the variants: three
// layers, a switch other than "1", and no tag.
TEST_F(PreloadTest, OnlyTwoLayersExactlyOneAndATagArePreloaded) {
  auto admin = Backend(std::vector<model::DataPoint>{});
  auto defs = Defs(AggregateFn::kSum, {kSum});
  defs.push_back({.Resolution = 1h, .Retention = 1h, .EnabledStats = {kSum}});
  Make(defs);
  EXPECT_TRUE(admin->calls.empty());
  EXPECT_EQ(
      testing::CountAt(*rt.logger, "DEBUG",
                       "Layer definitions count must be 2, found 3 for tag: \"tag1\", logical "
                       "source: \"nginx\" and metric prefix \"svc|errors\", skipping "
                       "fetching stats from backend"),
      1u);

  for (const char* value : {"true", "yes", ""}) {
    runtime::env::Set(kVar, value);
    Make(Defs(AggregateFn::kSum, {kSum}));
  }
  // The switch is turned on again so that the missing tag is the only reason left to skip the
  // fetch.
  runtime::env::Set(kVar, "1");
  ASSERT_TRUE(NewHistogram(rt, "svc|errors", Defs(AggregateFn::kSum, {kSum}), sc));  // no tag
  EXPECT_TRUE(admin->calls.empty());
}

// The result is the retention minus the age of the oldest point, kept between zero and the
// retention. The points need not be sorted: 30 and 45 minutes give 60 - 45 = 15. A point two hours
// old gives zero instead of minus one hour, and no points give no value, which differs from a
// period of zero.
TEST(CalculateConfidencePeriod, RemainingAfterTheOldestPoint) {
  const WallTime now = WallTime(std::chrono::hours(500000));
  // The tick count goes into the point as nanoseconds without a cast, so this relies on WallTime
  // counting in nanoseconds. 500000 hours are 1.8e18 of them, which fits in an int64_t.
  auto at = [&](Duration ago) { return Point("m", (now - ago).time_since_epoch().count(), 1); };
  EXPECT_EQ(CalculateConfidencePeriod(1h, {}, now), std::nullopt);
  EXPECT_EQ(CalculateConfidencePeriod(1h, {at(30min), at(45min)}, now), 15min);
  EXPECT_EQ(CalculateConfidencePeriod(1h, {at(2h)}, now), Duration::zero());
  EXPECT_EQ(CalculateConfidencePeriod(1h, {at(-10min)}, now), 1h);  // the future counts as now
}

}  // namespace
}  // namespace fq::metrics::histogram
