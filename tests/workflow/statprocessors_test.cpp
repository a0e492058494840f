// The anomaly and ratio calculators, the registry snapshotter and the threshold checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/instruments.h"
#include "fq/workflow/statprocessors/calculators.h"
#include "fq/workflow/statprocessors/threshold_checker.h"
#include "workflow/fixture.h"

namespace fq::workflow::statprocessors {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Builds the input of a processor from name and value pairs. Each value gets its own Stat without
// attributes, and a repeated name keeps the last value.
ptypes::StatMap Stats(std::initializer_list<std::pair<std::string, double>> values) {
  ptypes::StatMap out;
  for (const auto& [k, v] : values) out[k] = std::make_shared<ptypes::Stat>(ptypes::Stat{v, {}});
  return out;
}

// A checker that raises no alerts and only notes who registered a threshold, as "source prefix
// granular". The limits themselves are not recorded, so a test on them needs the real checker.
class RecordingChecker final : public ptypes::ThresholdChecker {
 public:
  std::string Name() const override { return "recording"; }
  Result<void> Start() override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  fq::Health Health() override { return {}; }
  ptypes::StatMap Process(const Context&, const ptypes::StatMap&) override { return {}; }
  void SetThreshold(std::string_view source, std::string_view prefix, bool granular,
                    const model::RuleThreshold&) override {
    std::lock_guard lock(mu);
    calls.push_back(Sprintf("%s %s %t", source, prefix, granular));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(AnomalyCalculator, FollowsTheKeysOfItsMetricAndRollsCountsUpBySum) {
  struct Case {
    const char* metric;
    metrics::histogram::AggregateFn rollup;
  };
  // The suffix of the metric decides the rollup: counts of smaller buckets add up to the count of
  // a larger one, while averages must be averaged, since their sum would mean nothing.
  for (const auto& c : {Case{"errors.count", metrics::histogram::AggregateFn::kSum},
                        Case{"latency.avg", metrics::histogram::AggregateFn::kAvg}}) {
    SCOPED_TRACE(c.metric);
    wftest::Engine e;
    auto a = NewAnomalyCalculator(*e.views->Stats(), "wf", "", "", 60s, 3h, c.metric,
                                  std::make_shared<metrics::histogram::NoOpStatCollector>());
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->Name(), "wf-anomaly-calculator");
    EXPECT_EQ((*a)->RollupFn(), c.rollup);
  }
}

TEST(AnomalyCalculator, RegistersTheThresholdOncePerHistogramLife) {
  wftest::Engine e;
  auto tc = std::make_shared<RecordingChecker>();
  model::RuleThreshold t;
  t.AnomalyScoreLimit = 3;
  auto made = NewAnomalyCalculator(*e.views->Stats(), "wf", "", "", 60s, 3h, "errors.count",
                                   std::make_shared<metrics::histogram::NoOpStatCollector>(),
                                   {WithThreshold(tc, t)});
  ASSERT_TRUE(made);
  auto a = *made;
  // Read before Start, so that waiting for armed + 1 below means the timer that Start adds.
  const size_t armed = e.run.clock.Armed();
  ASSERT_TRUE(a->Start());
  // Of these four keys only two carry the metric "errors.count". "nodot" is passed over because it
  // does not match, before its name is ever taken apart, which is why no warning about it is
  // expected.
  const auto stats = Stats({{"src-a|errors.count", 1}, {"src-b|errors.count", 2},
                            {"src-a|errors.sum", 5}, {"nodot", 1}});
  a->Process(Background(), stats);
  a->Process(Background(), Stats({{"src-a|errors.count", 3}}));
  EXPECT_EQ(a->Histograms(), 2u) << "the sum and the dotless key get none";
  // The key "src-a|errors.count" is split at the bar and at the last dot into source "src-a" and
  // prefix "errors". The second Process call found the histogram of src-a in place and so
  // registered nothing. The order is left open because the statistics come from a map.
  EXPECT_THAT(tc->Calls(), ::testing::UnorderedElementsAre("src-a errors false", "src-b errors false"));
  EXPECT_EQ(e.run.log.Count("invalid metric name \"nodot\". couldn't find last index of '.'"), 0u);

  // Three intervals without a value and one sweep later, the histograms are gone.
  ASSERT_TRUE(e.run.clock.WaitForArmed(armed + 1));
  // With the 60s interval this is 3 x 60s without a value plus 60s for the sweep, and one second
  // to be past the edge.
  e.run.clock.Advance(4min + 1s);
  // The deadline is in real time because the eviction runs on another thread, whose progress the
  // test clock cannot show.
  const auto bound = std::chrono::steady_clock::now() + 20s;
  const auto evicted = [&] {  // the cache drops the entry before it reports it
    return a->Histograms() == 0 && e.run.log.Count("Histogram is evicted.") == 2;
  };
  while (!evicted() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  ASSERT_EQ(a->Histograms(), 0u);
  EXPECT_TRUE(e.run.log.Has("Histogram is evicted. key: src-a|errors.count"));
  a->Process(Background(), Stats({{"src-a|errors.count", 1}}));
  EXPECT_EQ(tc->Calls().size(), 3u) << "a metric that comes back registers again";
  ASSERT_TRUE(a->Stop(Background()));
  // The histogram made for the returning metric was still there, so it is Stop that empties the
  // cache.
  EXPECT_EQ(a->Histograms(), 0u);
}

TEST(AnomalyCalculator, AKeyWithoutADotNeverGetsAHistogram) {
  wftest::Engine e;
  // Here the metric itself has no dot, so the key "count" does match and fails only when its name
  // is split. No histogram is stored, so the next call tries again and logs again, which gives two
  // warnings for two calls.
  auto a = *NewAnomalyCalculator(*e.views->Stats(), "wf", "", "", 60s, 3h, "count",
                                 std::make_shared<metrics::histogram::NoOpStatCollector>());
  ASSERT_TRUE(a->Start());
  a->Process(Background(), Stats({{"count", 1}}));
  a->Process(Background(), Stats({{"count", 2}}));
  EXPECT_EQ(a->Histograms(), 0u);
  EXPECT_EQ(e.run.log.Count("invalid metric name \"count\". couldn't find last index of '.'"), 2u);
  ASSERT_TRUE(a->Stop(Background()));
}

TEST(RatioCalculator, UsesTheLastValueOfEachCount) {
  wftest::Engine e;
  auto r = NewRatioCalculator(*e.views->Stats(), "wf", "", "", "g|r_failure.count",
                              "g|r_success.count", "g|r", 60s, 3h,
                              std::make_shared<metrics::histogram::NoOpStatCollector>());
  EXPECT_EQ(r->Name(), "wf-ratio-calculator");
  ASSERT_TRUE(r->Start());
  struct Step {
    std::initializer_list<std::pair<std::string, double>> in;
    double ratio;
  };
  // The steps share one calculator, so counts carry over from one to the next. In the third, only
  // the failure count arrives and the 4 successes are remembered: 1 / (1 + 4) = 0.2. In the last,
  // both counts are 0, and the result is 0 instead of a division by zero.
  const Step steps[] = {
      {{}, 0},                             // neither seen: no division
      {{{"g|r_success.count", 4}}, 0},     // successes only
      {{{"g|r_failure.count", 1}}, 0.2},   // the failures' share, the successes kept
      {{{"g|r_success.count", 0}, {"g|r_failure.count", 0}}, 0},
  };
  for (const auto& s : steps) {
    auto out = r->Process(Background(), Stats(s.in));
    // One statistic comes out even when the input is empty, under the given prefix with ".ratio"
    // added.
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out.contains("g|r.ratio"));
    EXPECT_DOUBLE_EQ(out["g|r.ratio"]->Value, s.ratio);
  }
  ASSERT_TRUE(r->Stop(Background()));
}

TEST(RegistrySnapshotter, TurnsCountersWithAttributesIntoStatistics) {
  wftest::Engine e;
  auto registry = std::make_shared<metrics::R>("wf", e.run.log, e.run.clock);
  struct Tag final : metrics::GaugeRuntime {
    std::string GetTag() const override { return "fq"; }
  } tag;
  // Source and Name become the two halves of the statistic's key, "src|lines". The custom tags do
  // not go into the key; they are found in the attribute registry under the source.
  auto attrs = std::make_shared<model::ObservationAttributes>();
  attrs->Source = "src";
  attrs->Name = "lines";
  attrs->CustomTags = {{"team", "a"}};
  auto counter = *metrics::BuildCounter(tag, {"lines"}).WithAttr(attrs).Build();
  counter->Add(3);
  auto bare = *metrics::BuildCounter(tag, {"bare"}).Build();
  registry->Register({counter, bare});
  auto s = NewRegistrySnapshotter(*e.views->Stats(), "wf", registry);
  EXPECT_EQ(s->Name(), "wf-registry-snapshotter");
  auto out = s->Process(Background(), Stats({{"ignored.count", 1}}));
  ASSERT_TRUE(out.contains("src|lines"));
  EXPECT_EQ(out["src|lines"]->Value, 3);
  EXPECT_FALSE(out.contains("ignored.count")) << "the input is not passed on";
  EXPECT_EQ(e.attributes->Registered().at("src").Tags.at("team"), "a");
}

// ---- threshold checker ----

class RecordingSink final : public ptypes::AlertSink {
 public:
  // Stores without a lock, which relies on the checker enqueuing its alerts on the thread that
  // calls Process.
  Result<void> EnqueueAlert(const Context&, std::shared_ptr<metrics::Alert> alert) override {
    alerts.push_back(std::move(alert));
    return Ok();
  }
  std::vector<std::shared_ptr<metrics::Alert>> alerts;
};

// Runs a started checker against a recording sink. The defaults, no grace period and standalone
// mode, let the first value raise an alert. The engine is declared first, so it outlives the
// checker that was built from its views.
struct Checker {
  explicit Checker(std::vector<model::ThresholdDef> defs = {}, Duration grace = 0s,
                   std::string mode = "standalone")
      : e([mode](RunViewsConfig& c) { c.agent_mode = mode; }) {
    tc = *NewThresholdChecker(*e.views->Stats(), "wf", grace, std::move(defs), sink);
    EXPECT_TRUE(tc->Start());
  }
  ~Checker() { (void)tc->Stop(Background()); }
  // The sink is emptied first, so the result covers this call alone, while the checker keeps its
  // own state, such as the number of hits in a row, between calls. An alert becomes one line, with
  // its triggered metrics joined by " & ", so the size of the result is the number of alerts.
  std::vector<std::string> Run(std::initializer_list<std::pair<std::string, double>> values) {
    sink->alerts.clear();
    tc->Process(Background(), Stats(values));
    std::vector<std::string> out;
    for (const auto& a : sink->alerts) {
      std::string line;
      for (const auto& m : a->Metrics) {
        if (!line.empty()) line += " & ";
        line += Sprintf("%s|%.2f|%s", m.Description, m.Threshold, m.ThresholdType);
      }
      out.push_back(line);
    }
    return out;
  }
  wftest::Engine e;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ThresholdChecker> tc;
};

// With consecutive left at 0 the first hit already raises an alert.
model::RuleThreshold Upper(double limit, int64_t consecutive = 0) {
  model::RuleThreshold t;
  t.IntervalUpperLimit = limit;
  t.Consecutive = consecutive;
  return t;
}

// The metric is given without a source, so the threshold applies to "src|errors.count" through the
// part after the bar.
model::ThresholdDef Single(std::string metric, std::string op, double value) {
  model::ThresholdDef d;
  d.Name = "t";
  d.MetricName = std::move(metric);
  d.Operator = std::move(op);
  d.Value = value;
  return d;
}

TEST(ThresholdChecker, RuleThresholds) {
  Checker c;
  EXPECT_EQ(c.tc->Name(), "wf-threshold-checker");
  // A rule threshold belongs to one source and one prefix, so the same count under the source
  // "other" raises nothing.
  c.tc->SetThreshold("src", "errors", false, Upper(100));
  EXPECT_THAT(c.Run({{"src|errors.count", 150}}),
              ElementsAre("errors.count hit threshold Interval Upper Limit 100.00 with value "
                          "150.00 |100.00|IntervalUpperLimit"));
  EXPECT_THAT(c.Run({{"src|errors.max", 150}}), IsEmpty()) << "the limit is of the interval count";
  EXPECT_THAT(c.Run({{"other|errors.count", 150}}), IsEmpty());
}

TEST(ThresholdChecker, NothingWithinTheGracePeriod) {
  Checker c({}, 1h);
  c.tc->SetThreshold("src", "errors", false, Upper(1));
  EXPECT_THAT(c.Run({{"src|errors.count", 1e9}}), IsEmpty());
  // Exactly one hour is enough: the grace period is over at its end, not a moment later.
  c.e.run.clock.Advance(1h);
  EXPECT_THAT(c.Run({{"src|errors.count", 1e9}}), ::testing::SizeIs(1));
}

TEST(ThresholdChecker, ConsecutiveHitsCountAndReset) {
  Checker c;
  // Three hits in a row are needed. 150, 150 counts to 2, 50 sets it back to 0, and the next three
  // count 1, 2, 3. Had the miss not reset the count, the call right after it would already have
  // raised the alert.
  c.tc->SetThreshold("src", "errors", false, Upper(100, 3));
  EXPECT_THAT(c.Run({{"src|errors.count", 150}}), IsEmpty());
  EXPECT_THAT(c.Run({{"src|errors.count", 150}}), IsEmpty());
  EXPECT_THAT(c.Run({{"src|errors.count", 50}}), IsEmpty()) << "a miss starts again";
  EXPECT_THAT(c.Run({{"src|errors.count", 150}}), IsEmpty());
  EXPECT_THAT(c.Run({{"src|errors.count", 150}}), IsEmpty());
  auto third = c.Run({{"src|errors.count", 150}});
  ASSERT_EQ(third.size(), 1u);
  EXPECT_THAT(third[0], ::testing::HasSubstr("IntervalUpperLimit 100.00 with value 150.00 3 times in a row"));
}

TEST(ThresholdChecker, WorkflowThresholdOperators) {
  struct Case {
    const char* op;
    double value;
    bool hits;
  };
  // The limit is 2 in each row. The unknown operator "=>" does not make construction fail; it
  // simply does not match, even for a value equal to the limit.
  const Case cases[] = {{">=", 2, true}, {">", 2, false}, {"==", 2, true},
                        {"<", 1, true},  {"<=", 3, false}, {"=>", 2, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.op);
    Checker c({Single("errors.count", k.op, 2)});
    EXPECT_EQ(c.Run({{"src|errors.count", k.value}}).size(), k.hits ? 1u : 0u);
  }
}

TEST(ThresholdChecker, ARuleHitWinsOverAWorkflowHit) {
  Checker c({Single("errors.count", ">", 1)});
  c.tc->SetThreshold("src", "errors", false, Upper(100));
  // 150 exceeds both the workflow's 1 and the rule's 100, yet one alert comes out, the rule's.
  auto alerts = c.Run({{"src|errors.count", 150}});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], ::testing::HasSubstr("Interval Upper Limit"));
}

TEST(ThresholdChecker, AndConditionsMeetWithinOneFlushInterval) {
  model::ThresholdDef d;
  d.Name = "both";
  d.Type = "and";
  d.Interval = 1min;
  model::ThresholdCondition a, b;
  a.MetricName = "a.count";
  a.Operator = ">";
  a.Value = 1;
  b.MetricName = "b.count";
  b.Operator = ">";
  b.Value = 1;
  d.Conditions = {a, b};
  Checker c({d});
  // Meets the first condition alone. The checker remembers it, so "b.count" completes the pair 10
  // seconds later although "a.count" is missing from that call.
  EXPECT_THAT(c.Run({{"src|a.count", 5}}), IsEmpty());
  c.e.run.clock.Advance(10s);
  auto both = c.Run({{"src|b.count", 5}});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_THAT(both[0], ::testing::HasSubstr(" & ")) << "two triggered metrics";

  c.e.run.clock.Advance(1min);  // the states are cleared at the next call
  EXPECT_THAT(c.Run({{"src|a.count", 0}}), IsEmpty());
  EXPECT_THAT(c.Run({{"src|b.count", 5}}), IsEmpty()) << "a must be met again";
  // "b.count" is still remembered from the call before, but a value of 0 does not meet "a.count" >
  // 1, so the pair stays incomplete.
  EXPECT_THAT(c.Run({{"src|a.count", 0}}), IsEmpty());
}

TEST(ThresholdChecker, InProcessorModeOnlyIncomingOrGranularStatistics) {
  Checker c({Single("incoming_lines.count", ">", 1), Single("errors.count", ">", 1)}, 0s,
            "processor");
  // 5 is over the limit of 1, but in this mode the statistic is skipped before its threshold
  // counts.
  EXPECT_THAT(c.Run({{"src|errors.count", 5}}), IsEmpty());
  EXPECT_THAT(c.Run({{"src|incoming_lines.count", 5}}), ::testing::SizeIs(1));
  // The granular flag is what lets "errors" of this source through; the same value then raises an
  // alert.
  c.tc->SetThreshold("src", "errors", true, Upper(1));
  EXPECT_THAT(c.Run({{"src|errors.count", 5}}), ::testing::SizeIs(1));
}

// The destructor of Checker stops it once more, so a test may stop it early without harm.
TEST(ThresholdChecker, StopIsIdempotent) {
  Checker c;
  EXPECT_TRUE(c.tc->Stop(Background()));
  EXPECT_TRUE(c.tc->Stop(Background()));
}

}  // namespace
}  // namespace fq::workflow::statprocessors
