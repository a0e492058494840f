#include "fq/metrics/histogram/histogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "fq/base/task.h"
#include "fq/metrics/stats_server.h"
#include "metrics/histogram/fakes.h"
#include "support/health_summary.h"

namespace fq::metrics::histogram {
namespace {

using namespace std::chrono_literals;
using testing::CaptureCollector;
using ::testing::ElementsAre;
using testing::FakeRuntime;
using ::testing::Pair;

TEST(Histogram, ValidationNamesTheFirstFault) {
  struct Case {
    const char* name;
    std::vector<LayerDef> defs;
    std::string error;
  };
  const Case cases[] = {
      {"one layer", {{}}, "should have at least 1 layers"},
      {"layer 0 resolution",
       {{.Resolution = 1s}, {.Resolution = 1min}},
       "layer 0 should have 0 resolution for actual data points"},
      {"layer 1 zero", {{}, {}}, "layer 1 resolution should be greater than 0"},
      {"layer 1 negative",
       {{}, {.Resolution = -1min}},
       "layer 1 resolution should be greater than 0"},
      {"retention",
       {{}, {.Resolution = 1min, .Retention = 1h}, {.Resolution = 1min, .Retention = 90s}},
       "layer 2 - retention: 1m30s should be multiplier of histogram's minResolution: 60000000000"},
      {"resolution",
       {{}, {.Resolution = 1min, .Retention = 1h}, {.Resolution = 90s, .Retention = 3min}},
       "layer 2 - resolution: 1m30s should be multiplier of histogram's minResolution: "
       "60000000000"},
  };
  FakeRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewHistogram(rt, "svc|errors", c.defs, nullptr);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
    auto noop = OrNoOp(std::move(h));
    EXPECT_NE(dynamic_cast<NoOpHistogram*>(noop.get()), nullptr);
    noop->RecordValue(1);  // ignores everything
    EXPECT_TRUE(noop->Start(Background()));
  }
  // Processors and aggregators build their own layer kinds, and every mode can keep the
  // layers local.
  for (const char* mode : {"processor", "aggregator"}) {
    rt.mode = mode;
    for (bool local : {false, true}) {
      std::vector<Option> options;
      if (local) options.push_back(WithRemoteAggregatorDisabled());
      EXPECT_TRUE(
          NewHistogram(rt, "x", {{}, {.Resolution = 1min, .Retention = 1min}}, nullptr, options))
          << mode;
    }
  }
  rt.mode = "martian";
  auto h = NewHistogram(rt, "x", {{}, {.Resolution = 1min, .Retention = 1min}}, nullptr);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "agent mode \"martian\" is not supported by histogram factory");
}

TEST(Histogram, ProcessorModeTicks) {
  struct Case {
    Duration resolution;
    bool disabled;
    Duration tick;
  };
  const Case cases[] = {{60s, false, 12s}, {20s, false, 5s}, {25s, false, 5s}, {60s, true, 60s}};
  for (const auto& c : cases) {
    EXPECT_EQ(TickFor("processor", c.disabled, c.resolution), c.tick) << c.resolution.count();
  }
  EXPECT_EQ(TickFor("standalone", false, 60s), 60s);
}

class HistogramTest : public ::testing::Test {
 protected:
  std::shared_ptr<Histogram> Make(std::vector<LayerDef> defs, std::vector<Option> options = {},
                                  std::string name = "svc|errors") {
    auto h = NewHistogram(rt, std::move(name), std::move(defs), sc, std::move(options));
    EXPECT_TRUE(h) << h.error().message();
    return *h;
  }
  // One tick: waits until the ticker is armed, advances, and waits for `reports` reports.
  void Tick(Duration d, size_t reports) {
    ASSERT_TRUE(rt.clock.WaitForArmed(1));
    rt.clock.Advance(d);
    ASSERT_TRUE(sc->WaitFor(reports)) << "got " << sc->Size();
  }

  FakeRuntime rt;
  std::shared_ptr<CaptureCollector> sc = std::make_shared<CaptureCollector>();
};

TEST_F(HistogramTest, TwoLayersReportEachMinute) {
  auto h = Make({{.EnabledStats = {kCount}},
                 {.StatNamePrefix = "1h",
                  .Resolution = 1min,
                  .RollupFn = AggregateFn::kSum,
                  .Retention = 1h,
                  .EnabledStats = {kAvg, kAnomaly1}}});
  ASSERT_TRUE(h->Start(Background()));
  for (int i = 0; i < 3; ++i) h->RecordValue(1);
  Tick(1min, 2);
  auto r = sc->Reports();
  EXPECT_THAT(r[0], ElementsAre(Pair("svc|errors.count", 3)));
  EXPECT_THAT(r[1], ElementsAre(Pair("svc|errors_1h.anomaly1", 0), Pair("svc|errors_1h.avg", 3)));

  h->RecordValue(1);
  Tick(1min, 4);
  r = sc->Reports();
  EXPECT_THAT(r[2], ElementsAre(Pair("svc|errors.count", 1)));
  // One value before it (3): no spread yet, so no score; the hour's mean of 3 and 1 is 2.
  EXPECT_THAT(r[3], ElementsAre(Pair("svc|errors_1h.anomaly1", 0), Pair("svc|errors_1h.avg", 2)));
  ASSERT_TRUE(h->Stop(Background()));
}

// A histogram has no thread of its own: 200 of them, each rolled up at its tick with its own
// values, run on the few shared "histogram" threads.
TEST_F(HistogramTest, ManyHistogramsRollUpOnAFewSharedThreads) {
  constexpr int kMany = 200;
  std::vector<std::shared_ptr<Histogram>> all;
  for (int i = 0; i < kMany; ++i) {
    all.push_back(Make(
        {{.EnabledStats = {kCount}},
         {.StatNamePrefix = "1h", .Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}},
        {}, "svc|h" + std::to_string(i)));
    ASSERT_TRUE(all.back()->Start(Background()));
    for (int v = 0; v <= i % 3; ++v) all.back()->RecordValue(1);
  }
  // One call armed on the clock for every histogram's next interval end.
  ASSERT_TRUE(rt.clock.WaitForArmed(1));
  EXPECT_EQ(rt.clock.Armed(), 1u);
  rt.clock.Advance(1min);
  ASSERT_TRUE(sc->WaitFor(2 * kMany)) << "got " << sc->Size();
  int threads = 0;
  for (const auto& t : RunningTasks()) threads += t.name == "histogram" ? 1 : 0;
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 4);
  std::map<std::string, double> counts;
  for (const auto& r : sc->Reports()) {
    for (const auto& [name, value] : r) {
      if (name.ends_with(".count") && name.find('_') == std::string::npos) counts[name] = value;
    }
  }
  ASSERT_EQ(counts.size(), static_cast<size_t>(kMany));
  for (int i = 0; i < kMany; ++i) {
    EXPECT_EQ(counts["svc|h" + std::to_string(i) + ".count"], 1 + i % 3) << i;
  }
  for (auto& h : all) ASSERT_TRUE(h->Stop(Background()));
}

// Each histogram's intervals end one period after its own start, whatever the others do: two
// started 20 s apart report at 60, 80 and 120 s, nothing in between.
TEST_F(HistogramTest, EachHistogramKeepsItsOwnPhase) {
  auto layers = [] {
    return std::vector<LayerDef>{
        {.EnabledStats = {kCount}},
        {.StatNamePrefix = "1h", .Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}};
  };
  auto first = Make(layers(), {}, "svc|first");
  ASSERT_TRUE(first->Start(Background()));
  rt.clock.Advance(20s);
  auto second = Make(layers(), {}, "svc|second");
  ASSERT_TRUE(second->Start(Background()));
  first->RecordValue(1);
  second->RecordValue(1);
  rt.clock.Advance(39s);  // 59 s
  EXPECT_EQ(sc->Size(), 0u);
  rt.clock.Advance(1s);  // 60 s: the first's end
  ASSERT_TRUE(sc->WaitFor(2));
  auto r = sc->Reports();
  EXPECT_THAT(r[0], ElementsAre(Pair("svc|first.count", 1)));
  rt.clock.Advance(19s);  // 79 s: nothing more is due
  ASSERT_TRUE(rt.clock.WaitForArmed(1));
  EXPECT_EQ(sc->Size(), 2u);
  rt.clock.Advance(1s);  // 80 s: the second's end
  ASSERT_TRUE(sc->WaitFor(4));
  r = sc->Reports();
  EXPECT_THAT(r[2], ElementsAre(Pair("svc|second.count", 1)));
  rt.clock.Advance(39s);  // 119 s
  ASSERT_TRUE(rt.clock.WaitForArmed(1));
  EXPECT_EQ(sc->Size(), 4u);
  rt.clock.Advance(1s);  // 120 s: the first's next end
  ASSERT_TRUE(sc->WaitFor(6));
  EXPECT_THAT(sc->Reports()[4], ElementsAre(Pair("svc|first.count", 0)));
  ASSERT_TRUE(first->Stop(Background()));
  ASSERT_TRUE(second->Stop(Background()));
}

// Histograms of several periods and phases on one clock, started, stopped and dropped at
// different times: each reports at its own interval ends (one period after its start, then every
// period) and once more when it stops, second by second, and the clock holds one armed call
// while any histogram is scheduled.
TEST_F(HistogramTest, SharedScheduleKeepsEveryHistogramsEnds) {
  struct Hist {
    const char* name;
    Duration period;
    Duration start;
    std::optional<Duration> stop;
    bool drop = false;  // the last reference goes instead of a Stop
  };
  struct Case {
    const char* name;
    std::vector<Hist> hists;
  };
  const std::vector<Case> cases = {
      {"one phase", {{"a", 1min, 0s}, {"b", 1min, 0s}, {"c", 1min, 0s, 90s}}},
      {"phases and periods",
       {{"a", 1min, 0s}, {"b", 1min, 20s}, {"c", 20s, 5s}, {"d", 90s, 30s}, {"e", 1min, 20s}}},
      {"stopped and dropped mid-interval",
       {{"a", 1min, 0s, 30s},
        {"b", 1min, 0s, 61s, true},
        {"c", 30s, 10s, 100s},
        {"d", 30s, 10s, 40s, true},
        {"e", 1min, 0s}}},
      {"stopped at its own end and started after the others stopped",
       {{"a", 20s, 0s, 60s}, {"b", 1min, 0s, 60s, true}, {"c", 1min, 100s}}},
  };
  constexpr int kSeconds = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime run;
    auto got = std::make_shared<CaptureCollector>();
    std::map<std::string, std::shared_ptr<Histogram>> live;
    std::map<std::string, int> want;  // layer 0 reports so far, by histogram
    size_t want_total = 0;
    for (int t = 0; t <= kSeconds; ++t) {
      const Duration now = std::chrono::seconds(t);
      for (const auto& h : c.hists) {
        if (h.start == now) {
          auto made = NewHistogram(run, h.name,
                                   {{.EnabledStats = {kCount}},
                                    {.StatNamePrefix = "1h",
                                     .Resolution = h.period,
                                     .Retention = 1h,
                                     .EnabledStats = {kCount}}},
                                   got);
          ASSERT_TRUE(made);
          ASSERT_TRUE((*made)->Start(Background()));
          live[h.name] = *made;
        }
        if (h.stop == now) {
          if (h.drop) {
            live.erase(h.name);
          } else {
            ASSERT_TRUE(live[h.name]->Stop(Background()));
          }
          ++want[h.name];
          want_total += 2;
        }
        // The ends that fell while advancing to `now`.
        if (now > h.start && (!h.stop || now <= *h.stop) && (now - h.start) % h.period == 0s) {
          ++want[h.name];
          want_total += 2;
        }
      }
      ASSERT_TRUE(got->WaitFor(want_total)) << t << " s: got " << got->Size();
      std::map<std::string, int> seen;
      for (const auto& r : got->Reports()) {
        for (const auto& [key, v] : r) {
          if (key.ends_with(".count") && key.find('_') == std::string::npos) {
            ++seen[key.substr(0, key.size() - 6)];
          }
        }
      }
      std::erase_if(want, [](const auto& kv) { return kv.second == 0; });
      ASSERT_EQ(seen, want) << t << " s";
      bool scheduled = false;
      for (const auto& h : c.hists) scheduled |= h.start <= now && (!h.stop || now < *h.stop);
      EXPECT_EQ(run.clock.Armed(), scheduled ? 1u : 0u) << t << " s";
      run.clock.Advance(1s);
    }
    for (auto& [name, h] : live) ASSERT_TRUE(h->Stop(Background()));
  }
}

// Histograms whose ends fall together take their turns one after another in one job: a value
// recorded while an earlier one's turn runs counts in the interval that ends for a histogram whose
// turn is still to come, and in the next for the one whose turn drained its queue already; a stop
// asked for while the turns run (its own, or one still to come) ends after the interval's report.
TEST_F(HistogramTest, TurnsTakenTogetherKeepEachHistogramsInterval) {
  // Holds the first report of "a" until opened.
  class Gate final : public StatCollector {
   public:
    explicit Gate(std::shared_ptr<CaptureCollector> to) : to_(std::move(to)) {}
    void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) override {
      to_->Enqueue(item, attrs);
    }
    void EnqueueAll(const std::map<std::string, double>& stats,
                    const std::vector<KeyVal>& attrs) override {
      if (stats.contains("a.count")) {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
      to_->EnqueueAll(stats, attrs);
    }
    std::optional<std::map<std::string, std::shared_ptr<Stat>>> Peek() override {
      return std::nullopt;
    }
    bool WaitEntered() {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, 10s, [&] { return entered_; });
    }
    void Open() {
      std::lock_guard lock(mu_);
      open_ = true;
      cv_.notify_all();
    }

   private:
    std::shared_ptr<CaptureCollector> to_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
  };
  auto gate = std::make_shared<Gate>(sc);
  std::map<std::string, std::shared_ptr<Histogram>> h;
  for (const char* name : {"a", "b", "c"}) {
    auto made = NewHistogram(
        rt, name,
        {{.EnabledStats = {kCount}},
         {.StatNamePrefix = "1h", .Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}},
        gate);
    ASSERT_TRUE(made);
    h[name] = *made;
    ASSERT_TRUE(h[name]->Start(Background()));
  }
  rt.clock.Advance(1min);  // all three ends at once: a's turn first
  ASSERT_TRUE(gate->WaitEntered());
  h["a"]->RecordValue(7);  // after a's drain: its next interval (the stop's)
  h["b"]->RecordValue(5);  // before b's turn: this interval
  std::thread stop_a([&] { EXPECT_TRUE(h["a"]->Stop(Background())); });
  std::thread stop_c([&] { EXPECT_TRUE(h["c"]->Stop(Background())); });
  gate->Open();
  stop_a.join();
  stop_c.join();
  ASSERT_TRUE(sc->WaitFor(10)) << "got " << sc->Size();
  auto counts = [&] {
    std::map<std::string, std::vector<double>> by;
    for (const auto& r : sc->Reports()) {
      for (const auto& [key, v] : r) {
        if (key.ends_with(".count") && key.find('_') == std::string::npos) {
          by[key.substr(0, key.size() - 6)].push_back(v);
        }
      }
    }
    return by;
  };
  EXPECT_THAT(counts(), ElementsAre(Pair("a", ElementsAre(0, 1)), Pair("b", ElementsAre(1)),
                                    Pair("c", ElementsAre(0, 0))));
  EXPECT_EQ(rt.clock.Armed(), 1u);  // b's next end
  rt.clock.Advance(1min);
  ASSERT_TRUE(sc->WaitFor(12));
  EXPECT_THAT(counts()["b"], ElementsAre(1, 0));
  ASSERT_TRUE(h["b"]->Stop(Background()));
  EXPECT_EQ(rt.clock.Armed(), 0u);
}

TEST_F(HistogramTest, AverageRollupOfThreeValues) {
  auto h = Make({{.EnabledStats = {kCount, kSum, kAvg, kMin, kMax}},
                 {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount, kAvg}}},
                {}, "svc|lat");
  ASSERT_TRUE(h->Start(Background()));
  for (double v : {1.0, 2.0, 3.0}) h->RecordValue(v);
  Tick(1min, 2);
  auto r = sc->Reports();
  EXPECT_THAT(r[0],
              ElementsAre(Pair("svc|lat.avg", 2), Pair("svc|lat.count", 3), Pair("svc|lat.max", 3),
                          Pair("svc|lat.min", 1), Pair("svc|lat.sum", 6)));
  EXPECT_THAT(r[1], ElementsAre(Pair("svc|lat.avg", 2), Pair("svc|lat.count", 1)));
  (void)h->Stop(Background());
}

TEST_F(HistogramTest, ConcurrentRecordersLoseNothing) {
  auto h = Make({{.EnabledStats = {kCount, kSum}},
                 {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}});
  ASSERT_TRUE(h->Start(Background()));
  std::vector<std::thread> recorders;
  for (int t = 0; t < 4; ++t) {
    recorders.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) h->RecordValue(1);  // far more than the queue holds
    });
  }
  for (auto& r : recorders) r.join();
  Tick(1min, 2);
  EXPECT_THAT(sc->Reports()[0],
              ElementsAre(Pair("svc|errors.count", 10000), Pair("svc|errors.sum", 10000)));
  EXPECT_EQ(*h->Health().Metrics.Find("dropped_values"), Value::Int64(0));
  (void)h->Stop(Background());
}

// A layer 0 that keeps its values (percentiles) holds them for its interval and two seconds
// more. Values recorded early in an interval wait in the queue until the roll-up drains them;
// they still carry the time they were recorded, so the roll-up after the next drops them: one
// window reports them, the next one reports zero.
TEST_F(HistogramTest, QueuedValuesCountInTheWindowTheyWereRecordedInOnly) {
  auto h = Make({{.Retention = 12s, .EnabledStats = {kCount, kAvg, kP95, kP99}},
                 {.Resolution = 10s, .RollupFn = AggregateFn::kAvg, .Retention = 3h}});
  ASSERT_TRUE(h->Start(Background()));
  for (int i = 1; i <= 40; ++i) h->RecordValue(i * 5);
  Tick(10s, 2);
  auto r = sc->Reports();
  EXPECT_EQ(r[0]["svc|errors.count"], 40);
  EXPECT_EQ(r[0]["svc|errors.avg"], 102.5);
  Tick(10s, 4);
  r = sc->Reports();
  EXPECT_EQ(r[2]["svc|errors.count"], 0) << "the values of the first window were reported again";
  EXPECT_EQ(r[2]["svc|errors.p99"], 0);
  ASSERT_TRUE(h->Stop(Background()));
}

TEST_F(HistogramTest, SkipRollupWhenNoDataReportsZeros) {
  auto h = Make({{.EnabledStats = {kCount}},
                 {.Resolution = 1min,
                  .RollupFn = AggregateFn::kSum,
                  .SkipRollupWhenNoData = true,
                  .Retention = 1h,
                  .EnabledStats = {kCount, kAvg}}});
  ASSERT_TRUE(h->Start(Background()));
  h->RecordValue(5);
  Tick(1min, 2);
  EXPECT_THAT(sc->Reports()[1],
              ElementsAre(Pair("svc|errors.avg", 5), Pair("svc|errors.count", 1)));
  Tick(1min, 4);  // nothing recorded: layer 1 receives nothing and reports 0 for everything
  EXPECT_THAT(sc->Reports()[3],
              ElementsAre(Pair("svc|errors.avg", 0), Pair("svc|errors.count", 0)));
  (void)h->Stop(Background());
}

TEST_F(HistogramTest, InitialReportBeforeAnyValue) {
  auto h = Make(
      {{.EnabledStats = {kCount}}, {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}},
      {WithInitialReport()});
  ASSERT_TRUE(h->Start(Background()));
  ASSERT_TRUE(sc->WaitFor(2));
  EXPECT_THAT(sc->Reports()[0], ElementsAre(Pair("svc|errors.count", 0)));
  EXPECT_EQ(rt.clock.Armed(), 1u);  // nothing advanced: the ticker has not fired
  (void)h->Stop(Background());
}

// A new group's first value, recorded while the initial report may be rolling up: it counts in
// one report only (the initial one or the first interval's), and only while the histogram runs.
TEST_F(HistogramTest, WaitingRecorderCountsOnceAndOnlyWhileRunning) {
  auto h = Make(
      {{.EnabledStats = {kCount}},
       {.StatNamePrefix = "1h", .Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}},
      {WithInitialReport()});
  const double first[] = {0, 0};
  h->RecordValuesWaiting(first);  // not running yet: dropped and counted
  EXPECT_EQ(*h->Health().Metrics.Find("dropped_values"), Value::Int64(2));
  ASSERT_TRUE(h->Start(Background()));
  h->RecordValuesWaiting(std::span<const double>(first, 1));
  // The initial report runs on the shared pool: the clock moves once it is in.
  ASSERT_TRUE(sc->WaitFor(2)) << "got " << sc->Size();
  Tick(1min, 4);
  double counted = 0;
  for (const auto& report : sc->Reports()) {
    for (const auto& [name, value] : report) {
      if (name == "svc|errors.count") counted += value;
    }
  }
  EXPECT_EQ(counted, 1);
  ASSERT_TRUE(h->Stop(Background()));
  h->RecordValuesWaiting(std::span<const double>(first, 1));
  EXPECT_EQ(*h->Health().Metrics.Find("dropped_values"), Value::Int64(3));
}
TEST_F(HistogramTest, ChildNeverRollsUpOnItsOwnTicks) {
  auto h = Make(
      {{.EnabledStats = {kCount}}, {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}},
      {WithChildHistogram()});
  ASSERT_TRUE(h->Start(Background()));
  h->RecordValue(1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rt.clock.WaitForArmed(1));
    rt.clock.Advance(1min);
  }
  h->Rollup(false);  // the parent's roll-up
  ASSERT_TRUE(sc->WaitFor(2));
  ASSERT_TRUE(h->Stop(Background()));
  EXPECT_EQ(sc->Size(), 2u);
}

TEST_F(HistogramTest, MiddleLayerReportsWhenItsPairIsDue) {
  auto h = Make({{.EnabledStats = {kCount}},
                 {.Resolution = 1min,
                  .RollupFn = AggregateFn::kSum,
                  .Retention = 10min,
                  .EnabledStats = {kSum}},
                 {.StatNamePrefix = "5m",
                  .Resolution = 5min,
                  .RollupFn = AggregateFn::kSum,
                  .Retention = 1h,
                  .EnabledStats = {kSum}}});
  ASSERT_TRUE(h->Start(Background()));
  h->RecordValue(1);
  Tick(1min, 3);  // never rolled into: every pair is due at the first tick
  h->RecordValue(1);
  Tick(1min, 4);  // layer 0 only: the upper pair is due again five minutes later
  auto r = sc->Reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_THAT(r[2], ElementsAre(Pair("svc|errors_5m.sum", 1)));
  EXPECT_THAT(r[3], ElementsAre(Pair("svc|errors.count", 1)));
}

// A stop (a reload stops the previous run) cuts the interval short: every layer reports what it
// holds, so values recorded since the last tick reach the collector instead of being dropped.
TEST_F(HistogramTest, StopReportsTheIntervalItCutsShort) {
  auto h = Make({{.EnabledStats = {kCount}},
                 {.StatNamePrefix = "1m",
                  .Resolution = 1min,
                  .RollupFn = AggregateFn::kSum,
                  .Retention = 1h,
                  .EnabledStats = {kSum}}});
  ASSERT_TRUE(h->Start(Background()));
  h->RecordValue(1);
  Tick(1min, 2);
  h->RecordValue(1);
  h->RecordValue(1);
  ASSERT_TRUE(h->Stop(Background()));
  auto r = sc->Reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_THAT(r[2], ElementsAre(Pair("svc|errors.count", 2)));
  EXPECT_THAT(r[3], ElementsAre(Pair("svc|errors_1m.sum", 3)));  // the hour it keeps
  EXPECT_EQ(*h->Health().Metrics.Find("dropped_values"), Value::Int64(0));
}

TEST_F(HistogramTest, LifecycleRegistersPublishesAndDropsWhenStopped) {
  auto h = Make(
      {{.EnabledStats = {kCount}}, {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}},
      {WithOwner("rule")});
  EXPECT_EQ(h->Name(), "rule|svc|errors");
  h->RecordValue(1);  // not running: dropped and counted, never blocking
  EXPECT_EQ(*h->Health().Metrics.Find("dropped_values"), Value::Int64(1));
  EXPECT_EQ(*h->Health().Metrics.Find("running"), Value(false));

  ASSERT_TRUE(h->Start(Background()));
  ASSERT_TRUE(h->Start(Background()));  // a second Start does nothing
  auto reporter = rt.health->Get("rule|svc|errors");
  ASSERT_NE(reporter, nullptr);
  auto health = reporter->Health();
  EXPECT_EQ(health.Status, "ok");
  EXPECT_EQ(*health.Metrics.Find("component"), Value("histogram"));
  EXPECT_EQ(*health.Metrics.Find("running"), Value(true));
  std::vector<std::string> keys;
  for (const auto& [key, value] : health.Metrics) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("component", "dropped_values", "running")) << "in byte order";
  EXPECT_EQ(fq::test::SummaryOf(*reporter), "ok histogram");
  EXPECT_EQ(testing::CountAt(*rt.logger, "DEBUG", "histogram rule|svc|errors started"), 1u);

  ASSERT_TRUE(h->Stop(Background()));
  ASSERT_TRUE(h->Stop(Background()));
  EXPECT_THAT(rt.health->Events(), ElementsAre("+rule|svc|errors", "-rule|svc|errors"));
  EXPECT_EQ(fq::test::SummaryOf(*reporter), "nok histogram");
  EXPECT_EQ(fq::test::SummaryFromHealth(*reporter), "nok histogram");
  EXPECT_EQ(testing::CountAt(*rt.logger, "DEBUG", "histogram rule|svc|errors is stopped"), 1u);
  EXPECT_FALSE(h->Start(Background()));  // not started again after Stop
  h->RecordValue(1);
  EXPECT_EQ(*h->Health().Metrics.Find("dropped_values"), Value::Int64(2));
}

TEST_F(HistogramTest, ConfigTestStopRollsUpOnceMore) {
  rt.config_test = true;
  auto h = Make({{.EnabledStats = {kCount}},
                 {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}});
  ASSERT_TRUE(h->Start(Background()));
  h->RecordValue(1);
  Tick(1min, 2);
  // Not due, but a configuration test rolls every pair up once more as the histogram stops.
  ASSERT_TRUE(h->Stop(Background()));
  EXPECT_EQ(sc->Size(), 4u);
}

TEST_F(HistogramTest, AddBatchOnALocalLayerIsRefused) {
  auto h = Make({{.EnabledStats = {kCount}},
                 {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}});
  h->AddBatch({{"svc|errors.count", 3}}, nullptr);
  EXPECT_EQ(
      testing::CountAt(*rt.logger, "ERROR", "Layer 0 of svc|errors is not HistogramMergeLayer"),
      1u);
  EXPECT_EQ(testing::CountAt(*rt.logger, "DEBUG", "Created new histogram: svc|errors"), 1u);
}

TEST_F(HistogramTest, StopWaitsOnlyUntilTheDeadline) {
  auto h = Make({{.EnabledStats = {kCount}},
                 {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kCount}}});
  ASSERT_TRUE(h->Start(Background()));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();  // a deadline already over: Stop withdraws the registrations in any case
  (void)h->Stop(ctx);
  EXPECT_THAT(rt.health->Events(), ElementsAre("+svc|errors", "-svc|errors"));
}

}  // namespace
}  // namespace fq::metrics::histogram
