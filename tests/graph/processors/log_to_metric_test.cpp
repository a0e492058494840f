/*
 * Checks how log lines turn into metric items, first on the processor directly and then through
 * the functions that build its definition from a configured node. The fixture creates and starts a
 * processor with a recording flusher; a fed line is matched, given a group key and measured in a
 * histogram held by a reporter. Nothing reaches the flusher until that reporter rolls up and then
 * flushes, which the tests trigger by hand instead of waiting for the clock. Hit and miss counts
 * are read from the health report, and must be read before Stop because stopping resets them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "fq/graph/processors/log_to_metric/node.h"
#include "fq/graph/processors/log_to_metric/processor.h"
#include "graph/processors/metric_fakes.h"

namespace fq::graph::processors::log_to_metric {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

text::patterns::PatternManager Pattern(std::string_view p) {
  auto pm = text::patterns::NewPatternManager(p);
  EXPECT_TRUE(pm) << pm.error().message();
  return *pm;
}

// Defaults let a test name just the settings it cares about. An interval of 0 means unset, and the
// processor then fills in the node's interval.
struct GroupSpec {
  std::vector<std::string> dims = {};
  std::string numeric = {};
  std::string suffix = {};
  Duration interval{0};
  std::vector<std::string> stats = {};
};
DimensionGroup Group(GroupSpec g) {
  DimensionGroup d;
  d.Dimensions = std::move(g.dims);
  d.NumericDimension = std::move(g.numeric);
  d.CustomSuffix = std::move(g.suffix);
  d.Interval = g.interval;
  d.EnabledStats = std::move(g.stats);
  return d;
}

// Keeps the order of the input, so the comparisons with expected lists also check the order of the
// statistics.
std::vector<std::string> StatNames(const std::vector<metrics::StatType>& stats) {
  std::vector<std::string> out;
  for (const auto& s : stats) out.push_back(s.str());
  return out;
}

// The processor holds a plain pointer to the flusher. Since p is declared last it is destroyed
// first, so the flusher and the run outlive the fixture's own reference to it.
struct L2MFixture : ::testing::Test {
  testing::MetricRun mr;
  testing::RecordingFlusher flusher;
  std::shared_ptr<Processor> p;

  OccurrenceProcessorDef Def(std::string_view pattern) {
    OccurrenceProcessorDef d;
    d.Pattern = Pattern(pattern);
    return d;
  }
  // The flusher is set before Start, so it is in place when the reporters begin to run. A failed
  // creation returns from this helper only, leaving p as it was. Calling it again replaces p, so a
  // test that loops over cases stops the earlier processor itself.
  void Make(OccurrenceProcessorDef def) {
    auto made = NewProcessor(mr.Runtime(), "n", std::move(def));
    ASSERT_TRUE(made) << made.error().message();
    p = *made;
    p->SetFlusher(&flusher);
    p->Start(Background());
  }
  void TearDown() override {
    // A test may have stopped p already; this relies on a second Stop being harmless, which the
    // lifecycle test checks. A test that never called Make leaves p null.
    if (p) p->Stop(Background());
  }
  // The group argument becomes the first part of the histogram key, before the "|" and the
  // dimensions, unless the definition sets GroupBy.
  ProcessResult Feed(std::string_view line, std::string_view group = "g1",
                     std::map<std::string, std::string> attrs = {}) {
    auto item = mr.Log(line, group, std::move(attrs));
    return p->Process(Background(), *item);
  }
  // Rolls every histogram up and flushes; name -> value of the flushed metric items.
  std::map<std::string, double> RollAndFlush(size_t reporter = 0) {
    // There is one reporter per dimension group, in the order of the definition, and a single one
    // at index 0 when no groups are set.
    auto& r = *p->Reporters()[reporter];
    // The roll-up has to come first: it turns the measurements of the open interval into
    // statistics, and the flush then sends those on.
    r.RollUpHistogram();
    r.FlushMetrics();
    std::map<std::string, double> out;
    // Metric names do not contain the source group, so two groups with the same dimensions share a
    // name and the later item overwrites the earlier. Tests with several sources read the
    // flusher's items directly.
    for (const auto& m : flusher.Metrics()) out[m.name] = m.value;
    return out;
  }
  double Counter(std::string_view which) {
    auto h = p->Health();
    // The node name "n" is part of the metric key, so this reads counters only for processors
    // created under that name.
    const Value* v = h.Metrics.Find(Sprintf("n-log-to-metric-buffer.%s.one_hour", which));
    // A missing figure gives -1, which cannot be confused with a real count of 0.
    return v && v->AsFloat64() ? *v->AsFloat64() : -1;
  }
};

TEST_F(L2MFixture, OccurrenceModeCountsMatchesIntoTheHistogram) {
  auto def = Def("(?i)error");
  def.GeneratedMetricName = "errors";
  Make(std::move(def));
  for (auto line : {"an ERROR here", "error again", "fine", "error 3"}) (void)Feed(line);

  auto got = RollAndFlush();
  // Three of the four lines contain "error" in some letter case and "fine" does not, which gives 3
  // hits and 1 miss. Without dimensions the metric name is the generated name, a dot and the
  // statistic.
  EXPECT_EQ(got["errors.count"], 3);
  EXPECT_TRUE(got.contains("errors.anomaly1"));
  EXPECT_EQ(Counter("hit_count"), 3);
  EXPECT_EQ(Counter("miss_count"), 1);
  auto metrics = flusher.Metrics();
  ASSERT_FALSE(metrics.empty());
  // The group's source map travels with the metric items.
  const Value* fq = metrics[0].data.Find("_fq");
  ASSERT_TRUE(fq && fq->AsMap());
  EXPECT_EQ(*fq->AsMap()->Find("__group_name"), Value::Text("g1"));
}

// The cases share one processor and run in order, so the expected hits and misses are running
// totals. The case that stops the processor has to stay last.
TEST_F(L2MFixture, ProcessOutcomesAndCounters) {
  Make(Def("match"));
  struct Case {
    std::string name;
    std::function<ProcessResult()> run;
    bool stop;
    std::string error;
    double hits, misses;
  };
  // A line that does not match stops processing without an error and counts as a miss. A missing
  // raw text is a miss with an error, while an item of another kind is stopped but not counted:
  // the totals stay at 1 and 2.
  const std::vector<Case> cases = {
      {"measured", [&] { return Feed("a match"); }, false, "", 1, 0},
      {"no match", [&] { return Feed("nothing"); }, true, "", 1, 1},
      {"no raw text",
       [&] {
         auto log = mr.factory->CreateLogItem(Value::Map({}), std::nullopt, {});
         return p->Process(Background(), *log);
       },
       true, "failed to get raw data", 1, 2},
      {"not a log item",
       [&] {
         auto metric = mr.factory->CreateMetricItem(Value::Map({}), "m", "count", {}, 1);
         return p->Process(Background(), *metric);
       },
       true, "", 1, 2},
      {"stopped",
       [&] {
         p->Stop(Background());
         return Feed("a match");
       },
       // Stop stops the counters, which start again from 0.
       false, "log-to-metric buffer processor is not in running state", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    EXPECT_EQ(r.StopProcessing, c.stop);
    EXPECT_TRUE(r.Items.empty());
    EXPECT_EQ(r.Error ? r.Error->message() : "", c.error);
    EXPECT_EQ(Counter("hit_count"), c.hits);
    EXPECT_EQ(Counter("miss_count"), c.misses);
  }
}

TEST_F(L2MFixture, DimensionModeNamesMetricsByDimensions) {
  // For "GET 200 12.5" the dimensions give the key part "method_GET_status_200", and latency
  // supplies the measured value 12.5 instead of an occurrence.
  auto def = Def(R"((?P<method>\w+) (?P<status>\d+) (?P<latency>[\d.]+))");
  def.GeneratedMetricName = "requests";
  def.DimensionGroups = {
      Group({.dims = {"method", "status"}, .numeric = "latency", .suffix = "ms"})};
  Make(std::move(def));
  auto r = Feed("GET 200 12.5");
  ASSERT_FALSE(r.StopProcessing) << (r.Error ? r.Error->message() : "");
  EXPECT_TRUE(p->Reporters()[0]->HasGroupName("g1|method_GET_status_200"));

  auto got = RollAndFlush();
  // The name is built from the generated name, each dimension with its value, the numeric
  // dimension and the suffix. "GET" is lowercased here, while the histogram key above keeps its
  // case. With one measurement, average and maximum are both 12.5.
  EXPECT_EQ(got["requests_method_get_status_200_latency_ms.avg"], 12.5);
  EXPECT_EQ(got["requests_method_get_status_200_latency_ms.max"], 12.5);
  EXPECT_EQ(got["requests_method_get_status_200_latency_ms.count"], 1);
}

TEST_F(L2MFixture, CaptureTableAndGroupKeys) {
  struct Case {
    std::string name, pattern, line;
    std::vector<std::string> dims;
    std::string group_key;
  };
  // Each dimension adds its name, "_" and its value, joined by "_". In the first case the empty
  // name with "GET" gives "_GET" and n gives "n_5"; the "x" of the second unnamed group appears
  // nowhere. In the second case a gives "a_" and b gives "b_5", hence "a__b_5", with no trace of
  // zz.
  const std::vector<Case> cases = {
      // An unnamed first group is kept under the empty name; an unnamed second one is not.
      {"unnamed groups", R"((\w+) (\w+) (?P<n>\d+))", "GET x 5", {"", "n"}, "g1|_GET_n_5"},
      // A named group that took no part gives an empty value; an unknown name nothing.
      {"absent groups", R"((?P<a>x)?(?P<b>\d+))", "5", {"a", "zz", "b"}, "g1|a__b_5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = Def(c.pattern);
    def.DimensionGroups = {Group({.dims = c.dims})};
    Make(std::move(def));
    auto r = Feed(c.line);
    EXPECT_FALSE(r.StopProcessing);
    EXPECT_TRUE(p->Reporters()[0]->HasGroupName(c.group_key));
    // The next Make replaces p and TearDown stops only the last processor, so each case stops its
    // own.
    p->Stop(Background());
  }
}

TEST_F(L2MFixture, ValueAdjustmentAndNumericFailures) {
  auto def = Def(R"((?P<kind>\w+) (?P<secs>\S+))");
  // The rule is applied before the value is measured: 0.25 becomes 0.25 * 1000 = 250, which is the
  // average expected below.
  def.ValueAdjustmentRules = {{"secs", "value * 1000.0"}};
  def.DimensionGroups = {Group({.dims = {"kind"}, .numeric = "secs"}), Group({.dims = {"kind"}})};
  Make(std::move(def));

  ASSERT_FALSE(Feed("io 0.25").StopProcessing);
  auto got = RollAndFlush(0);
  // No metric name was configured, so the node name "n" begins the name.
  EXPECT_EQ(got["n_kind_io_secs.avg"], 250);

  // The first group fails; the second is still measured; the item counts one miss.
  auto r = Feed("cpu abc");
  EXPECT_TRUE(r.StopProcessing);
  ASSERT_TRUE(r.Error);
  // The message counts dimension groups from 1, while Reporters() is indexed from 0: "no. 1" is
  // the group behind Reporters()[0].
  EXPECT_THAT(r.Error->message(), HasSubstr("failed to get metric value for dimension group no. "
                                            "1, err: failed to cast \"abc\" into float, err: "));
  EXPECT_TRUE(p->Reporters()[1]->HasGroupName("g1|kind_cpu"));
  EXPECT_FALSE(p->Reporters()[0]->HasGroupName("g1|kind_cpu"));
  // This hit is from the earlier "io" line. The "cpu" item counts as a miss although its second
  // group was measured, so one item never counts as both.
  EXPECT_EQ(Counter("hit_count"), 1);
  EXPECT_EQ(Counter("miss_count"), 1);
  EXPECT_THAT(p->Health().Metrics.Find("last_error")->AsText().value_or(""),
              HasSubstr("1 errors occurred"));
}

TEST_F(L2MFixture, HistogramLimitSendsNewGroupsToOther) {
  auto def = Def("x");
  // The limit includes the "other" histogram. With 3 allowed, two groups get their own and the
  // last place is taken by "other".
  def.MaxHistogramsAllowed = 3;
  Make(std::move(def));
  auto& r = *p->Reporters()[0];
  struct Step {
    std::string group;
    std::vector<std::string> want;  // groups after the step
  };
  const std::vector<Step> steps = {
      {"A", {"A"}},
      {"B", {"A", "B"}},
      {"C", {"A", "B", "other"}},  // the limit: C is measured as "other"
      {"D", {"A", "B", "other"}},  // D also goes to "other"
      {"A", {"A", "B", "other"}},  // an existing group keeps its own
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.group);
    ASSERT_FALSE(Feed("x", s.group).StopProcessing);
    EXPECT_EQ(r.HistogramCount(), static_cast<int>(s.want.size()));
    for (const auto& g : s.want) EXPECT_TRUE(r.HasGroupName(g)) << g;
  }
  // Removing A leaves B and "other", which is 2 of 3. As "other" already exists, the free place
  // can go to a new group, and E brings the count back to 3.
  r.Remove("A");  // as eviction does
  ASSERT_FALSE(Feed("x", "E").StopProcessing);
  EXPECT_TRUE(r.HasGroupName("E"));  // E gets a histogram of its own
  EXPECT_EQ(r.HistogramCount(), 3);
  EXPECT_EQ(*p->Health().Metrics.Find("histogram_limit"), Value::Int64(3));
  EXPECT_EQ(*p->Health().Metrics.Find("reporter_0_histogram_count"), Value::Int64(3));
}

TEST_F(L2MFixture, DimensionsAsAttributesAndTheOtherGroup) {
  auto def = Def(R"((?P<method>\w+))");
  def.GeneratedMetricName = "req";
  def.DimensionsAsAttributes = true;
  def.DimensionGroups = {Group({.dims = {"method"}})};
  Make(std::move(def));
  ASSERT_FALSE(Feed("GET", "g1", {{"team", "core"}}).StopProcessing);
  // The key keeps the dimensions; the name does not.
  EXPECT_TRUE(p->Reporters()[0]->HasGroupName("g1|method_GET"));
  RollAndFlush();
  auto metrics = flusher.Metrics();
  ASSERT_FALSE(metrics.empty());
  // The statistic follows "req." directly. In the naming mode without attributes, "req" would be
  // followed by "_method_get" instead.
  EXPECT_EQ(metrics[0].name.substr(0, 4), "req.");
  EXPECT_EQ(*metrics[0].data.Find("method"), Value::Text("GET"));
  // Attributes of the log item are carried over to the metric item next to the dimensions.
  EXPECT_EQ(*metrics[0].data.Find("team"), Value::Text("core"));
  p->Stop(Background());

  // A limit of 1 sends the first group to "other", whose attributes all read "other".
  testing::RecordingFlusher other_flusher;
  auto def2 = Def(R"((?P<method>\w+))");
  def2.DimensionsAsAttributes = true;
  def2.MaxHistogramsAllowed = 1;
  def2.DimensionGroups = {Group({.dims = {"method"}})};
  auto made = NewProcessor(mr.Runtime(), "o", std::move(def2));
  ASSERT_TRUE(made);
  (*made)->SetFlusher(&other_flusher);
  (*made)->Start(Background());
  auto item = mr.Log("PUT", "g1", {{"team", "core"}});
  ASSERT_FALSE((*made)->Process(Background(), *item).StopProcessing);
  auto& r = *(*made)->Reporters()[0];
  EXPECT_TRUE(r.HasGroupName("other"));
  r.RollUpHistogram();
  r.FlushMetrics();
  auto others = other_flusher.Metrics();
  ASSERT_FALSE(others.empty());
  // The "other" histogram may mix several groups, so the values "PUT" and "core" of one item would
  // be misleading. The keys stay and their values are replaced.
  EXPECT_EQ(*others[0].data.Find("method"), Value::Text("other"));
  EXPECT_EQ(*others[0].data.Find("team"), Value::Text("other"));
  (*made)->Stop(Background());
}

TEST_F(L2MFixture, GroupByKeysNameTheGroup) {
  auto def = Def("x");
  // The values of the two expressions, joined by "|", replace the source group: the key is
  // "core|a" and "g1" is not in it.
  def.GroupBy = {"item.team", "item.zone"};
  Make(std::move(def));
  ASSERT_FALSE(Feed("x", "g1", {{"team", "core"}, {"zone", "a"}}).StopProcessing);
  EXPECT_TRUE(p->Reporters()[0]->HasGroupName("core|a"));
}

TEST_F(L2MFixture, LayerStatisticsFollowModeAndEnabledStats) {
  struct Case {
    std::string name;
    std::vector<std::string> enabled;
    bool numeric;
    std::vector<std::string> first, second;
  };
  // Base statistics belong to the first layer and anomaly statistics to the second. An explicit
  // list replaces the defaults and is split the same way, so "sum" alone leaves the second layer
  // without statistics, though the layer itself still exists.
  const std::vector<Case> cases = {
      {"occurrence", {}, false, {"count"}, {"anomaly1"}},
      {"numeric", {}, true, {"min", "max", "avg", "count"}, {"anomaly1"}},
      {"enabled split", {"p95", "anomaly2"}, true, {"p95"}, {"anomaly2"}},
      {"only first layer", {"sum"}, false, {"sum"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = Def(R"((?P<v>\d+))");
    def.EnabledStats = c.enabled;
    if (c.numeric) def.DimensionGroups = {Group({.numeric = "v"})};
    Make(std::move(def));
    auto layers = p->LayerDefs(0);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(StatNames(layers[0].EnabledStats), c.first);
    EXPECT_EQ(StatNames(layers[1].EnabledStats), c.second);
    EXPECT_EQ(layers[1].Resolution, 60s);
    // The first layer keeps its data for 62 s, two seconds longer than the 60 s resolution of the
    // second layer that is rolled up from it.
    EXPECT_EQ(layers[0].Retention, 62s);
    // Occurrence counts add up when they are rolled into a longer interval, whereas adding numeric
    // readings would distort them, so those are averaged.
    EXPECT_EQ(layers[1].RollupFn, c.numeric ? metrics::histogram::AggregateFn::kAvg
                                            : metrics::histogram::AggregateFn::kSum);
    p->Stop(Background());
  }
}

TEST_F(L2MFixture, ProcessorModeDividesTheNodeIntervalOnly) {
  // The mode has to be set before the processor is created, because the intervals are worked out
  // then. The test reads them without ever calling Start.
  mr.run.settings.AgentMode = "processor";
  auto def = Def(R"((?P<a>\w+))");
  def.AnomalySettings.AnomalyTolerance = 0.5;
  def.EnabledStats = {"count"};
  def.DimensionGroups = {Group({.dims = {"a"}, .stats = {"count", "p95"}}),
                         Group({.dims = {"a"}, .interval = 60s})};
  auto made = NewProcessor(mr.Runtime(), "n", std::move(def));
  ASSERT_TRUE(made) << made.error().message();
  const auto& groups = (*made)->Def().DimensionGroups;
  // The first group has no interval and takes the node's after division: 60 s / 5 = 12 s. The
  // second sets 60 s itself and keeps it undivided.
  EXPECT_EQ(groups[0].Interval, 12s);
  EXPECT_EQ(groups[1].Interval, 60s);
  EXPECT_EQ(groups[0].Retention, 3h);
  EXPECT_EQ(groups[1].AnomalySettings.AnomalyTolerance, 0.5);  // unset keys take the node's
  // A group's own list wins over the node's, which holds only "count".
  EXPECT_EQ(groups[0].EnabledStats, (std::vector<std::string>{"count", "p95"}));
  EXPECT_EQ((*made)->LayerDefs(0)[1].Resolution, 12s);
}

TEST_F(L2MFixture, LifecycleRegistersReportersAndIsIdempotent) {
  Make(Def("x"));
  // Make has already started the processor, so this is a second Start and must change nothing.
  p->Start(Background());
  auto regs = mr.run.health->Reporters();
  // The 0 in the name is the index of the reporter.
  EXPECT_TRUE(regs.contains("n-log-to-metric-buffer-0-reporter"));
  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("component"), Value("log_to_metric_processor"));
  // With no error so far the field holds the text "<nil>" and is not left out.
  EXPECT_EQ(*h.Metrics.Find("last_error"), Value("<nil>"));
  EXPECT_EQ(*h.Metrics.Find("running"), Value(true));
  p->Stop(Background());
  p->Stop(Background());
  EXPECT_FALSE(mr.run.health->Reporters().contains("n-log-to-metric-buffer-0-reporter"));
  EXPECT_EQ(p->Health().Status, "nok");
  // Counted after both stops, so lines logged while stopping do not disturb the comparison.
  const size_t lines = mr.run.log.Lines().size();
  EXPECT_FALSE(Feed("x").StopProcessing);  // an item after Stop: one miss, no log line
  EXPECT_EQ(mr.run.log.Lines().size(), lines);
}

TEST_F(L2MFixture, ConcurrentInputsLoseNoMeasurement) {
  auto def = Def(R"((?P<k>\w+) (?P<v>\d+))");
  def.DimensionGroups = {Group({.dims = {"k"}, .numeric = "v"})};
  Make(std::move(def));
  constexpr int kThreads = 4, kPerThread = 200;
  // The latch holds the threads until all four are running, so their calls overlap instead of
  // finishing one thread at a time.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        (void)Feed(Sprintf("k%d 2", i % 3), Sprintf("g%d", t % 2));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Counter("hit_count"), kThreads * kPerThread);
  // The three keys k0 to k2 combined with the two sources g0 and g1 give 6 histograms. Two threads
  // feed each source, so histograms are shared between threads.
  EXPECT_EQ(p->Reporters()[0]->HistogramCount(), 6);
  (void)RollAndFlush();
  double total = 0;
  for (const auto& m : flusher.Metrics()) {
    // Sums over the items and not over the map from RollAndFlush, where g0 and g1 would overwrite
    // each other under the same metric name. A lost measurement would leave the total below 4 *
    // 200 = 800.
    if (m.stat_type == "count") total += m.value;
  }
  EXPECT_EQ(total, kThreads * kPerThread);
}

// A batch in one call counts as its lines one by one: runs of one source, sources that
// alternate, lines that do not match, lines without text, items that are no log lines, gaps,
// and sources beyond the histogram limit that go to "other"; the flushed statistics per group,
// the hit and miss counts and the failures are the same.
TEST_F(L2MFixture, ABatchCountsAsItsLinesOneByOne) {
  std::map<std::string, Value> sources;
  for (const char* g : {"A", "B", "C", "D"}) {
    ValueMap fq;
    fq.Set("__group_name", Value::Text(g));
    fq.Set("__logical_source", Value::Text(std::string(g) + "-ls"));
    sources[g] = Value::Map(fq);  // every line of a source shares its map, as a tailer's do
  }
  // "<source> <text>"; "-" a gap, "raw?" a line without text, "metric" no log line.
  const std::vector<std::string> lines = {
      "A x1", "A x2", "A no", "A x3", "B x1", "A x4", "B x2", "B x3", "-",     "raw?",
      "C x1", "C x2", "metric", "D x1", "A x5", "A x6", "D no", "B x4", "A x7", "C x3",
  };
  auto make = [&](const std::string& line) -> std::unique_ptr<item::Item> {
    // A gap is a null entry in the batch. It counts neither as a hit nor as a miss.
    if (line == "-") return nullptr;
    if (line == "metric") return mr.factory->CreateMetricItem(Value::Map({}), "m", "count", {}, 1);
    if (line == "raw?") return mr.factory->CreateLogItem(sources["A"], std::nullopt, {});
    // "A x1" splits into the source "A" and the text "x1"; the pattern "x" is matched against the
    // text alone.
    return mr.factory->CreateLogItem(sources[line.substr(0, 1)], line.substr(2), {});
  };
  struct Outcome {
    std::map<std::string, double> stats;  // "<group> <name>" -> value
    double hits = 0, misses = 0;
    std::vector<std::string> failures;
  };
  auto run = [&](bool batch) {
    Outcome o;
    auto def = Def("x");
    // A and B come first and get their own histograms; C and D then share "other". The order of
    // the lines therefore decides the grouping, and a batch has to respect it.
    def.MaxHistogramsAllowed = 3;
    testing::RecordingFlusher flushed;
    auto made = NewProcessor(mr.Runtime(), "n", std::move(def));
    EXPECT_TRUE(made);
    if (!made) return o;
    // Stored in the fixture's p because Counter reads the health report through it.
    p = *made;
    p->SetFlusher(&flushed);
    p->Start(Background());
    item::Items items;
    for (const auto& line : lines) items.push_back(make(line));
    if (batch) {
      std::vector<Error> failed;
      EXPECT_TRUE(p->ProcessBatch(Background(), Lend(items), failed));
      for (const auto& e : failed) o.failures.push_back(e.message());
    } else {
      for (auto& it : items) {
        // Process takes a reference, so the caller skips gaps here; ProcessBatch receives them
        // along with the items.
        if (it == nullptr) continue;
        auto r = p->Process(Background(), *it);
        // Only failures that are still to be logged are collected, which matches what the batch
        // call hands back. A line that does not match carries no error and is left out.
        if (r.StopProcessing && r.Error && !r.ErrorLogged) o.failures.push_back(r.Error->message());
      }
    }
    // Read before Stop, which sets the counters back to 0.
    o.hits = Counter("hit_count");
    o.misses = Counter("miss_count");
    p->Reporters()[0]->RollUpHistogram();
    p->Reporters()[0]->FlushMetrics();
    for (const auto& m : flushed.Metrics()) {
      const Value* fq = m.data.Find("_fq");
      const Value* g = fq && fq->AsMap() ? fq->AsMap()->Find("__group_name") : nullptr;
      const std::string group = g && g->AsText() ? std::string(*g->AsText()) : "?";
      // The metric name "n.count" is the same for each source, so the group name is put in front
      // to keep them apart.
      o.stats[group + " " + m.name] = m.value;
    }
    p->Stop(Background());
    // The flusher is local to this function. Dropping p here keeps TearDown from stopping a
    // processor whose flusher is gone.
    p.reset();
    return o;
  };
  const Outcome by_line = run(false);
  const Outcome at_once = run(true);
  EXPECT_EQ(at_once.stats, by_line.stats);
  EXPECT_EQ(at_once.hits, by_line.hits);
  EXPECT_EQ(at_once.misses, by_line.misses);
  EXPECT_EQ(at_once.failures, by_line.failures);
  // What the lines say, so that both ways are right and not merely alike.
  EXPECT_EQ(by_line.hits, 15);
  // The misses are "A no", "D no" and the line without text. With the 15 hits, the gap and the
  // metric item this accounts for the 20 entries.
  EXPECT_EQ(by_line.misses, 3);
  EXPECT_EQ(by_line.stats.at("A n.count"), 7);
  EXPECT_EQ(by_line.stats.at("B n.count"), 4);
  EXPECT_EQ(by_line.stats.at("* n.count"), 4) << "C and D, as \"other\"";
  EXPECT_EQ(by_line.failures, std::vector<std::string>{"failed to get raw data"});
}

TEST(LogToMetricNode, DefinitionFromTheNode) {
  model::RunSettings agent;
  agent.AnomalyTolerance = 0.2;
  agent.AnomalyCoefficient = 7;
  agent.SkipEmptyIntervals = true;
  config::v3::Node node;
  node.Name = "n";
  node.Pattern = R"((?P<a>\w+))";
  node.AnomalySettings.AnomalyTolerance = 0.9;
  config::v3::DimGroup group;
  group.Dimensions = {"a"};
  // An explicit false has to be told apart from an unset value, since the agent-wide setting is
  // true.
  group.AnomalySettings.SkipEmptyIntervals = false;
  node.LogToMetric.DimensionGroups = {group};

  struct Case {
    std::string env;
    Duration eviction;
  };
  // An empty setting and one that does not parse as a duration, such as "soon", both give the
  // default of 5 minutes; a bad value does not fail creation.
  for (const Case& c : std::vector<Case>{{"", 5min}, {"90s", 90s}, {"soon", 5min}}) {
    SCOPED_TRACE(c.env);
    auto def = DefFromNode(node, agent, c.env);
    ASSERT_TRUE(def) << def.error().message();
    EXPECT_EQ(def->HistogramEvictionInterval, c.eviction);
    EXPECT_EQ(def->Interval, 60s);
    EXPECT_EQ(def->Retention, 3h);
    EXPECT_EQ(def->MaxHistogramsAllowed, 1000);
    EXPECT_EQ(def->AnomalySettings.AnomalyTolerance, 0.9);  // the node's own
    EXPECT_EQ(def->AnomalySettings.AnomalyCoefficient, 7);  // agent-wide
    EXPECT_TRUE(def->AnomalySettings.SkipEmptyIntervals);   // agent-wide
    ASSERT_EQ(def->DimensionGroups.size(), 1u);
    // Zero is kept on purpose at this stage: NewProcessor fills it in later, after the node's
    // interval has been adapted to the agent mode.
    EXPECT_EQ(def->DimensionGroups[0].Interval, Duration::zero());  // stays unset
    EXPECT_FALSE(def->DimensionGroups[0].AnomalySettings.SkipEmptyIntervals);
    // A tolerance the group leaves unset comes from the agent (0.2), not from the node's own 0.9.
    EXPECT_EQ(def->DimensionGroups[0].AnomalySettings.AnomalyTolerance, 0.2);
  }
}

TEST(LogToMetricNode, InvalidSettingsFailCreationNamingTheNode) {
  testing::MetricRun mr;
  struct Case {
    std::string name;
    std::function<void(config::v3::Node&)> edit;
    std::string want;
  };
  // Each case breaks one setting of an otherwise valid node. A bad pattern is reported under its
  // own prefix, the other faults under the one for creating the processor.
  const std::vector<Case> cases = {
      {"pattern", [](auto& n) { n.Pattern = "(unclosed"; },
       "failed to compile pattern: (unclosed for processor: n, err: "},
      {"no pattern", [](auto& n) { n.Pattern = ""; },
       "failed to compile pattern:  for processor: n, err: pattern is required"},
      {"group by", [](auto& n) { n.GroupBy = {"item.("}; },
       "failed to create log-to-metric processor for: n, err: failed to create an expression "
       "manager for group by expression: item.(, err: "},
      {"value rule",
       [](auto& n) {
         config::v3::DimGroup g;
         // The pattern set below captures a group named "a", so the incomplete expression "value
         // *" is the part that fails.
         g.NumericDimension = "a";
         g.ValueAdjustmentRule = "value *";
         n.LogToMetric.DimensionGroups = {g};
       },
       "failed to create log-to-metric processor for: n, err: failed to craft value adjustment "
       "from definition, err: failed to generate evaluator for expression: value *, err: failed "
       "to create expression manager for expression: value *, err: "},
      {"retention",
       [](auto& n) {
         n.RuleCommons.Interval = 7s;
         n.RuleCommons.Retention = 10s;
       },
       "failed to create log-to-metric processor for: n, err: invalid interval: 7s or retention: "
       "10s, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::v3::Node node;
    node.Name = "n";
    node.Type = "log_to_metric";
    node.Pattern = R"((?P<a>\d+))";
    c.edit(node);
    FlowServices rt;
    rt.services = item::GraphServices{mr.run.Services(), mr.factory};
    auto p = CreateProcessor(reporters::RunReporterRuntime::From(rt), node);
    ASSERT_FALSE(p);
    // Only the start is compared, because the text after the last "err: " comes from the
    // underlying cause.
    EXPECT_THAT(p.error().message(), StartsWith(c.want));
  }
}

}  // namespace
}  // namespace fq::graph::processors::log_to_metric
