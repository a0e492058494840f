// Histograms split between processors and an aggregator: the merger layer that takes what
// processors send, the remote layers that send it (both service versions, through the
// retry queue on the fake clock) and the factory rows of the two modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ddsketch.pb.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/histogram/layer.h"
#include "fq/metrics/percentile/percentile.h"
#include "fq/runtime/host.h"
#include "metrics/histogram/fakes.h"

namespace fq::metrics::histogram {
namespace {

using namespace std::chrono_literals;
using testing::CaptureCollector;
using ::testing::ElementsAre;
using testing::FakeRuntime;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Layer 0 names a statistic prefix + "." + name, as in "web|errors_latency.count"; a layer with
// StatNamePrefix "1m" yields "web|errors_latency_1m.count".
constexpr const char* kName = "web|errors_latency";

// Uses the accuracy from GetPercentileRelAcc() because a merge refuses a sketch of another index
// mapping, which the 0.05 sketch further down provokes.
std::shared_ptr<DDSketch> SketchOf(std::vector<double> values) {
  auto s = std::move(*percentile::NewClient(GetPercentileRelAcc()));
  EXPECT_TRUE(s->Add(values));
  auto message = std::make_shared<DDSketch>();
  s->ToProto(message.get());
  return message;
}

// Merges the message into a fresh sketch and counts the values there. The merge itself checks that
// the message is readable at the current accuracy; a sketch without values gives 0.
double SketchSize(const DDSketch& message) {
  auto s = std::move(*percentile::NewClient(GetPercentileRelAcc()));
  EXPECT_TRUE(s->Merge(message));
  return s->Size();
}

// A template because the v1 and v2 requests are unrelated types with the same accessor. The copy
// into std::map lets a test index by name, and an absent name then reads as 0.
template <class Request>
std::map<std::string, float> Lower(const Request& r) {
  return {r.lowerstats().begin(), r.lowerstats().end()};
}

TEST(MergeStat, AddsUpKeepsExtremesAndDerivesTheAverage) {
  using In = std::vector<std::pair<std::string, double>>;
  // 16777217 is 2^24 + 1, which a 32-bit float would round back to 16777216. The lone maximum of
  // -2 would come out as 0 if merging started from zero. In the average case (6 + 10) / (2 + 2) =
  // 4, and the incoming 100 has no effect. Any merged statistic also writes "avg", which is 0 as
  // long as sum or count is missing.
  const struct {
    const char* name;
    In in;
    std::map<std::string, double> out;
  } cases[] = {
      {"counts add in 64 bits",
       {{"count", 16777216}, {"count", 1}},
       {{"avg", 0}, {"count", 16777217}}},
      {"a maximum starts from the first value", {{"max", -2}}, {{"avg", 0}, {"max", -2}}},
      {"a minimum keeps the least", {{"min", 3}, {"min", 1}, {"min", 2}}, {{"avg", 0}, {"min", 1}}},
      {"the average follows sum and count",
       {{"count", 2}, {"sum", 6}, {"avg", 100}, {"count", 2}, {"sum", 10}},
       {{"avg", 4}, {"count", 4}, {"sum", 16}}},
      {"other statistics are not merged", {{"stddev", 1}, {"p95", 2}, {"anomaly1", 3}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, double> into;
    for (const auto& [name, v] : c.in) {
      const bool merged = MergeStat(into, name, v);
      // "avg" counts as not merged although it appears in the output: it is derived from sum and
      // count, never taken from the input.
      EXPECT_EQ(merged, name != "avg" && name != "stddev" && name != "p95" && name != "anomaly1")
          << name;
    }
    EXPECT_EQ(into, c.out);
  }
}

// Builds one merger layer over a fake runtime. The runtime is declared before the layer so that it
// is destroyed after it. `sink` is a second view of the object that `layer` owns, and is null if
// the layer does not take remote statistics.
struct Merger {
  explicit Merger(std::vector<StatType> stats, bool prometheus = false) {
    LayerParams p;
    p.stat_name_prefix = kName;
    p.src_id = "src-1";
    p.def = {.EnabledStats = std::move(stats)};
    p.collector = sc;
    p.reports_in_prometheus = prometheus;
    auto made = NewMergerLayer(rt, p);
    EXPECT_TRUE(made) << made.error().message();
    layer = *made;
    sink = dynamic_cast<RemoteStatsSink*>(layer.get());
  }
  // CacheStats closes the interval and ReportStats hands it to the collector, so the order
  // matters. An interval without data still arrives as an empty report; otherwise back() would
  // return the previous one.
  std::map<std::string, double> Close() {
    layer->CacheStats();
    layer->ReportStats();
    return sc->Reports().back();
  }

  FakeRuntime rt;
  std::shared_ptr<CaptureCollector> sc = std::make_shared<CaptureCollector>();
  std::shared_ptr<HistogramLayer> layer;
  RemoteStatsSink* sink = nullptr;
};

TEST(MergerLayer, MergesOneIntervalOfBatchesAndStartsTheNextEmpty) {
  Merger m({kCount, kSum, kAvg, kMin, kMax, kP95});
  ASSERT_NE(m.sink, nullptr);
  // The values 1 to 100 are split in half so that p95 near 95 can come only from the merged
  // sketches: the upper half alone would give about 97.5, the lower about 48.
  std::vector<double> first, second;
  for (int i = 1; i <= 50; ++i) first.push_back(i);
  for (int i = 51; i <= 100; ++i) second.push_back(i);
  // The sent average of 3 must not survive: with the second batch, sum 16 over count 4 gives 4.
  m.sink->AddRemoteStats({{"count", 2}, {"sum", 6}, {"avg", 3}, {"min", 1}, {"max", 5}},
                         SketchOf(first).get());
  m.sink->AddRemoteStats({{"count", 2}, {"sum", 10}, {"min", 4}, {"max", 10}},
                         SketchOf(second).get());
  auto report = m.Close();
  EXPECT_THAT(report,
              ElementsAre(Pair("web|errors_latency.avg", 4), Pair("web|errors_latency.count", 4),
                          Pair("web|errors_latency.max", 10), Pair("web|errors_latency.min", 1),
                          Pair("web|errors_latency.p95", ::testing::DoubleNear(95, 0.95)),
                          Pair("web|errors_latency.sum", 16)));

  // The next interval: nothing arrived, so nothing is reported, the sketch included.
  EXPECT_TRUE(m.Close().empty());
  // The statistics arrive as floats and are kept as doubles, so 0.1f shows up as
  // 0.10000000149011612. Without a count the average stays 0 instead of dividing by zero, and
  // without a sketch there is no p95.
  m.sink->AddRemoteStats({{"sum", 0.1f}}, nullptr);
  EXPECT_THAT(m.Close(), ElementsAre(Pair("web|errors_latency.avg", 0),
                                     Pair("web|errors_latency.sum", 0.10000000149011612)));

  // A sketch of another accuracy is logged and the statistics stay.
  auto coarse = std::move(*percentile::NewClient(0.05));
  ASSERT_TRUE(coarse->Add(1));
  DDSketch other;
  coarse->ToProto(&other);
  // The refused sketch leaves no p95 in the report, but the count sent in the same call is kept.
  m.sink->AddRemoteStats({{"count", 1}}, &other);
  EXPECT_THAT(m.Close(),
              ElementsAre(Pair("web|errors_latency.avg", 0), Pair("web|errors_latency.count", 1)));
  // The layer name in the message carries index, resolution and retention, and the latter two are
  // 0s because the fixture sets neither.
  EXPECT_EQ(testing::CountAt(*m.rt.logger, "ERROR",
                             "mergerlayer-0 0s:0s web|errors_latency had error merging percentile "
                             "sketches, err: cannot merge a sketch of another index mapping"),
            1u);
}

// The error lists just the refused types, in the order they were enabled, so kCount is missing
// from it. MergeStat does not merge the two refused ones either.
TEST(MergerLayer, RefusesWhatItCannotMerge) {
  FakeRuntime rt;
  LayerParams p;
  p.stat_name_prefix = kName;
  p.def = {.EnabledStats = {kCount, kStddev, kAnomaly1}};
  auto made = NewMergerLayer(rt, p);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "histogram-merger-layer doesn't support stat types: [stddev anomaly1]. Supported ones: "
            "map[avg:true count:true max:true min:true p25:true p50:true p75:true p95:true "
            "p99:true sum:true], layer name: mergerlayer-0 0s:0s web|errors_latency");
}

TEST(MergerLayer, FollowsTheSourceTagsAndWarnsOfOtherEvents) {
  Merger m({kCount}, /*prometheus=*/true);
  // Start makes the subscription, scoped to the source id the fixture passed in as src_id.
  ASSERT_TRUE(m.layer->Start(Background()));
  EXPECT_THAT(m.rt.events->Log(), ElementsAre("sub register-custom-tags.src-1"));
  // Type and scope together must equal the subscribed topic, or Emit finds no subscriber and
  // returns false.
  model::EventData update{std::string(model::kRegisterCustomTagsEvent), "src-1",
                          model::TagsData{{{"containerName", "c1"}}, {}}};
  EXPECT_TRUE(m.rt.events->Emit(update));
  // The layer is handed an event of another type directly, since Emit would deliver only the topic
  // it subscribed to.
  auto* subscriber = dynamic_cast<model::Subscriber*>(m.layer.get());
  ASSERT_NE(subscriber, nullptr);
  subscriber->ProcessEvent({"another-event", "src-1", std::string("x")});
  EXPECT_EQ(testing::CountAt(*m.rt.logger, "WARN",
                             "HistogramMergerLayer mergerlayer-0 0s:0s web|errors_latency "
                             "received unsupported event"),
            1u);
  (void)m.layer->Stop(Background());
  EXPECT_EQ(m.rt.events->Log().back(), "unsub register-custom-tags.src-1");
}

// Layer 0 leaves its resolution, retention and name prefix at their defaults, while layer 1 covers
// a minute and puts "1m" into its names.
std::vector<LayerDef> TwoLayers(std::vector<StatType> lower = {kCount, kP95},
                                std::vector<StatType> upper = {kCount}) {
  return {{.EnabledStats = std::move(lower)},
          {.StatNamePrefix = "1m",
           .Resolution = 1min,
           .Retention = 1h,
           .EnabledStats = std::move(upper)}};
}

TEST(AggregatorHistogram, MergesBatchesIntoLayerZeroAndRollsUp) {
  FakeRuntime rt;
  // The mode decides which kinds of layers NewHistogram builds, so it has to be set before that
  // call.
  rt.mode = "aggregator";
  auto sc = std::make_shared<CaptureCollector>();
  auto h = NewHistogram(rt, kName, TwoLayers(), sc);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE((*h)->Start(Background()));
  (*h)->AddBatch({{"count", 3}}, SketchOf({1, 2, 3}));
  (*h)->AddBatch({{"count", 1}}, SketchOf({100}));
  (*h)->Rollup(true);
  ASSERT_EQ(sc->Size(), 2u);
  // Count is 3 + 1 = 4. The p95 of 1, 2, 3 and 100 is expected near 3, not 100: the rank 0.95 * 3
  // = 2.85 still falls on the third value.
  EXPECT_THAT(sc->Reports()[0],
              ElementsAre(Pair("web|errors_latency.count", 4),
                          Pair("web|errors_latency.p95", ::testing::DoubleNear(3, 0.03))));
  // The upper layer counts one closed interval of layer 0, not the four values inside it.
  EXPECT_THAT(sc->Reports()[1], ElementsAre(Pair("web|errors_latency_1m.count", 1)));
  ASSERT_TRUE((*h)->Stop(Background()));

  // Elsewhere layer 0 is not a merger layer: the batch is logged and dropped.
  FakeRuntime standalone;
  // The fake runtime's default mode is "standalone", in which AddBatch finds no merger at layer 0.
  auto local = NewHistogram(standalone, kName, TwoLayers(), nullptr);
  ASSERT_TRUE(local);
  (*local)->AddBatch({{"count", 3}}, nullptr);
  EXPECT_EQ(testing::CountAt(*standalone.logger, "ERROR",
                             "Layer 0 of web|errors_latency is not HistogramMergeLayer"),
            1u);
}

TEST(ProcessorHistogram, SendsEachIntervalOnceWithItsOwnSketch) {
  const struct {
    const char* name;
    std::vector<Option> options;
    bool v2;
  } cases[] = {
      {"workflow histogram: the first version", {WithStatAggMeta("key", {"a", "b"})}, false},
      {"reporter and group: the second version", {WithReporterAndGroupName("rep", "grp")}, true},
  };
  // The options pick the service version: with a reporter and group name the requests go to v2,
  // with aggregation metadata to v1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    rt.mode = "processor";
    auto sc = std::make_shared<CaptureCollector>();
    auto h = NewHistogram(rt, kName, TwoLayers({kCount}, {kP50}), sc, c.options);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE((*h)->Start(Background()));
    for (int i = 1; i <= 10; ++i) (*h)->RecordValue(i);
    (*h)->Rollup(true);
    auto wait = [&](size_t n) { return c.v2 ? rt.agg_v2->WaitFor(n) : rt.agg_v1->WaitFor(n); };
    // Sending is asynchronous. Waiting for the first request before the next roll-up keeps the two
    // intervals apart, because requests that wait together can be merged into one.
    ASSERT_TRUE(wait(1));
    (*h)->Rollup(true);  // an interval without values
    ASSERT_TRUE(wait(2));
    // Taken before the stop, which may send the (empty) interval it cuts short.
    const auto v1 = rt.agg_v1->Requests();
    const auto v2 = rt.agg_v2->Requests();
    ASSERT_TRUE((*h)->Stop(Background()));
    EXPECT_EQ(sc->Size(), 0u) << "the aggregator reports, not the processor";

    // Generic because the two versions have different request types; the expectations on the
    // shared fields are the same.
    auto check = [&](const auto& requests) {
      ASSERT_EQ(requests.size(), 2u);
      const auto& r = requests[0];
      EXPECT_EQ(r.stat_name_prefix(), kName);
      // The remote layer stands at index 1, in place of the local "1m" layer, and tells the
      // aggregator which layer the data belongs to.
      EXPECT_EQ(r.layer_index(), 1);
      // All five basic statistics are sent although the definitions enable just count and p50. For
      // 1 to 10 the sum is 55 and the average 55 / 10 = 5.5.
      EXPECT_THAT(Lower(r), UnorderedElementsAre(Pair("avg", 5.5), Pair("count", 10),
                                                 Pair("max", 10), Pair("min", 1), Pair("sum", 55)));
      EXPECT_EQ(SketchSize(r.percentile_sketch()), 10);
      EXPECT_EQ(Lower(requests[1])["count"], 0);
      EXPECT_EQ(SketchSize(requests[1].percentile_sketch()), 0) << "only the closed interval";
    };
    if (c.v2) {
      const auto& requests = v2;
      check(requests);
      EXPECT_EQ(requests[0].host(), runtime::Hostname());
      EXPECT_EQ(requests[0].reporter_name(), "rep");
      EXPECT_EQ(requests[0].group_name(), "grp");
      EXPECT_TRUE(v1.empty());
    } else {
      const auto& requests = v1;
      check(requests);
      // The first version leaves the host empty and identifies the histogram by its key and
      // dimension values instead.
      EXPECT_EQ(requests[0].host(), "");
      ASSERT_TRUE(requests[0].has_stats_hist_info());
      EXPECT_EQ(requests[0].stats_hist_info().key(), "key");
      EXPECT_THAT(requests[0].stats_hist_info().dim_val(), ElementsAre("a", "b"));
      EXPECT_TRUE(v2.empty());
    }
  }
}

TEST(ProcessorHistogram, AThirdLayerSendsTheEmptyStatisticsOfTheRemoteOneBelow) {
  FakeRuntime rt;
  rt.mode = "processor";
  auto defs = TwoLayers({kCount});
  defs.push_back({.Resolution = 1h, .Retention = 1h, .EnabledStats = {kCount}});
  auto h = NewHistogram(rt, kName, defs, nullptr);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE((*h)->Start(Background()));
  (*h)->RecordValue(1);
  (*h)->Rollup(true);
  // One request for each of the two remote layers. Their order is not assumed, which is why the
  // results are gathered by layer index below.
  ASSERT_TRUE(rt.agg_v1->WaitFor(2));
  const auto requests = rt.agg_v1->Requests();
  ASSERT_TRUE((*h)->Stop(Background()));
  std::map<int, std::map<std::string, float>> by_layer;
  std::map<int, bool> sketch;
  for (const auto& r : requests) {
    by_layer[r.layer_index()] = Lower(r);
    sketch[r.layer_index()] = r.has_percentile_sketch();
  }
  EXPECT_EQ(by_layer[1]["count"], 1);
  // Layer 1 keeps no statistics or sketch of its own to pass upward, so layer 2 sends a request
  // with neither.
  EXPECT_TRUE(by_layer[2].empty());
  EXPECT_THAT(sketch, ElementsAre(Pair(1, true), Pair(2, false)));
}

TEST(ProcessorHistogram, ASketchOfAnUnusableAccuracyFailsTheBuild) {
  // Sets the variable for the life of the test; the destructor clears it even when an ASSERT
  // returns early. A relative accuracy has to lie strictly between 0 and 1, so "1" is refused.
  struct Env {
    Env() { ::setenv("FQ_PERCENTILE_ACCURACY", "1", 1); }
    ~Env() { ::unsetenv("FQ_PERCENTILE_ACCURACY"); }
  } env;
  for (const char* mode : {"processor", "aggregator"}) {
    SCOPED_TRACE(mode);
    FakeRuntime rt;
    rt.mode = mode;
    auto h = NewHistogram(rt, kName, TwoLayers(), nullptr);
    ASSERT_FALSE(h);
    EXPECT_THAT(h.error().message(), ::testing::HasSubstr("failed to create dd sketch, err: "));
  }
}

TEST(RemoteLayer, MergesWhatWaitedForARetryAndSendsNothingWhileStopped) {
  FakeRuntime rt;
  auto made = NewRemoteLayer(
      rt, {.idx = 1, .def = {.Resolution = 1min, .Retention = 1h}, .stat_name_prefix = kName});
  ASSERT_TRUE(made);
  auto& layer = **made;
  // Durations are printed with their smaller units, so a minute reads "1m0s" and an hour "1h0m0s".
  EXPECT_EQ(layer.Name(), "remotelayer-1 1m0s:1h0m0s");
  EXPECT_EQ(layer.StatName(kP95), "web|errors_latency.p95");
  EXPECT_EQ(layer.PercentileSketch(), nullptr);

  // Both the statistics and the sketch die when this lambda returns, so the layer must have taken
  // what it needs by the end of Add. No values means no sketch at all.
  auto add = [&](Stats stats, std::vector<double> values) {
    auto sketch = std::move(*percentile::NewClient(GetPercentileRelAcc()));
    EXPECT_TRUE(sketch->Add(values));
    layer.Add(0, false, std::nullopt, &stats, values.empty() ? nullptr : sketch.get());
  };
  add({{kCount, 99}}, {});  // not started: dropped
  ASSERT_TRUE(layer.Start(Background()));
  int calls = 0;
  // Only the first try fails. The fake calls this with its own mutex held, which also guards
  // `calls`; calling back into WaitFor or Requests from here would deadlock.
  rt.agg_v1->fail = [&]() -> std::optional<Error> {
    if (++calls == 1) return Error("aggregator unreachable");
    return std::nullopt;
  };
  add({{kCount, 2}, {kSum, 12}, {kMin, 1}, {kMax, 11}, {kP50, 6}}, {1, 11});
  // Once the first try is recorded, the two later adds can no longer join it and have to wait for
  // the retry.
  ASSERT_TRUE(rt.agg_v1->WaitFor(1));
  add({{kCount, 3}, {kSum, 38}, {kMin, 2}, {kMax, 20}}, {20});
  add({{kCount, 5}, {kSum, 40}, {kMin, 8}, {kMax, 8}}, {});
  // The retry runs on the fake clock, so its timer must be armed before the clock is moved; until
  // then nothing can send the merged request early.
  ASSERT_TRUE(rt.clock.WaitForArmed(1)) << "the retry";
  ASSERT_TRUE(rt.clock.AdvanceToNext());
  ASSERT_TRUE(rt.agg_v1->WaitFor(2));
  (void)layer.Stop(Background());
  add({{kCount, 99}}, {});  // stopped: dropped

  auto requests = rt.agg_v1->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Lower(requests[0])["count"], 2) << "the first try carries the first request alone";
  // Count 2 + 3 + 5 = 10, sum 12 + 38 + 40 = 90, average 90 / 10 = 9, with extremes 1 and 20. The
  // p50 given to the first add is not sent, and neither 99 shows up.
  EXPECT_THAT(Lower(requests[1]),
              UnorderedElementsAre(Pair("avg", 9), Pair("count", 10), Pair("max", 20),
                                   Pair("min", 1), Pair("sum", 90)));
  // Two values from the first add and one from the second; the third came without a sketch.
  EXPECT_EQ(SketchSize(requests[1].percentile_sketch()), 3) << "every sketch, merged";
  EXPECT_FALSE(requests[1].has_stats_hist_info());
  EXPECT_EQ(requests[1].stat_name_prefix(), kName);
}

}  // namespace
}  // namespace fq::metrics::histogram
