/*
 * Checks one histogram layer against small hand-computed windows: scores, quantiles, retirement,
 * reporting, and the event-bus and Prometheus links. Tests build a layer with MakeLayer or
 * NewLayer on a FakeRuntime, feed it through Add, and read results from the layer's stat cache, a
 * CaptureCollector or the Prometheus page. The cache is a snapshot, so CacheStats has to run after
 * bulk adds or Retire before the numbers are read or reported. Time comes from the fake clock, so
 * retention and confidence periods pass only when a test advances it.
 */
#include "fq/metrics/histogram/layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fq/metrics/internal/promstats_testing.h"
#include "fq/metrics/promstats.h"
#include "fq/runtime/env.h"
#include "metrics/histogram/fakes.h"

namespace fq::metrics::histogram {
namespace {

using namespace std::chrono_literals;
using testing::CaptureCollector;
using ::testing::ElementsAre;
using testing::FakeRuntime;
using ::testing::Pair;

// Takes the definition by value, so a test can change its own LayerDef afterwards and build a
// second layer without touching the first. The default index 1 gives a layer that keeps its
// points; tests of layer 0 pass 0 themselves.
std::shared_ptr<HistogramLayer> MakeLayer(FakeRuntime& rt, LayerDef def, int idx = 1,
                                          std::shared_ptr<StatCollector> sc = nullptr) {
  LayerParams p;
  p.idx = idx;
  p.stat_name_prefix = "svc|errors";
  p.def = std::move(def);
  p.collector = std::move(sc);
  auto layer = NewLayer(rt, std::move(p));
  EXPECT_TRUE(layer) << layer.error().message();
  return *layer;
}

// Holds the layer's lock for both the lookup and the read, because the iterator points into the
// live cache. A statistic absent from the cache comes back as -12345, which keeps it apart from
// one that is cached as 0.
double Cached(HistogramLayer& layer, const StatType& s) {
  layer.Lock();
  auto it = layer.CachedStats().find(s);
  double v = it == layer.CachedStats().end() ? -12345 : it->second;
  layer.Unlock();
  return v;
}

// Passes true as the second argument, the bulk form after which tests call CacheStats themselves.
// The scoring tests add their last value with false instead and read its scores straight away,
// with no CacheStats in between.
void AddAll(HistogramLayer& layer, std::initializer_list<double> values) {
  for (double v : values) layer.Add(v, true, std::nullopt, nullptr, nullptr);
}

// The score of 60 is taken against the four points before it, not against a window that includes
// it. Those have mean 25 and population standard deviation 11.18, and 10 * (60 - 25) / 11.18 gives
// 31.30. kAnomalyMin is the smaller of the two scores, so 14.
TEST(Layer, WorkedAnomalyExampleAndConfidencePeriod) {
  FakeRuntime rt;
  LayerDef def{.Retention = 1h, .EnabledStats = {kAnomaly1, kAnomaly2, kAnomalyMin}};
  auto layer = MakeLayer(rt, def);
  AddAll(*layer, {10, 20, 30, 40});
  layer->Add(60, false, std::nullopt, nullptr, nullptr);
  EXPECT_NEAR(Cached(*layer, kAnomaly1), 31.30, 0.005);
  EXPECT_DOUBLE_EQ(Cached(*layer, kAnomaly2), 14);
  EXPECT_DOUBLE_EQ(Cached(*layer, kAnomalyMin), 14);

  // The clock never moves after this layer is built, so it stays inside its ten-minute confidence
  // period. The same data that scored above must then give 0 for each of the three statistics.
  def.ConfidencePeriod = 10min;
  auto young = MakeLayer(rt, def);
  AddAll(*young, {10, 20, 30, 40});
  young->Add(60, false, std::nullopt, nullptr, nullptr);
  for (const auto& s : {kAnomaly1, kAnomaly2, kAnomalyMin}) EXPECT_EQ(Cached(*young, s), 0);
}

// The coefficient acts in opposite directions. Halving it from the 10 that fits the previous
// example to 5 halves kAnomaly1, 31.30 to 15.65, but doubles kAnomaly2, 14 to 28.
TEST(Layer, CoefficientAndToleranceShapeTheScores) {
  FakeRuntime rt;
  LayerDef def{.Retention = 1h, .EnabledStats = {kAnomaly1, kAnomaly2}, .AnomalyCoefficient = 5};
  auto layer = MakeLayer(rt, def);
  AddAll(*layer, {10, 20, 30, 40});
  layer->Add(60, false, std::nullopt, nullptr, nullptr);
  EXPECT_NEAR(Cached(*layer, kAnomaly1), 31.30 / 2, 0.005);
  EXPECT_DOUBLE_EQ(Cached(*layer, kAnomaly2), 28);

  // Constant data: both spreads are 0 unless the tolerance gives a floor.
  LayerDef flat{.Retention = 1h, .EnabledStats = {kAnomaly1, kAnomaly2}};
  auto plain = MakeLayer(rt, flat);
  // Raises the floor for the second layer only. A tolerance of 0.01 on a level of 100 gives a
  // spread of 1, so the step from 100 to 110 scores 10 * 10 / 1 = 100, where the layer without it
  // has no spread to divide by and scores 0.
  flat.AnomalyTolerance = 0.01;
  auto floored = MakeLayer(rt, flat);
  for (auto* l : {plain.get(), floored.get()}) {
    AddAll(*l, {100, 100, 100});
    l->Add(110, false, std::nullopt, nullptr, nullptr);
  }
  EXPECT_EQ(Cached(*plain, kAnomaly1), 0);
  EXPECT_EQ(Cached(*plain, kAnomaly2), 0);
  EXPECT_EQ(Cached(*floored, kAnomaly1), 100);
  EXPECT_EQ(Cached(*floored, kAnomaly2), 100);
}

// kAvg, kSum, kCount, kMin and kMax are expected in the cache although the layer enables only
// quantiles and kStddev. The deviation is the population one: for 1 to 5 the squared distances add
// up to 10, and 10 / 5 = 2 under the root. An empty window must yield 0 for each statistic listed,
// not NaN or a starting extreme.
TEST(Layer, QuantilesAndStatisticsOfWindows) {
  FakeRuntime rt;
  struct Case {
    const char* name;
    std::vector<double> values;
    std::map<StatType, double> want;
  };
  const Case cases[] = {
      {"one to five",
       {1, 2, 3, 4, 5},
       {{kP25, 1.5},
        {kP50, 3},
        {kP75, 4.5},
        {kP95, 5},
        {kP99, 5},
        {kAvg, 3},
        {kStddev, std::sqrt(2.0)},
        {kCount, 5},
        {kSum, 15},
        {kMin, 1},
        {kMax, 5}}},
      {"empty",
       {},
       {{kP25, 0}, {kP99, 0}, {kAvg, 0}, {kStddev, 0}, {kMin, 0}, {kMax, 0}, {kCount, 0}}},
      {"single", {7}, {{kP25, 7}, {kP50, 7}, {kP99, 7}, {kMin, 7}, {kMax, 7}}},
      // Maxima start from the lowest value, so negative data keeps its true maximum.
      {"negative", {-5, -3}, {{kMax, -3}, {kMin, -5}, {kAvg, -4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 could qualify for the running-number mode, but quantiles need the individual points,
    // so these cases exercise the stored window.
    auto layer = MakeLayer(
        rt, {.Retention = 1h, .EnabledStats = {kP25, kP50, kP75, kP95, kP99, kStddev}}, 0);
    EXPECT_FALSE(layer->SingleIntervalOptimized());
    for (double v : c.values) layer->Add(v, true, std::nullopt, nullptr, nullptr);
    layer->CacheStats();
    for (const auto& [stat, want] : c.want)
      EXPECT_NEAR(Cached(*layer, stat), want, 1e-9) << stat.str();
  }
}

// A layer keeps running numbers instead of points only at index 0 and only when no quantile or
// anomaly score is enabled. Each of the three EXPECT_FALSE lines breaks one of these conditions.
TEST(Layer, SingleIntervalLayerKeepsRunningNumbers) {
  FakeRuntime rt;
  auto counting = MakeLayer(rt, {.EnabledStats = {kCount, kAvg}}, 0);
  EXPECT_TRUE(counting->SingleIntervalOptimized());
  EXPECT_FALSE(MakeLayer(rt, {.EnabledStats = {kCount, kP95}}, 0)->SingleIntervalOptimized());
  EXPECT_FALSE(MakeLayer(rt, {.EnabledStats = {kCount, kAnomaly1}}, 0)->SingleIntervalOptimized());
  EXPECT_FALSE(MakeLayer(rt, {.EnabledStats = {kCount}}, 1)->SingleIntervalOptimized());

  AddAll(*counting, {-5, -3});
  counting->CacheStats();
  EXPECT_EQ(Cached(*counting, kMax), -3);
  EXPECT_EQ(Cached(*counting, kMin), -5);
  // No point is stored in this mode, hence zero bytes. Retire therefore has nothing to drop one by
  // one and resets the numbers as a whole, and the extremes must then read 0 as well.
  EXPECT_EQ(counting->ByteSize(), 0);
  counting->Retire();
  counting->CacheStats();
  for (const auto& s : {kCount, kSum, kAvg, kMax, kMin}) EXPECT_EQ(Cached(*counting, s), 0);
}

// Points enter oldest first, so the expired ones form a run at the front. Of the ages 2h, 30min
// and 0 only the first exceeds the hour, leaving 2 and 3: the median is 2.5 and the size 2 * 16 =
// 32 bytes.
TEST(Layer, RetireDropsTheLeadingRunOutsideTheRetention) {
  FakeRuntime rt;
  auto layer = MakeLayer(rt, {.Retention = 1h, .EnabledStats = {kCount, kP50}});
  auto now = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(rt.clock.Now().time_since_epoch())
        .count();
  };
  const int64_t t = now();
  layer->Add(1, true, t - std::chrono::nanoseconds(2h).count(), nullptr, nullptr);
  layer->Add(2, true, t - std::chrono::nanoseconds(30min).count(), nullptr, nullptr);
  layer->Add(3, true, t, nullptr, nullptr);
  layer->CacheStats();  // the sorted copy is then kept up to date through Retire
  layer->Retire();
  layer->CacheStats();
  EXPECT_EQ(Cached(*layer, kCount), 2);
  EXPECT_EQ(Cached(*layer, kP50), 2.5);
  EXPECT_EQ(layer->ByteSize(), 32);
}

// A window that moves on over many retirements, a few points or most of them at a time, and
// is emptied and filled again, keeps exactly the points inside the retention, in order.
TEST(Layer, RetireKeepsTheWindowAsItMovesOn) {
  FakeRuntime rt;
  auto layer = MakeLayer(rt, {.Retention = 10min, .EnabledStats = {kCount, kSum, kMin, kP50}});
  auto at = [&](Duration ago) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (rt.clock.Now() - ago).time_since_epoch())
        .count();
  };
  int next = 0;                               // the values are 0, 1, 2, ... one a minute
  std::vector<std::pair<int, int64_t>> kept;  // value, time
  struct Step {
    int added;      // one a minute, the last at the current time
    Duration pass;  // the clock moves on, then the layer retires
  };
  // The steps cover a light trim, a heavy one, a full drain and a refill. After the first, the
  // clock stands at minute 12 and the cutoff at minute 2, so 11 of 12 points stay; the third
  // leaves just one point, and the fifth adds nothing and empties the window.
  for (const Step& s : std::vector<Step>{
           {12, 0min}, {3, 1min}, {1, 9min}, {20, 2min}, {0, 30min}, {5, 4min}, {40, 1min}}) {
    for (int i = 0; i < s.added; ++i) {
      rt.clock.Advance(1min);
      kept.emplace_back(next, at(0min));
      layer->Add(next++, true, kept.back().second, nullptr, nullptr);
    }
    rt.clock.Advance(s.pass);
    layer->Retire();
    layer->CacheStats();
    // A point stays while it is at most the retention old.
    std::erase_if(kept, [&](const auto& p) { return p.second < at(10min); });
    SCOPED_TRACE(next);
    EXPECT_EQ(Cached(*layer, kCount), static_cast<double>(kept.size()));
    EXPECT_EQ(layer->ByteSize(), static_cast<int64_t>(kept.size() * 16));
    if (kept.empty()) continue;
    double sum = 0;
    for (const auto& p : kept) sum += p.first;
    EXPECT_EQ(Cached(*layer, kSum), sum);
    EXPECT_EQ(Cached(*layer, kMin), kept.front().first);
    // Values only ever grow, so kept is already sorted: its front is the minimum and its middle
    // the median. With an odd size both indexes name the same element, with an even size the two
    // middle ones are averaged.
    EXPECT_EQ(Cached(*layer, kP50),
              (kept[(kept.size() - 1) / 2].first + kept[kept.size() / 2].first) / 2.0);
  }
}

// Each ReportStats call is one hand-over to the collector. With OnlyReportNonZero the zero minimum
// and average vanish and only the count of 2 remains. The layer's own prefix joins the name with
// an underscore, before the dot and the statistic.
TEST(Layer, ReportsEnabledStatisticsByName) {
  FakeRuntime rt;
  auto sc = std::make_shared<CaptureCollector>();
  auto plain = MakeLayer(rt, {.Retention = 1h, .EnabledStats = {kCount, kMin, kAvg}}, 1, sc);
  auto nonzero = MakeLayer(rt,
                           {.StatNamePrefix = "1m",
                            .OnlyReportNonZero = true,
                            .Retention = 1h,
                            .EnabledStats = {kCount, kMin, kAvg}},
                           1, sc);
  for (auto* l : {plain.get(), nonzero.get()}) {
    AddAll(*l, {0, 0});
    l->CacheStats();
    l->ReportStats();
  }
  auto reports = sc->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0], ElementsAre(Pair("svc|errors.avg", 0), Pair("svc|errors.count", 2),
                                      Pair("svc|errors.min", 0)));
  EXPECT_THAT(reports[1], ElementsAre(Pair("svc|errors_1m.count", 2)));

  // After a skipped roll-up every statistic it reports is 0.
  plain->SetRollupSkipped(true);
  plain->ReportStats();
  EXPECT_THAT(sc->Reports()[2], ElementsAre(Pair("svc|errors.avg", 0), Pair("svc|errors.count", 0),
                                            Pair("svc|errors.min", 0)));
  EXPECT_EQ(plain->Name(), "layer-1 0s:1h0m0s svc|errors");
  EXPECT_EQ(LayerName(1, {.Resolution = 1min, .Retention = 1h}, "own", "svc|errors"),
            "layer-1 1m0s:1h0m0s own|svc|errors");
}

// The subscription lasts from Start to Stop, or to destruction if Stop was never called, and must
// be given up exactly once. A leftover one would let the bus call a layer that is gone.
TEST(Layer, PrometheusLabelsAndSubscriptionFollowStartAndStop) {
  FakeRuntime rt;
  rt.attributes->tags = {{"globPath", "/var/log/*.log"}, {"region", "eu"}, {"namespace_name", "a"}};
  LayerParams p;
  p.idx = 1;
  p.stat_name_prefix = "svc|errors";
  p.src_id = "src-1";
  p.def = {.Retention = 1h, .EnabledStats = {kCount}};
  p.custom_attrs = {{"namespace_name", "b"}, {std::string(kMetricNameOverrideKey), "errors"}};
  p.reports_in_prometheus = true;
  {
    auto layer = NewLayer(rt, p);
    ASSERT_TRUE(layer);
    // Built, not started: nobody can call it through the event bus yet.
    EXPECT_TRUE(rt.events->Log().empty());
    ASSERT_TRUE((*layer)->Start(Background()));
    EXPECT_THAT(rt.events->Log(), ElementsAre("sub register-custom-tags.src-1"));
    model::EventData other{std::string(model::kRegisterCustomTagsEvent), "src-1", std::string("x")};
    EXPECT_TRUE(rt.events->Emit(other));  // a payload of another type changes nothing
    model::EventData update{std::string(model::kRegisterCustomTagsEvent), "src-1",
                            model::TagsData{{{"containerName", "c1"}}, {}}};
    EXPECT_TRUE(rt.events->Emit(update));
    (void)(*layer)->Stop(Background());
    EXPECT_THAT(rt.events->Log(),
                ElementsAre("sub register-custom-tags.src-1", "unsub register-custom-tags.src-1"));
  }
  // Destroyed after Stop: no second unsubscription.
  EXPECT_EQ(rt.events->Log().size(), 2u);

  // A started layer that is dropped without Stop unsubscribes as it goes.
  {
    auto layer = NewLayer(rt, p);
    ASSERT_TRUE((*layer)->Start(Background()));
  }
  EXPECT_EQ(rt.events->Log().back(), "unsub register-custom-tags.src-1");
}

// A layer asked to report to Prometheus does so with or without a source: the source only
// brings labels (and their updates).
TEST(Layer, ReportsToPrometheusWhenAskedWithOrWithoutASource) {
  runtime::env::Set("FQ_PROM_PORT", "0");  // a free port
  FakeRuntime rt;
  promstats::Start(*rt.logger, true, true);
  struct Case {
    std::string prefix;
    std::string src_id;
    bool prometheus;
    std::string line;  // "" when the statistic must not be on the page
  };
  rt.attributes->tags = {{"globPath", "/var/log/*.log"}};
  // The trailing newline in each expected line pins the end of the value, so 2 cannot match the
  // start of 25. Two cases have a source, yet the log checked at the end holds one subscription:
  // the source that does not report to Prometheus does not subscribe.
  const Case cases[] = {
      {"svc|plain", "", true, "fernquill_plain_count 2\n"},
      {"svc|sourced", "src-1", true, "fernquill_sourced_count{globPath=\"/var/log/*.log\"} 2\n"},
      {"svc|quiet", "", false, ""},
      {"svc|quiet_sourced", "src-1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    LayerParams p;
    p.idx = 1;
    p.stat_name_prefix = c.prefix;
    p.src_id = c.src_id;
    p.def = {.Retention = 1h, .EnabledStats = {kCount}};
    p.reports_in_prometheus = c.prometheus;
    auto layer = NewLayer(rt, p);
    ASSERT_TRUE(layer) << layer.error().message();
    ASSERT_TRUE((*layer)->Start(Background()));
    AddAll(**layer, {1, 1});
    (*layer)->CacheStats();
    (*layer)->ReportStats();
    const std::string page = promstats::Exposition();
    // Drops the four characters of "svc|", which do not appear in the exported name.
    const std::string name = "fernquill_" + c.prefix.substr(4) + "_count";
    if (c.line.empty()) {
      EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr(name)));
    } else {
      EXPECT_THAT(page, ::testing::HasSubstr(c.line));
    }
    (void)(*layer)->Stop(Background());
    // Only a source's series go with their layer: an unlabelled one may be another layer's too.
    if (!c.line.empty()) {
      // Both sides are booleans: the line must be gone after Stop exactly when the layer had a
      // source.
      EXPECT_EQ(promstats::Exposition().find(c.line) == std::string::npos, !c.src_id.empty());
    }
  }
  // Only the layers made for a source follow its tags.
  EXPECT_THAT(rt.events->Log(),
              ElementsAre("sub register-custom-tags.src-1", "unsub register-custom-tags.src-1"));
  promstats::Stop();
  promstats::internal::ResetLoggerForTesting();
}

TEST(CalculateForAll, ScoresEachValueAgainstTheOnesBefore) {
  FakeRuntime rt;
  // The leading 0 gives no row and stays out of the window. If it counted, the second 5 would be
  // measured against 0 and 5 and score 10 instead of 0. The final 50 lies 45 above a floor spread
  // of 0.05, far beyond the top score of 100.
  auto rows = CalculateForAll(rt, {kAnomaly1}, {0, 5, 5, 5, 50}, true, 0.01, 10);
  ASSERT_TRUE(rows);
  std::vector<double> scores;
  for (const auto& r : *rows) scores.push_back(r.at(kAnomaly1));
  EXPECT_THAT(scores, ElementsAre(0, 0, 0, 100));

  // Without an anomaly statistic the cache is never refreshed.
  auto counts = CalculateForAll(rt, {kCount}, {1, 2}, false, 0, 10);
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[1].at(kCount), 0);
}

}  // namespace
}  // namespace fq::metrics::histogram
