// The graph's Kubernetes traffic input: its histogram interval by agent mode, the four reporters
// and their names, the histograms' layers and options, the run task (none in aggregator mode),
// the health registrations, the once-only lifecycle and the flushed items reaching the node.
#include "fq/graph/inputs/k8straffic/tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/graph/inputs/factory.h"
#include "graph/inputs_fakes.h"

namespace fq::graph::inputs::k8straffic {
namespace {

using namespace std::chrono_literals;
using testing::CollectingInputNode;
using testing::InputsRun;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the input through its factory and hands it back as the concrete type, so that tests can
// reach builders() and reporters(). A failed construction is recorded but doesn't end the test:
// `made` is not dereferenced then and the caller gets null, which is why each test asserts on the
// pointer before using it.
std::shared_ptr<Tailer> Make(InputsRun& r, std::shared_ptr<InputNode> node) {
  model::SourceDef def;
  def.Type = "K8sTraffic";
  auto made = NewTailer(r.View(), node, {}, nullptr, {}, def);
  EXPECT_TRUE(made) << made.error().message();
  auto tailer = made ? std::dynamic_pointer_cast<Tailer>(*made) : nullptr;
  EXPECT_NE(tailer, nullptr) << "the factory makes the graph's own traffic input";
  return tailer;
}

// Runs the options in order over default settings. A later option wins over an earlier one on the
// same field, and a field no option touches keeps its default, which is how a test sees that a tag
// was not set.
metrics::histogram::HistogramSettings Apply(const std::vector<metrics::histogram::Option>& os) {
  metrics::histogram::HistogramSettings s;
  for (const auto& o : os) o(s);
  return s;
}

TEST(K8sTrafficInput, IntervalsReportersAndRunTaskFollowTheAgentMode) {
  struct Case {
    std::string mode;
    Duration interval;
    bool run_task;
  };
  // The empty mode shares its interval with the aggregator but its run task with the processor, so
  // neither value can be derived from the other.
  const Case cases[] = {{"processor", 12s, true}, {"aggregator", 60s, false}, {"", 60s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new run for each mode keeps the registrations and log lines of one case from satisfying
    // the checks of the next.
    InputsRun r;
    // Has to come before Make: the intervals are read from the builders before the tailer is
    // started.
    r.run.settings.AgentMode = c.mode;
    auto t = Make(r, std::make_shared<CollectingInputNode>("traffic"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Name(), "k8s-traffic-tailer-v3");
    std::vector<std::string> names;
    // Builder i belongs to reporter i, in the order latency, communication count, in throughput,
    // out throughput. The other tests pick builders by these indexes.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(t->builders()[i]->interval(), c.interval);
      EXPECT_EQ(t->builders()[i]->reporter_name, t->reporters()[i]->Name());
      names.push_back(t->reporters()[i]->Name());
    }
    EXPECT_THAT(names, ElementsAre("k8s-traffic-tailer-v3-latency-reporter",
                                   "k8s-traffic-tailer-v3-communication-count-reporter",
                                   "k8s-traffic-tailer-v3-in-throughput-reporter",
                                   "k8s-traffic-tailer-v3-out-throughput-reporter"));

    // This early stop must also leave the tailer able to start, as the next line needs.
    ASSERT_TRUE(t->Stop(Background())) << "a stop before the start does nothing";
    ASSERT_TRUE(t->Start(Background()));
    ASSERT_TRUE(t->Start(Background())) << "a second start does nothing";
    EXPECT_EQ(t->has_run_task(), c.run_task);
    EXPECT_EQ(t->Health().Status, "ok");
    auto registered = r.run.health->Reporters();
    // The tailer itself and its four reporters; the size rules out extra names that the contains
    // checks would miss.
    EXPECT_EQ(registered.size(), 5u);
    EXPECT_TRUE(registered.contains("k8s-traffic-tailer-v3"));
    for (const auto& n : names) EXPECT_TRUE(registered.contains(n)) << n;
    ASSERT_TRUE(t->Stop(Background()));
    ASSERT_TRUE(t->Stop(Background()));
    EXPECT_THAT(r.run.health->Reporters(), IsEmpty());
    EXPECT_EQ(t->Health().Status, "nok");
    EXPECT_TRUE(r.run.log.Has("k8s-traffic-tailer-v3 tailer started"));
    EXPECT_TRUE(r.run.log.Has("k8s-traffic-tailer-v3 tailer stopped"));
  }
}

TEST(K8sTrafficInput, HistogramsGetTheMeasuresLayersAndTheRunsAnomalySettings) {
  InputsRun r;
  r.run.settings.OnlyReportNonZero = true;
  r.run.settings.SkipEmptyIntervals = true;
  // Non-zero on purpose: the first layer below must still show 0 and the second 3, so a setting
  // applied to the wrong layer is noticed.
  r.run.settings.AnomalyCoefficient = 3;
  r.run.settings.AnomalyTolerance = 0.2;
  r.run.settings.AnomalyConfidencePeriod = 1h;
  auto t = Make(r, std::make_shared<CollectingInputNode>("traffic"));
  ASSERT_NE(t, nullptr);
  auto latency = t->builders()[0]->Layers();
  ASSERT_EQ(latency.size(), 2u);
  EXPECT_EQ(latency[0].Retention, 62s);
  EXPECT_THAT(latency[0].EnabledStats, ElementsAre(metrics::kAvg, metrics::kP95));
  EXPECT_TRUE(latency[0].OnlyReportNonZero);
  EXPECT_EQ(latency[0].AnomalyCoefficient, 0);
  EXPECT_EQ(latency[1].Resolution, 60s);
  EXPECT_EQ(latency[1].Retention, 3h);
  EXPECT_EQ(latency[1].RollupFn, metrics::histogram::AggregateFn::kAvg);
  // Unlike the first layer, which lists its statistics, the rolled-up one names none.
  EXPECT_THAT(latency[1].EnabledStats, IsEmpty());
  EXPECT_TRUE(latency[1].SkipRollupWhenNoData);
  EXPECT_EQ(latency[1].AnomalyCoefficient, 3);
  EXPECT_EQ(latency[1].AnomalyTolerance, 0.2);
  EXPECT_EQ(latency[1].ConfidencePeriod, 1h);
  EXPECT_THAT(t->builders()[1]->Layers()[0].EnabledStats, ElementsAre(metrics::kCount));
  EXPECT_THAT(t->builders()[2]->Layers()[0].EnabledStats, ElementsAre(metrics::kSum));
  EXPECT_THAT(t->builders()[3]->Layers()[0].EnabledStats, ElementsAre(metrics::kSum));
}

TEST(K8sTrafficInput, OnlyTextAttributesAndBothTagAndLogicalSourceBecomeOptions) {
  InputsRun r;
  auto t = Make(r, std::make_shared<CollectingInputNode>("traffic"));
  ASSERT_NE(t, nullptr);
  auto& b = *t->builders()[0];
  using processors::reporters::MetricInfo;
  using KV = metrics::histogram::KeyVal;

  auto item = r.factory->CreateLogItem(Value(ValueMap{}), "x", {});
  item->Set("peer", Value("db"));
  item->Set("bytes", Value::Int64(3));
  item->Set("zone", Value("a"));
  // "zone" is on both the item ("a") and the metric ("b"), and the metric's value wins. "bytes" is
  // an integer and is left out.
  auto s = Apply(b.Options(*item, MetricInfo{"latency", 1, {{"zone", "b"}}}, "g1"));
  EXPECT_EQ(s.owner, "g1");
  EXPECT_EQ(s.reporter, b.reporter_name);
  EXPECT_EQ(s.group, "g1");
  EXPECT_THAT(s.custom_attrs, ElementsAre(KV{"peer", "db"}, KV{"zone", "b"}));
  EXPECT_EQ(s.tag, "");

  auto bare = r.factory->CreateLogItem(Value(ValueMap{}), "x", {});
  auto options = b.Options(*bare, MetricInfo{"latency", 1, {}}, "g2");
  // Counting the options, instead of applying them, shows that absent parts add no option at all;
  // applied, an empty one would look the same.
  EXPECT_EQ(options.size(), 2u) << "no custom attributes, no tag and logical source";
  // Tag and logical source are read from the item's fq map, not from its own fields as "peer" is.
  // The tag stays on the item, so the logical source set below completes the pair.
  bare->SetFqMapField("tag", Value("t"));
  EXPECT_EQ(b.Options(*bare, MetricInfo{"latency", 1, {}}, "g2").size(), 2u)
      << "a tag without a logical source is not enough";
  bare->SetFqMapField("__logical_source", Value("ls"));
  auto both = Apply(b.Options(*bare, MetricInfo{"latency", 1, {}}, "g2"));
  EXPECT_EQ(both.tag, "t");
  EXPECT_EQ(both.logical_source, "ls");
}

TEST(K8sTrafficInput, FlushedItemsReachTheNodeInOrder) {
  InputsRun r;
  auto node = std::make_shared<CollectingInputNode>("traffic");
  auto t = Make(r, node);
  ASSERT_NE(t, nullptr);
  item::Items items;
  items.push_back(r.factory->CreateLogItem(Value(ValueMap{}), "first", {}));
  items.push_back(r.factory->CreateLogItem(Value(ValueMap{}), "second", {}));
  // The tailer was never started: handing items to the node does not depend on the run task.
  t->Flush(Background(), std::move(items), false);
  EXPECT_THAT(node->Lines(), ElementsAre("first", "second"));
}

}  // namespace
}  // namespace fq::graph::inputs::k8straffic
