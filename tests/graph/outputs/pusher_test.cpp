// The graph pusher: gating by data type and features, the running state, start failures.
#include "fq/graph/outputs/pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/outputs/support.h"

namespace fq::graph::outputs {
namespace {

using testing::RecordingStrategy;

model::Features F(std::string_view text) { return testing::F3(text); }

// One row of the gate table: an item, the features and kind of pusher it meets, and whether it
// should reach the strategy.
struct GateCase {
  std::string name;
  // A maker instead of a finished item, because items come from a run's factory and the table is
  // built before any test has its run.
  std::function<std::unique_ptr<item::Item>(testing::Run&)> make;
  std::optional<std::string> features;  // nullopt: a features record without a data-set map
  // When true the pusher is made with WithInternal(), which changes the outcome for metrics but
  // not for heartbeat items.
  bool internal;
  bool passes;
};

// The makers come in pairs that differ in one property, such as a raw line present or absent, so a
// row that drops its item points to a single rule. They capture nothing and take the run as an
// argument, so they can be copied into the cases and called later.
std::vector<GateCase> GateCases() {
  using R = testing::Run;
  auto log = [](R& r) { return r.Log("line"); };
  auto log_no_raw = [](R& r) { return r.Log(std::nullopt); };
  auto fqac = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateFqacItem(r.Source(), "line", "m", "sum", 7, {});
  };
  auto metric = [](R& r) { return r.Metric("cpu", 1.5); };
  auto heartbeat_metric = [](R& r) { return r.Metric("heartbeat", 1); };
  auto metric_no_value = [](R& r) { return r.Metric("cpu", std::nullopt); };
  auto alert = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateAlertItem(r.Source(), ValueMap{{"name", Value("m")}}, 7, "", {});
  };
  // Differs from the alert above only in passing 0 instead of 7, and 0 counts as having no capture
  // id.
  auto alert_no_id = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateAlertItem(r.Source(), ValueMap{{"name", Value("m")}}, 0, "", {});
  };
  auto archive = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateArchiveItem(r.Source(), "bytes", "", 1, "");
  };
  auto heartbeat = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateHeartbeatItem(r.Source(), {});
  };
  auto health = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateHealthItem(r.Source(), ValueMap{{"name", Value("x")}}, "health", {});
  };
  // Made by the same factory call as the health item but with the type "diagnostic". It has no
  // feature of its own: "health" lets it through.
  auto diagnostic = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateHealthItem(r.Source(), ValueMap{{"name", Value("x")}}, "diagnostic",
                                       {});
  };
  // Carries a pattern together with a sample, so either cluster feature alone is enough to let it
  // pass.
  auto pattern = [](R& r) -> std::unique_ptr<item::Item> {
    return r.factory->CreateClusterPatternSamplesItem(r.Source(), "p *", {"p 1"}, 3, {}, 0.5);
  };
  // A custom item given a type the gate has no rule for. It passes whatever the features hold,
  // even without a data-set map.
  auto otlp = [](R& r) -> std::unique_ptr<item::Item> {
    auto it = r.factory->CreateCustomItem(ValueMap{{"a", Value("b")}});
    it->SetDataType({"otlp_log"});
    return it;
  };
  // An internal pusher lets metrics through without the metric feature, heartbeat metrics
  // included, but a metric without a value is still dropped and a heartbeat item still needs its
  // feature. With no data-set map a log is dropped, while a type without a rule passes.
  return {
      {"log passes with log", log, "log", false, true},
      {"log passes with only topk", log, "topk", false, true},
      {"log without raw is dropped", log_no_raw, "log", false, false},
      {"log needs log or topk", log, "metric", false, false},
      {"fqac passes", fqac, "fqac", false, true},
      {"fqac needs fqac", fqac, "log", false, false},
      {"metric passes with metric", metric, "metric", false, true},
      {"metric needs metric", metric, "log", false, false},
      {"internal metric passes without metric", metric, "log", true, true},
      {"heartbeat metric dropped by a destination", heartbeat_metric, "metric", false, false},
      {"heartbeat metric passes the internal pusher", heartbeat_metric, "log", true, true},
      {"metric without value dropped", metric_no_value, "metric", false, false},
      {"metric without value dropped internally", metric_no_value, "metric", true, false},
      {"alert passes with alert", alert, "alert", false, true},
      {"alert without capture id dropped", alert_no_id, "alert", false, false},
      {"archive passes", archive, "archive", false, true},
      {"archive needs archive", archive, "log", false, false},
      {"heartbeat passes", heartbeat, "heartbeat", false, true},
      {"heartbeat needs heartbeat", heartbeat, "metric", false, false},
      {"health passes", health, "health", false, true},
      {"diagnostic gated as health", diagnostic, "health", false, true},
      {"diagnostic needs health", diagnostic, "log", false, false},
      {"internal heartbeat item gated", heartbeat, "log", true, false},
      {"pattern passes with cluster_pattern", pattern, "cluster_pattern", false, true},
      {"pattern passes with cluster_sample", pattern, "cluster_sample", false, true},
      {"pattern needs a cluster set", pattern, "log", false, false},
      {"no data-set map drops log", log, std::nullopt, false, false},
      {"no data-set map passes other types", otlp, std::nullopt, false, true},
      {"other types always pass", otlp, "log", false, true},
  };
}

class Gate : public ::testing::TestWithParam<GateCase> {};

// Sends one item through a started pusher and looks at what the strategy was given. BatchPush
// succeeds in every case: a gated item is left out silently, not reported as an error.
TEST_P(Gate, ByDataTypeAndFeatures) {
  const GateCase& c = GetParam();
  testing::Run run;
  auto strategy =
      std::make_shared<RecordingStrategy>(c.features ? F(*c.features) : model::Features{});
  std::vector<PusherOption> options;
  if (c.internal) options.push_back(WithInternal());
  auto pusher = NewPusher(run.View(), strategy, options);
  ASSERT_TRUE(pusher) << pusher.error().message();
  ASSERT_TRUE((*pusher)->Start(Background()));
  auto item = c.make(run);
  ASSERT_TRUE((*pusher)->BatchPush(std::vector<item::Item*>{item.get()}, {}));
  // Has to hold before calls[0] is read below. A dropped item shows as one call with an empty
  // batch, not as a missing call.
  ASSERT_EQ(strategy->calls.size(), 1u) << "Submit is called even when nothing passes";
  EXPECT_EQ(strategy->calls[0].size(), c.passes ? 1u : 0u);
  if (c.passes) {
    // Compares addresses, so passing on a copy would fail even if its contents were equal.
    EXPECT_EQ(strategy->calls[0][0], item.get()) << "the item as it was given";
  }
}

INSTANTIATE_TEST_SUITE_P(Pusher, Gate, ::testing::ValuesIn(GateCases()),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                           std::string n;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "no data-set map drops log" becomes
                           // no_data_set_map_drops_log. Names must also be unique, so two cases
                           // may not differ only in punctuation.
                           for (char ch : info.param.name) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

TEST(Pusher, KeepsOrderAndRefusesAfterStop) {
  testing::Run run;
  auto strategy = std::make_shared<RecordingStrategy>(F("log"));
  auto pusher = NewPusher(run.View(), strategy);
  ASSERT_TRUE(pusher);
  ASSERT_TRUE((*pusher)->Start(Background()));
  EXPECT_EQ((*pusher)->Name(), "Pusher-rec");
  EXPECT_EQ((*pusher)->TotalBytes(), 42);
  EXPECT_TRUE((*pusher)->Features().Contains("log"));
  // The metric sits between two logs and only "log" is enabled, so the strategy should get a and
  // c, still in that order, with the gap closed.
  auto a = run.Log("a"), b = run.Metric("cpu", 1), c = run.Log("c");
  ASSERT_TRUE((*pusher)->BatchPush(std::vector<item::Item*>{a.get(), b.get(), c.get()}, {}));
  ASSERT_EQ(strategy->calls.size(), 1u);
  EXPECT_EQ(strategy->calls[0], (std::vector<item::Item*>{a.get(), c.get()}));

  ASSERT_TRUE((*pusher)->Stop(Background()));
  // Stopping twice is allowed: the second call also succeeds, but doesn't reach the strategy,
  // whose count of stops remains 1.
  ASSERT_TRUE((*pusher)->Stop(Background()));
  EXPECT_EQ(strategy->stops, 1) << "a second Stop only logs";
  auto refused = (*pusher)->BatchPush(std::vector<item::Item*>{a.get()}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Pusher-rec is not running so cannot process BatchPush");
  // Still the one call from before the stop, so the refused batch never reached the strategy.
  EXPECT_EQ(strategy->calls.size(), 1u);
}

// A multi item isn't gated as a whole. Its members are taken out and gated one by one, so the two
// logs go on without the metric between them.
TEST(Pusher, ABatchStandsForItsMembers) {
  testing::Run run;
  auto strategy = std::make_shared<RecordingStrategy>(F("log"));
  auto pusher = NewPusher(run.View(), strategy);
  ASSERT_TRUE(pusher);
  ASSERT_TRUE((*pusher)->Start(Background()));
  item::Items members;
  members.push_back(run.Log("a"));
  members.push_back(run.Metric("cpu", 1));
  members.push_back(run.Log("b"));
  // Taken before the move below, after which members can no longer be indexed. Moving the list
  // doesn't move the items it points to, so these addresses still identify them.
  item::Item* a = members[0].get();
  item::Item* b = members[2].get();
  auto batch = run.factory->CreateMultiItem(std::move(members));
  ASSERT_TRUE((*pusher)->BatchPush(std::vector<item::Item*>{batch.get()}, {}));
  ASSERT_EQ(strategy->calls.size(), 1u);
  EXPECT_EQ(strategy->calls[0], (std::vector<item::Item*>{a, b}));
}

// Making a pusher starts nothing; the start is the run's, and a failed one leaves the pusher
// refusing every batch.
TEST(Pusher, StartsOnlyWhenStartedAndStaysStoppedWhenTheStartFails) {
  testing::Run run;
  auto strategy = std::make_shared<RecordingStrategy>(F("log"));
  strategy->fail_start = true;
  bool applied = false;
  // An option is a callable that gets the pusher. It runs inside NewPusher, so it has taken effect
  // before anything is started.
  auto pusher = NewPusher(run.View(), strategy, {[&](Pusher&) { applied = true; }});
  ASSERT_TRUE(pusher);
  EXPECT_TRUE(applied);
  EXPECT_EQ(strategy->starts, 0) << "the factory starts nothing";
  auto line = run.Log("a");
  // The running state is checked before the gate: this log would pass the features, yet the batch
  // is refused with an error.
  EXPECT_FALSE((*pusher)->BatchPush(std::vector<item::Item*>{line.get()}, {}))
      << "nothing is sent before the start";

  auto started = (*pusher)->Start(Background());
  ASSERT_FALSE(started);
  // The strategy's own message comes back from the pusher's Start unchanged.
  EXPECT_EQ(started.error().message(), "cannot start");
  EXPECT_FALSE((*pusher)->BatchPush(std::vector<item::Item*>{line.get()}, {}));
  // Covers both refused batches, the one before the start and the one after it failed.
  EXPECT_TRUE(strategy->calls.empty());

  // A failed start isn't final: once the strategy can start, the same pusher may be started again.
  strategy->fail_start = false;
  ASSERT_TRUE((*pusher)->Start(Background()));
  ASSERT_TRUE((*pusher)->Start(Background()));
  // Start was called three times on the pusher. The failed and the first successful call reached
  // the strategy, giving 2; the last found the pusher running and returned success without another
  // start.
  EXPECT_EQ(strategy->starts, 2) << "a started pusher does not start its destination again";
  EXPECT_TRUE((*pusher)->BatchPush(std::vector<item::Item*>{line.get()}, {}));
  // The first batch to reach the strategy, using the same item that was refused twice above.
  EXPECT_EQ(strategy->calls.size(), 1u);
}

}  // namespace
}  // namespace fq::graph::outputs
