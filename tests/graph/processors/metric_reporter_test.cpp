#include "fq/graph/processors/reporters/metric_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/processors/metric_fakes.h"

namespace fq::graph::processors::reporters {
namespace {

using metrics::histogram::KeyVal;
using ::testing::HasSubstr;

TEST(MetricReporterNames, VisibleNameAndStatKeySplit) {
  struct NameCase {
    std::string_view name, stat, want;
  };
  for (const NameCase& c : std::vector<NameCase>{{"api/latency-ms", "p95", "api_latency_ms.p95"},
                                                 {"a..b", "count", "a_b.count"},
                                                 {"ok_name9", "sum", "ok_name9.sum"},
                                                 {"x__y", "p.5", "x__y.p.5"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetVisibleName(c.name, c.stat), c.want);
  }

  struct KeyCase {
    std::string_view key;
    bool ok;
    std::string_view base, type;
  };
  for (const KeyCase& c : std::vector<KeyCase>{
           {"incoming_bytes.sum", true, "incoming_bytes", "sum"},
           {"src|grp|lat.ms.p95", true, "lat.ms", "p95"},
           {"a|b.c|d.e", true, "d", "e"},
           {"a.b|c", true, "a", "b|c"},
           {"no_dot|at_all", false, "", ""},
       }) {
    SCOPED_TRACE(c.key);
    std::string_view base, type;
    ASSERT_EQ(SplitStatKey(c.key, base, type), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(type, c.type);
  }
}

struct ReporterFixture : ::testing::Test {
  testing::MetricRun mr;
  std::shared_ptr<testing::FakeBuilder> builder = std::make_shared<testing::FakeBuilder>();
  testing::RecordingFlusher flusher;

  std::shared_ptr<Reporter> Make(std::vector<ReporterOption> opts = {}) {
    auto r = NewReporter(mr.Runtime(), "proc-0", std::chrono::seconds(5), builder, std::move(opts));
    r->SetFlusher(&flusher);
    return r;
  }
  Result<void> Add(Reporter& r, const std::string& group, double v, item::Item& item,
                   bool aggregate = false) {
    AddToHistogramPayload p{group, &item, {"m", v, {{"__metric_category", "l2m"}}}, aggregate};
    return r.AddToHistogram(&p);
  }
};

TEST_F(ReporterFixture, GroupsGetOneHistogramEachAndRecordEveryValue) {
  auto r = Make();
  EXPECT_EQ(r->Name(), "proc-0-reporter");
  EXPECT_TRUE(r->AddToHistogram(nullptr));  // an absent payload is ignored
  auto a = mr.Log("line", "g1");
  ASSERT_TRUE(Add(*r, "A", 1, *a));
  ASSERT_TRUE(Add(*r, "A", 2.5, *a));
  ASSERT_TRUE(Add(*r, "B", 7, *a));
  EXPECT_EQ(r->HistogramCount(), 2);
  EXPECT_TRUE(r->HasGroupName("A"));
  EXPECT_FALSE(r->HasGroupName("C"));
  EXPECT_EQ(builder->hists["A"]->values, (std::vector<double>{1, 2.5}));
  EXPECT_EQ(builder->hists["A"]->starts, 1);

  r->RollUpHistogram();
  EXPECT_EQ(builder->hists["A"]->forced, 1);
  EXPECT_EQ(builder->hists["B"]->forced, 1);

  r->Remove("nope");  // unknown groups change nothing
  EXPECT_EQ(r->HistogramCount(), 2);
  r->Remove("A");
  EXPECT_EQ(r->HistogramCount(), 1);
  EXPECT_EQ(builder->hists["A"]->stops, 1);
}

TEST_F(ReporterFixture, BuilderFailureLeavesNoGroup) {
  builder->fail = "no layers";
  auto r = Make();
  auto item = mr.Log("x");
  auto got = Add(*r, "A", 1, *item);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to create histogram for group name: A, err: no layers");
  EXPECT_EQ(r->HistogramCount(), 0);
}

TEST_F(ReporterFixture, FlushTurnsCollectedStatisticsIntoMetricItems) {
  auto r = Make();
  auto item = mr.Log("x", "g1", {{"env", "prod"}, {"team", "core"}});
  ASSERT_TRUE(Add(*r, "A", 1, *item));

  r->FlushMetrics();  // nothing collected: the flusher is not called
  EXPECT_EQ(flusher.Calls(), 0);

  auto& sc = *builder->collectors["A"];
  // The statistic's own attribute wins over the group's attribute of the same key.
  sc.EnqueueAll({{"svc|api/latency-ms.p95", 12}}, {{"env", "stat"}});
  sc.Enqueue({"nodot", 3, 0}, {});  // a key without "." yields no item
  r->FlushMetrics();

  ASSERT_EQ(flusher.Calls(), 1);
  EXPECT_FALSE(flusher.AnyMulti());
  auto metrics = flusher.Metrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].name, "api_latency_ms.p95");
  EXPECT_EQ(metrics[0].stat_type, "p95");
  EXPECT_EQ(metrics[0].value, 12);
  EXPECT_EQ(*metrics[0].data.Find("env"), Value::Text("stat"));
  EXPECT_EQ(*metrics[0].data.Find("team"), Value::Text("core"));
  // The group's source map is the first item's.
  const Value* fq = metrics[0].data.Find("_fq");
  ASSERT_TRUE(fq && fq->AsMap());
  EXPECT_EQ(*fq->AsMap()->Find("__group_name"), Value::Text("g1"));

  r->FlushMetrics();  // drained: nothing new
  EXPECT_EQ(flusher.Calls(), 1);
}

TEST_F(ReporterFixture, AggregatedGroupsMergeTheirItems) {
  auto r = Make();
  auto first = mr.Log("x", "g1", {{"host_role", "web"}, {"zone", "a"}});
  auto second = mr.Log("x", "g1", {{"host_role", "web"}, {"zone", "b"}});
  ASSERT_TRUE(Add(*r, "A", 1, *first, true));
  ASSERT_TRUE(Add(*r, "A", 1, *second, true));
  builder->collectors["A"]->EnqueueAll({{"m.count", 2}}, {});
  r->FlushMetrics();
  auto metrics = flusher.Metrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(*metrics[0].data.Find("host_role"), Value::Text("web"));
  EXPECT_EQ(*metrics[0].data.Find("zone"), Value::Text("*"));
}

TEST_F(ReporterFixture, EvictionHappensStrictlyAfterTheInterval) {
  auto r = Make({WithHistogramEvictionInterval(std::chrono::minutes(1))});
  auto item = mr.Log("x");
  ASSERT_TRUE(Add(*r, "A", 1, *item));
  mr.run.clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Add(*r, "B", 1, *item));

  struct Step {
    Duration advance;
    int groups_left;
  };
  // A at 0 s, B at 30 s: exactly one interval old stays, a moment later goes.
  for (const Step& s : std::vector<Step>{{std::chrono::seconds(30), 2},
                                         {std::chrono::milliseconds(1), 1},
                                         {std::chrono::milliseconds(29'999), 1},
                                         {std::chrono::milliseconds(1), 0}}) {
    mr.run.clock.Advance(s.advance);
    r->EvictUnusedHistograms();
    EXPECT_EQ(r->HistogramCount(), s.groups_left);
  }
  EXPECT_EQ(builder->hists["A"]->stops, 1);
  EXPECT_EQ(builder->hists["B"]->stops, 1);
}

TEST_F(ReporterFixture, FlushLoopRunsOnTheClockAndStopFlushesOnceMore) {
  auto r = Make();
  EXPECT_EQ(*r->Health().Metrics.Find("running"), Value(false));
  r->Start(Background());
  r->Start(Background());  // a second Start does nothing
  EXPECT_EQ(*r->Health().Metrics.Find("component"), Value("log_to_metric_reporter"));
  EXPECT_EQ(*r->Health().Metrics.Find("running"), Value(true));
  auto item = mr.Log("x");
  ASSERT_TRUE(Add(*r, "A", 1, *item));

  // Both tickers (flush and eviction) are armed before the clock moves.
  ASSERT_TRUE(mr.run.clock.WaitForArmed(2));
  builder->collectors["A"]->EnqueueAll({{"m.count", 1}}, {});
  mr.run.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(flusher.WaitFor(1));

  builder->collectors["A"]->EnqueueAll({{"m.count", 4}}, {});
  r->Stop(Background());
  r->Stop(Background());  // a second Stop does nothing
  EXPECT_EQ(r->HistogramCount(), 0);
  EXPECT_EQ(builder->hists["A"]->stops, 1);
  auto metrics = flusher.Metrics();
  ASSERT_EQ(metrics.size(), 2u);  // the final flush reached the flusher
  EXPECT_EQ(metrics[1].value, 4);
  EXPECT_EQ(*r->Health().Metrics.Find("running"), Value(false));

  r->Start(Background());  // a stopped reporter stays stopped
  EXPECT_EQ(*r->Health().Metrics.Find("running"), Value(false));
}

TEST_F(ReporterFixture, DetachedFlusherDropsItems) {
  auto r = Make();
  r->SetFlusher(nullptr);
  auto item = mr.Log("x");
  ASSERT_TRUE(Add(*r, "A", 1, *item));
  builder->collectors["A"]->EnqueueAll({{"m.count", 1}}, {});
  r->FlushMetrics();
  EXPECT_EQ(flusher.Calls(), 0);
}

}  // namespace
}  // namespace fq::graph::processors::reporters
