#include "fq/graph/processors/reporters/metric_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "aggregator_v2.pb.h"
#include "fq/codec/json.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "fq/runtime/host.h"
#include "graph/processors/metric_fakes.h"
#include "support/eventually.h"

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

// A caller that keeps the group it recorded into skips the look-up only while that group still
// belongs to the reporter that found it.
TEST_F(ReporterFixture, KnownGroupTakesValuesUntilAGroupGoes) {
  auto r = Make();
  auto other = Make();
  auto item = mr.Log("line", "g1");
  const WallTime now = SystemClock().Now();
  auto add = [&](Reporter& to, const std::string& group, double v, Reporter::KnownGroup& known) {
    AddToHistogramPayload p{group, item.get(), {"m", v, {}}, false};
    return to.AddToHistogramAt(&p, now, known);
  };
  Reporter::KnownGroup known;
  ASSERT_TRUE(add(*r, "A", 1, known));
  auto first = builder->hists["A"];
  ASSERT_TRUE(add(*r, "A", 2, known));
  EXPECT_EQ(first->values, (std::vector<double>{1, 2}));

  // Another reporter's group of the same name is its own.
  ASSERT_TRUE(add(*other, "A", 3, known));
  EXPECT_EQ(first->values, (std::vector<double>{1, 2}));
  EXPECT_EQ(builder->hists["A"]->values, (std::vector<double>{3}));
  ASSERT_TRUE(add(*r, "A", 4, known));
  EXPECT_EQ(first->values, (std::vector<double>{1, 2, 4}));

  // Once a group went, the value finds the group afresh: a new one, not the stopped one.
  r->Remove("A");
  ASSERT_TRUE(add(*r, "A", 5, known));
  EXPECT_EQ(first->values, (std::vector<double>{1, 2, 4}));
  ASSERT_NE(builder->hists["A"], first);
  EXPECT_EQ(builder->hists["A"]->values, (std::vector<double>{5}));
  EXPECT_EQ(r->HistogramCount(), 1);

  // A missing item is refused as before, known group or not.
  AddToHistogramPayload empty{"A", nullptr, {"m", 6, {}}, false};
  EXPECT_FALSE(r->AddToHistogramAt(&empty, now, known));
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

// The collectors of one road tell the reporter when they hold something, and its flush looks at
// those groups only; the other road's collectors cannot tell, and its flush looks at every
// group. Given the same reports, both flush the same items in the same order, step by step.
TEST_F(ReporterFixture, FlushOfTheGroupsThatToldIsTheFlushOfEveryGroup) {
  // The same adding collector, unable to tell.
  class Silent final : public metrics::histogram::StatCollector {
   public:
    void Enqueue(const metrics::histogram::Item& item, const std::vector<KeyVal>& a) override {
      inner_.Enqueue(item, a);
    }
    void EnqueueAll(const std::map<std::string, double>& s, const std::vector<KeyVal>& a) override {
      inner_.EnqueueAll(s, a);
    }
    std::optional<metrics::histogram::StatMap> Peek() override { return inner_.Peek(); }

   private:
    metrics::histogram::AccumulatingCollector inner_;
  };
  // One fake histogram and one collector per group; a group named "early*" reports as it is
  // made (a first report that comes before the reporter holds the group).
  class Builder final : public HistogramBuilder {
   public:
    explicit Builder(bool telling) : telling_(telling) {}
    Result<BuiltHistogram> Build(item::Item&, const MetricInfo&,
                                 const std::string& group) override {
      std::shared_ptr<metrics::histogram::StatCollector> sc;
      if (telling_ && !group.starts_with("silent")) {
        sc = std::make_shared<metrics::histogram::AccumulatingCollector>();
      } else {
        sc = std::make_shared<Silent>();
      }
      if (group.starts_with("early")) sc->EnqueueAll({{"incoming_lines.count", 1}}, {});
      collectors[group] = sc;
      return BuiltHistogram{std::make_shared<testing::FakeHistogram>(), sc};
    }
    std::map<std::string, std::shared_ptr<metrics::histogram::StatCollector>> collectors;

   private:
    bool telling_;
  };
  struct Road {
    std::shared_ptr<Builder> builder;
    testing::RecordingFlusher flusher;
    std::shared_ptr<Reporter> reporter;
  };
  Road roads[2];
  for (int i = 0; i < 2; ++i) {
    roads[i].builder = std::make_shared<Builder>(i == 1);
    roads[i].reporter =
        NewReporter(mr.Runtime(), "in-incoming-lines", std::chrono::seconds(5), roads[i].builder);
    roads[i].reporter->SetFlusher(&roads[i].flusher);
  }
  using Op = std::function<void(Road&)>;
  auto add = [&](std::string group) {
    return [this, group](Road& r) {
      auto item = mr.Log("x", group, {{"env", "prod"}});
      ASSERT_TRUE(Add(*r.reporter, group, 0, *item));
    };
  };
  auto report = [](std::string group, double v) {
    return [group, v](Road& r) {
      r.builder->collectors[group]->EnqueueAll(
          {{"incoming_lines.count", v}, {"incoming_bytes.sum", 10 * v}}, {{"k", group}});
    };
  };
  auto remove = [](std::string group) { return [group](Road& r) { r.reporter->Remove(group); }; };
  struct Step {
    std::string name;
    std::vector<Op> ops;
    size_t items;  // what the step's flush adds
  };
  std::vector<Step> steps{
      {"idle sources", {add("c"), add("a"), add("b")}, 0},
      {"nothing since", {}, 0},
      {"first value", {report("b", 1)}, 2},
      {"values in one interval", {report("a", 1), report("a", 2), report("c", 1)}, 4},
      {"across intervals, one", {report("c", 3)}, 2},
      {"across intervals, two", {report("c", 4), report("a", 1)}, 4},
      {"a source removed", {report("b", 5), remove("b")}, 0},
      {"restarted", {add("b"), report("b", 6)}, 2},
      {"reported before it was held", {add("early"), report("a", 1)}, 3},
      {"a group that cannot tell among them",
       {add("silent"), report("silent", 1), report("c", 2)},
       4},
      {"idle again", {}, 0},
  };
  // Among many groups, a few that told are looked up one by one and many are found in one walk
  // of all: the same items either way.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(Sprintf("m%02d", i));
  auto each = [&](auto make, size_t from, size_t to, size_t step = 1) {
    std::vector<Op> ops;
    for (size_t i = from; i < to; i += step) ops.push_back(make(many[i]));
    return ops;
  };
  auto with = [](std::vector<Op> a, std::vector<Op> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto one = [&](std::string g) { return report(g, 2); };
  const std::vector<Step> more{
      // Without the group that cannot tell, the flush looks at those that told only.
      {"many idle sources", with(each(add, 0, 40), {remove("silent")}), 0},
      {"one of many", {report("m07", 1)}, 2},
      {"a few of many, told out of order, one gone since",
       {report("m19", 2), report("m03", 1), report("m11", 1), remove("m11"), report("m05", 1),
        report("m19", 1)},
       6},
      {"most of many", each(one, 1, 40, 2), 38},
      {"all of many, some gone since",
       with(each(one, 0, 40), {remove("m00"), remove("m39"), remove("m20"), remove("a")}), 72},
      {"all of them, and the first groups",
       with(each(one, 1, 39), {report("b", 1), report("c", 1)}), 76},
  };
  steps.insert(steps.end(), more.begin(), more.end());
  size_t total = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (Road& r : roads) {
      for (const Op& op : s.ops) op(r);
      r.reporter->FlushMetrics();
    }
    mr.run.clock.Advance(std::chrono::seconds(5));
    total += s.items;
    auto old_road = roads[0].flusher.Metrics();
    auto new_road = roads[1].flusher.Metrics();
    ASSERT_EQ(old_road.size(), total);
    ASSERT_EQ(new_road.size(), total);
    for (size_t i = 0; i < total; ++i) {
      EXPECT_EQ(new_road[i].name, old_road[i].name) << i;
      EXPECT_EQ(new_road[i].stat_type, old_road[i].stat_type) << i;
      EXPECT_EQ(new_road[i].value, old_road[i].value) << i;
      EXPECT_EQ(new_road[i].data, old_road[i].data) << i;
    }
  }
  EXPECT_EQ(roads[0].flusher.Calls(), roads[1].flusher.Calls());
}

// Flush after flush, a group's items are those the factory makes of the group's source map, the
// statistic's visible name and type, its attributes over the group's, its value and the time of
// the flush: also once the items of a statistic repeat what its last ones shared, when its own
// attributes change, when a statistic comes late, and where an attribute takes a typed key's
// place. Compared field by field with what the factory makes for the same arguments.
TEST_F(ReporterFixture, FlushedItemsAreTheFactorysItemsFlushAfterFlush) {
  class Keeping final : public Flusher {
   public:
    void Flush(const Context&, item::Items got, bool) override {
      for (auto& i : got) items.push_back(std::move(i));
    }
    item::Items items;
  } kept;
  auto r = Make();
  r->SetFlusher(&kept);
  struct Group {
    std::string name;
    std::unique_ptr<item::LogItem> line;
    TextMap attrs;  // the text user attributes of its first line
  };
  std::vector<Group> groups;
  groups.push_back({"A",
                    mr.Log("x", "ga", {{"env", "prod"}, {"team", "core"}}),
                    {{"env", "prod"}, {"team", "core"}}});
  groups.push_back(
      {"B", mr.Log("y", "gb", {{"app", "a"}, {"zone", "z1"}}), {{"app", "a"}, {"zone", "z1"}}});
  groups.push_back({"C", mr.Log("z", "gc"), {}});
  for (auto& g : groups) ASSERT_TRUE(Add(*r, g.name, 1, *g.line));

  struct Report {
    std::string group;
    std::map<std::string, double> stats;
    std::vector<KeyVal> attrs;
  };
  struct Step {
    std::string name;
    std::vector<Report> reports;
  };
  const std::vector<KeyVal> k1{{"k", "1"}}, k2{{"k", "2"}}, env{{"env", "stat"}};
  auto many_keys = [](std::string group, double v) {
    std::map<std::string, double> stats;
    for (int i = 0; i < 50; ++i) stats[Sprintf("%s|k%02d.count", group, i)] = v + i;
    return stats;
  };
  const std::vector<Step> steps{
      {"first flush",
       {{"A", {{"lines.count", 1}, {"bytes.sum", 10}}, k1}, {"B", {{"m.p95", 2}}, {}}}},
      {"second flush",
       {{"A", {{"lines.count", 2}, {"bytes.sum", 20}}, k1}, {"B", {{"m.p95", 3}}, {}}}},
      {"repeats", {{"A", {{"lines.count", 3}, {"bytes.sum", 30}}, k1}, {"B", {{"m.p95", 4}}, {}}}},
      {"nothing", {}},
      {"its own attributes change", {{"A", {{"lines.count", 4}}, k2}}},
      {"and stay", {{"A", {{"lines.count", 5}, {"bytes.sum", 50}}, k2}}},
      {"a statistic's attribute over the group's", {{"A", {{"lines.count", 6}}, env}}},
      {"a statistic comes late", {{"B", {{"m.p95", 5}, {"m.max", 9}, {"nodot", 1}}, {}}}},
      {"and again", {{"B", {{"m.p95", 6}, {"m.max", 8}}, {}}}},
      {"a group's first after the others'", {{"C", {{"svc|api/latency-ms.p95", 7}}, {}}}},
      {"the typed keys' places", {{"B", {{"m.p95", -0.0}}, {{"_timestamp", "t"}, {"_name", "n"}}}}},
      {"and again", {{"B", {{"m.p95", 1e300}}, {{"_timestamp", "t"}, {"_name", "n"}}}}},
      {"every group",
       {{"A", {{"lines.count", 7}}, env},
        {"B", {{"m.p95", 0}}, {}},
        {"C", {{"svc|api/latency-ms.p95", 8}}, {}}}},
      // More keys than the reporter keeps the names of, each group's own.
      {"many keys", {{"A", many_keys("a", 1), k1}, {"C", many_keys("c", 2), {}}}},
      {"many keys again", {{"A", many_keys("a", 3), k1}, {"C", many_keys("c", 4), {}}}},
  };
  auto json = [](item::Item& it) {
    auto j = codec::ToJson(Value(*it.GetData()));
    return j ? *j : j.error().message();
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    mr.run.clock.Advance(std::chrono::milliseconds(5'007));
    const WallTime now = mr.run.clock.Now();
    item::Items want;
    for (const Report& rep : s.reports) {
      builder->collectors[rep.group]->EnqueueAll(rep.stats, rep.attrs);
    }
    // What the flush makes, group by group in name order and each group's keys in order.
    for (const Group& g : groups) {
      for (const Report& rep : s.reports) {
        if (rep.group != g.name) continue;
        for (const auto& [key, value] : rep.stats) {
          std::string_view base, type;
          if (!SplitStatKey(key, base, type)) continue;
          TextMap attrs;
          for (const auto& kv : rep.attrs) attrs.Set(kv.Key, kv.Val);
          for (const auto& [k, v] : g.attrs) {
            if (!attrs.Contains(k)) attrs.Set(k, v);
          }
          want.push_back(mr.factory->CreateMetricItemWithTime(
              *g.line->Base()->FindFq(), GetVisibleName(base, type), type, attrs, value, now));
        }
      }
    }
    kept.items.clear();
    r->FlushMetrics();
    ASSERT_EQ(kept.items.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      item::Item& got = *kept.items[i];
      EXPECT_EQ(got.DataType().Name, want[i]->DataType().Name);
      EXPECT_EQ(json(got), json(*want[i]));
      EXPECT_EQ(got.Size().String(), want[i]->Size().String());
      EXPECT_EQ(*got.GetData(), *want[i]->GetData());
      // The source map's storage is the group's first line's, as the factory's item's is.
      auto* base = got.Base();
      ASSERT_NE(base, nullptr);
      EXPECT_EQ(base->FindFq()->AsMap(), want[i]->Base()->FindFq()->AsMap());
    }
  }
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

// An eviction pass skips the walk while no group can be due; a group made since a pass, with a
// last use older than every group that pass kept (a caller's time read a moment before), is
// still evicted as soon as it is due, and a value moves a group's eviction on.
TEST_F(ReporterFixture, EvictionPassesFindEveryGroupThatIsDue) {
  auto r = Make({WithHistogramEvictionInterval(std::chrono::minutes(1))});
  auto item = mr.Log("x");
  const WallTime t0 = mr.run.clock.Now();
  auto add_at = [&](const std::string& group, Duration at) {
    AddToHistogramPayload p{group, item.get(), {"m", 1, {}}, false};
    ASSERT_TRUE(r->AddToHistogramAt(&p, t0 + at));
  };
  struct Step {
    std::string name;
    Duration clock;  // since t0, before the step's pass
    std::function<void()> before;
    std::vector<std::string> left;
  };
  const std::vector<Step> steps{
      {"made", std::chrono::seconds(0), [&] { add_at("A", std::chrono::seconds(0)); }, {"A"}},
      {"a pass keeps it", std::chrono::seconds(30), [] {}, {"A"}},
      {"an older group made since",
       std::chrono::seconds(31),
       [&] { add_at("B", std::chrono::seconds(-5)); },
       {"A", "B"}},
      {"the older one due first", std::chrono::milliseconds(55'001), [] {}, {"A"}},
      {"a value moves it on",
       std::chrono::seconds(58),
       [&] { add_at("A", std::chrono::seconds(58)); },
       {"A"}},
      {"not due at its first deadline", std::chrono::milliseconds(60'001), [] {}, {"A"}},
      {"exactly one interval after the value", std::chrono::seconds(118), [] {}, {"A"}},
      {"due", std::chrono::milliseconds(118'001), [] {}, {}},
      {"made after every group went",
       std::chrono::seconds(119),
       [&] { add_at("C", std::chrono::seconds(119)); },
       {"C"}},
      {"and due in its turn", std::chrono::milliseconds(179'001), [] {}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    mr.run.clock.Advance(t0 + s.clock - mr.run.clock.Now());
    s.before();
    r->EvictUnusedHistograms();
    EXPECT_EQ(r->HistogramCount(), static_cast<int>(s.left.size()));
    for (const std::string& g : s.left) EXPECT_TRUE(r->HasGroupName(g)) << g;
  }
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

// A flush that nobody would receive makes no item but empties the collectors as a flush does:
// once someone receives again, the items are those of the reports since, as if every flush had
// made its items. With trace logging on, the items are made (and handed on) for their lines.
TEST_F(ReporterFixture, FlushNobodyReceivesMakesNoItemAndEmptiesTheCollectors) {
  bool received = false;
  auto r = Make({WithFlushReceived([&] { return received; })});
  auto item = mr.Log("x");
  ASSERT_TRUE(Add(*r, "A", 1, *item));
  ASSERT_TRUE(Add(*r, "B", 1, *item));
  struct Step {
    std::string name;
    bool received, trace;
    std::map<std::string, double> a, b;  // reported before the flush
    std::vector<double> want;            // values handed to the flusher, in order
  };
  const std::vector<Step> steps{
      {"nobody", false, false, {{"m.count", 1}}, {{"m.count", 2}}, {}},
      {"nobody again", false, false, {{"m.count", 3}}, {}, {}},
      {"a receiver", true, false, {{"m.count", 4}}, {{"m.count", 5}}, {4, 5}},
      {"receiver, nothing new", true, false, {}, {}, {}},
      {"nobody, traced", false, true, {{"m.count", 6}}, {}, {6}},
      {"nobody, not traced", false, false, {}, {{"m.count", 7}}, {}},
      {"a receiver once more", true, false, {}, {{"m.count", 8}}, {8}},
  };
  std::vector<double> want;
  size_t traced = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    received = s.received;
    mr.run.log.logger->UpdateTraceFiles(
        s.trace ? std::vector<std::string>{"metric_reporter"} : std::vector<std::string>{},
        s.trace);
    if (!s.a.empty()) builder->collectors["A"]->EnqueueAll(s.a, {});
    if (!s.b.empty()) builder->collectors["B"]->EnqueueAll(s.b, {});
    r->FlushMetrics();
    want.insert(want.end(), s.want.begin(), s.want.end());
    std::vector<double> got;
    for (const auto& m : flusher.Metrics()) got.push_back(m.value);
    EXPECT_EQ(got, want);
    if (s.trace) ++traced;
    EXPECT_EQ(mr.run.log.Count("is flushing m.count"), traced);
  }
  mr.run.log.logger->UpdateTraceFiles(std::vector<std::string>{}, false);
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

namespace fq::graph::processors::reporters {
namespace {

// The reporter's halves of the aggregator exchange over the real link in process: two
// processors' reporters share a group; the aggregator's reporter makes the group from the
// bundle, passes each processor's statistics to its histogram and flushes items with "host".
struct ModeFixture : ::testing::Test {
  ModeFixture() {
    agg.run.settings.AgentMode = "aggregator";
    auto served =
        aggregator::RunServer({.ctx = Background(),
                               .port = "0",
                               .view = {.events = agg.run.events, .logger = agg.run.log.logger},
                               .bearer_token = "t",
                               .address = "127.0.0.1"});
    EXPECT_TRUE(served.has_value());
    server = *served;
    auto rpc = rpc::v2::NewAggregatorProtobufClient(
        Sprintf("http://127.0.0.1:%d", server->Port()),
        rpc::WrapClient(net::DefaultClient(std::chrono::seconds(10))), {.bearer_token = "t"});
    client = aggregator::NewClient(agg.run.log.logger, rpc, rpc);
  }
  ~ModeFixture() override { server->Close(); }

  std::shared_ptr<const ReporterRuntime> ProcessorRuntime(testing::MetricRun& mr) {
    mr.run.settings.AgentMode = "processor";
    auto view = std::make_shared<MetricServicesView>();
    view->aggregator_client = client;
    return std::make_shared<RunReporterRuntime>(item::GraphServices{mr.run.Services(), mr.factory},
                                                view);
  }

  testing::MetricRun agg;
  std::shared_ptr<aggregator::RunningServer> server;
  std::shared_ptr<aggregator::Client> client;
};

TEST_F(ModeFixture, ProcessorsUpsertBundlesAndTheAggregatorMergesTheirStatistics) {
  auto agg_builder = std::make_shared<testing::FakeBuilder>();
  testing::RecordingFlusher agg_flusher;
  auto aggregator_reporter =
      NewReporter(agg.Runtime(), "l2m-0", std::chrono::seconds(5), agg_builder);
  aggregator_reporter->SetFlusher(&agg_flusher);
  aggregator_reporter->Start(Background());

  testing::MetricRun p1, p2;
  std::vector<std::shared_ptr<Reporter>> procs;
  for (auto* mr : {&p1, &p2}) {
    auto r = NewReporter(ProcessorRuntime(*mr), "l2m-0", std::chrono::seconds(5),
                         std::make_shared<testing::FakeBuilder>());
    r->Start(Background());
    procs.push_back(r);
  }
  for (size_t i = 0; i < procs.size(); ++i) {
    auto line = p1.Log("GET /x", "web");
    AddToHistogramPayload p{"web", line.get(), {"latency", 10.0 * (i + 1), {}}, false};
    ASSERT_TRUE(procs[i]->AddToHistogram(&p));
  }
  // The bundles leave on the senders' tasks: wait for the aggregator's group.
  test::Eventually([&] { return aggregator_reporter->HasGroupName("web"); },
                   std::chrono::seconds(30));
  ASSERT_TRUE(aggregator_reporter->HasGroupName("web"));

  // What a processor's remote layer sends for the group reaches the group's histogram once.
  rpc::v2::AddToHistogramRequest stats;
  stats.set_reporter_name("l2m-0-reporter");
  stats.set_group_name("web");
  (*stats.mutable_lowerstats())["count"] = 2;
  auto sent = client->AddToHistogram(Background(), stats);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(sent->status(), 0);
  ASSERT_EQ(agg_builder->hists["web"]->batches.size(), 1u);
  EXPECT_EQ(agg_builder->hists["web"]->batches[0].at("count"), 2);
  EXPECT_TRUE(agg_builder->hists["web"]->values.empty());  // bundles record no value

  // An "otel" bundle is refused, naming the schema.
  rpc::v2::UpsertMetricBundleRequest otel;
  otel.set_reporter_name("l2m-0-reporter");
  otel.set_group_name("other");
  otel.set_item_schema("otel");
  ASSERT_TRUE(client->UpsertMetricBundle(Background(), otel));
  EXPECT_TRUE(agg.run.log.Has(
      "Failed to decode metric bundle request item, err: schema: otel is not supported"));
  EXPECT_FALSE(aggregator_reporter->HasGroupName("other"));

  // Flushed items carry the aggregator's host.
  agg_builder->hists["web"]->values.clear();
  agg_builder->collectors["web"]->EnqueueAll({{"latency.count", 2}}, {});
  aggregator_reporter->FlushMetrics();
  auto hosts = agg_flusher.FqTexts("host");
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], runtime::Hostname());

  for (auto& r : procs) r->Stop(Background());
  aggregator_reporter->Stop(Background());
}

}  // namespace
}  // namespace fq::graph::processors::reporters
