// A histogram with an idle record (WithIdleRecord) against the same histogram with its layers
// made at once, side by side over the fake clock: every report, the statistics server's view of
// each layer and the health entry are the same at every step, through idle intervals, zeros,
// the first other value (before and after the first interval end), queued values, forced
// roll-ups, retention and the stop; and the layers of an idle record are made at the first value
// other than +0 only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/internal/stats_server_state.h"
#include "fq/metrics/stats_server.h"
#include "metrics/histogram/fakes.h"

namespace fq::metrics::histogram {
namespace {
namespace idle_record {

using namespace std::chrono_literals;
using testing::CaptureCollector;
using testing::FakeRuntime;

enum class Step {
  kZeros,         // `n` zeros in one call (RecordValues)
  kZerosWaiting,  // `n` zeros as a new group's first values (RecordValuesWaiting)
  kQueued,        // `value` through the queue (RecordValue), drained at the next roll-up
  kValues,        // `n` times `value` in one call
  kTick,          // the clock to the next interval end, and its roll-up's two reports
  kPass,          // the clock forward by `by`, no interval end on the way
  kForce,         // a roll-up now (as a reset or a reporter's forced roll-up runs one)
  kStop,
};

struct Action {
  Step step;
  double value = 0;
  size_t n = 1;
  Duration by{0};
};

struct Case {
  const char* name;
  std::vector<LayerDef> defs;
  bool initial_report = true;
  std::vector<Action> script;
};

// The layers of a source's incoming lines (or bytes): raw values, then one sum a minute kept
// for `retention`.
std::vector<LayerDef> Incoming(StatType stat, bool skip_empty = false, bool only_non_zero = false,
                               Duration retention = 3h) {
  return {{.Resolution = 0s, .Retention = 62s, .EnabledStats = {stat}},
          {.Resolution = 1min,
           .RollupFn = AggregateFn::kSum,
           .SkipRollupWhenNoData = skip_empty,
           .OnlyReportNonZero = only_non_zero,
           .Retention = retention}};
}

// The published variables' "fq" member: the histogram's view is the only one that changes.
std::string PublishedVars() {
  const std::string doc = exp::DebugVarsDocument();
  const size_t from = doc.find("\"fq\": ");
  const size_t to = doc.find(",\n\"health\": ");
  if (from == std::string::npos || to == std::string::npos) return doc;
  return doc.substr(from, to - from);
}

std::string ReportText(const CaptureCollector& sc) {
  std::string out;
  const auto reports = sc.Reports();
  const auto attrs = sc.Attrs();
  for (size_t i = 0; i < reports.size(); ++i) {
    out += "{";
    for (const auto& [k, v] : reports[i]) out += Sprintf("%s=%v ", k, v);
    for (const auto& kv : attrs[i]) out += Sprintf("@%s=%s ", kv.Key, kv.Val);
    out += "}";
  }
  return out;
}

// What one road showed after each step of the script.
std::vector<std::string> RunRoad(const Case& c, bool idle_record) {
  FakeRuntime rt;
  auto sc = std::make_shared<CaptureCollector>();
  std::vector<Option> options{WithOwner("src-1"), WithRemoteAggregatorDisabled(),
                              WithCustomAttrs({{"k", "v"}})};
  if (c.initial_report) options.push_back(WithInitialReport());
  if (idle_record) options.push_back(WithIdleRecord());
  auto made = NewHistogram(rt, "incoming_lines", c.defs, sc, options);
  EXPECT_TRUE(made) << made.error().message();
  if (!made) return {};
  std::shared_ptr<Histogram> h = *made;
  std::vector<std::string> shown;
  auto show = [&](const std::string& what) {
    std::string health;
    if (auto reporter = rt.health->Get("src-1|incoming_lines")) {
      const auto got = reporter->Health();
      health = got.Status;
      for (const auto& [k, v] : got.Metrics) health += Sprintf(" %s=%v", k, v);
    }
    const auto own = h->Health();
    std::string own_text = own.Status;
    for (const auto& [k, v] : own.Metrics) own_text += Sprintf(" %s=%v", k, v);
    shown.push_back(Sprintf("%s\n reports: %s\n view: %s\n health: %s\n own: %s", what,
                            ReportText(*sc), PublishedVars(), health, own_text));
  };
  EXPECT_TRUE(h->Start(Background()));
  if (c.initial_report) {
    EXPECT_TRUE(sc->WaitFor(2)) << "the initial report";
  }
  show("started");
  for (size_t i = 0; i < c.script.size(); ++i) {
    const Action& a = c.script[i];
    const std::vector<double> values(
        a.n, a.step == Step::kZeros || a.step == Step::kZerosWaiting ? 0.0 : a.value);
    switch (a.step) {
      case Step::kZeros:
      case Step::kValues:
        h->RecordValues(values);
        break;
      case Step::kZerosWaiting:
        h->RecordValuesWaiting(values);
        break;
      case Step::kQueued:
        for (double v : values) h->RecordValue(v);
        break;
      case Step::kTick: {
        const size_t before = sc->Size();
        EXPECT_TRUE(rt.clock.WaitForArmed(1));
        EXPECT_TRUE(rt.clock.AdvanceToNext());
        EXPECT_TRUE(sc->WaitFor(before + 2)) << "step " << i;
        break;
      }
      case Step::kPass:
        rt.clock.Advance(a.by);
        break;
      case Step::kForce:
        h->Rollup(true);
        break;
      case Step::kStop:
        EXPECT_TRUE(h->Stop(Background()));
        break;
    }
    show(Sprintf("step %d", i));
  }
  (void)h->Stop(Background());
  return shown;
}

// Trace lines of every file from now on (the capture logger writes debug lines already).
void TraceOn(fq::test::CaptureLogger& log) {
  const std::string all[] = {"*"};
  log.UpdateTraceFiles(all, false);
}

class IdleRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { exp::internal::SetStartedForTesting(true); }
  void TearDown() override { exp::internal::SetStartedForTesting(false); }
};

TEST_F(IdleRecordTest, ShowsWhatTheLayersWouldAtEveryStep) {
  using enum Step;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"an announced source that stays idle, then stops",
       Incoming(kCount),
       true,
       {{kZerosWaiting}, {kTick}, {kTick}, {kPass, 0, 1, 20s}, {kTick}, {kTick}, {kStop}}},
      {"the bytes: a sum of zeros",
       Incoming(kSum),
       true,
       {{kZerosWaiting}, {kTick}, {kTick}, {kStop}}},
      {"the first line before the first interval end",
       Incoming(kCount),
       true,
       {{kZerosWaiting}, {kPass, 0, 1, 30s}, {kValues, 1, 3}, {kTick}, {kTick}, {kStop}}},
      {"the first line after two idle intervals",
       Incoming(kSum),
       true,
       {{kZerosWaiting}, {kTick}, {kTick}, {kValues, 12, 2}, {kTick}, {kTick}, {kStop}}},
      {"zero-byte lines stay idle, a queued line makes the layers",
       Incoming(kSum),
       true,
       {{kZerosWaiting},
        {kZeros, 0, 5},
        {kTick},
        {kQueued, 0, 3},
        {kTick},
        {kQueued, 7, 2},
        {kTick},
        {kTick}}},
      {"empty intervals skipped, only values other than zero reported",
       Incoming(kCount, true, true),
       true,
       {{kZerosWaiting}, {kTick}, {kTick}, {kValues, 1, 1}, {kTick}, {kTick}, {kStop}}},
      {"the upper layer's points retired after its retention",
       Incoming(kCount, false, false, 3min),
       true,
       {{kZerosWaiting},
        {kTick},
        {kTick},
        {kTick},
        {kTick},
        {kTick},
        {kValues, 1, 4},
        {kTick},
        {kTick},
        {kTick},
        {kTick}}},
      {"forced roll-ups between interval ends, no initial report",
       Incoming(kCount),
       false,
       {{kZerosWaiting},
        {kForce},
        {kPass, 0, 1, 10s},
        {kForce},
        {kTick},
        {kZeros, 0, 2},
        {kForce},
        {kTick},
        {kStop}}},
      {"every basic statistic in both layers, with a prefix",
       {{.Resolution = 0s, .Retention = 62s, .EnabledStats = {kCount, kSum, kAvg, kMax, kMin}},
        {.StatNamePrefix = "1h",
         .Resolution = 1min,
         .RollupFn = AggregateFn::kMax,
         .Retention = 1h,
         .EnabledStats = {kMin, kMax, kAvg, kSum, kCount}}},
       true,
       {{kZerosWaiting},
        {kTick},
        {kZeros, 0, 3},
        {kTick},
        {kValues, -0.0, 1},
        {kTick},
        {kTick},
        {kStop}}},
      {"a value that is not a number",
       Incoming(kSum),
       true,
       {{kZerosWaiting}, {kTick}, {kValues, nan, 1}, {kTick}, {kTick}}},
      {"more zeros than the idle record counts",
       Incoming(kCount),
       true,
       {{kZerosWaiting}, {kTick}, {kZeros, 0, 1000}, {kZeros, 0, 100}, {kTick}, {kTick}}},
      {"stopped while idle, before any interval end",
       Incoming(kCount),
       true,
       {{kZerosWaiting}, {kStop}, {kZeros, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = RunRoad(c, false);
    const auto idle = RunRoad(c, true);
    ASSERT_EQ(full.size(), c.script.size() + 1);
    ASSERT_EQ(idle.size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(idle[i], full[i]);
  }
}

// Layers made with trace lines on write "Created new layer" lines: an idle record's layers, made
// once they are on, write them; layers made at a value other than +0 while they were off write
// none.
TEST_F(IdleRecordTest, LayersAreMadeAtTheFirstValueOtherThanPlusZeroOnly) {
  struct Probe {
    const char* name;
    std::vector<double> before;  // recorded while trace lines are off
    size_t created;              // layer creation lines once they are on and a zero comes
  };
  const std::vector<Probe> probes = {
      {"only zeros", {0, 0, 0}, 2},
      {"a negative zero", {0, -0.0}, 0},
      {"a line", {0, 1}, 0},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    FakeRuntime rt;
    auto sc = std::make_shared<CaptureCollector>();
    auto h = NewHistogram(rt, "incoming_lines", Incoming(kCount), sc,
                          {WithOwner("src-1"), WithRemoteAggregatorDisabled(), WithIdleRecord()});
    ASSERT_TRUE(h);
    ASSERT_TRUE((*h)->Start(Background()));
    (*h)->RecordValuesWaiting(p.before);
    ASSERT_TRUE(rt.clock.WaitForArmed(1));
    ASSERT_TRUE(rt.clock.AdvanceToNext());
    ASSERT_TRUE(sc->WaitFor(2));
    EXPECT_EQ(testing::CountAt(*rt.logger, "DEBUG", "Created new layer"), 0u);
    TraceOn(*rt.logger);
    const double zero[] = {0};
    (*h)->RecordValues(zero);
    EXPECT_EQ(testing::CountAt(*rt.logger, "DEBUG", "Created new layer"), p.created);
    ASSERT_TRUE((*h)->Stop(Background()));
  }
}

// Where the layers would not be plain local ones with the basic statistics, they are made at
// once: the option changes nothing there.
TEST_F(IdleRecordTest, TakenOnlyWhereItStandsForPlainLocalLayers) {
  struct Where {
    const char* name;
    std::vector<LayerDef> defs;
    model::AgentMode mode;
    bool remote_disabled;
  };
  const std::vector<Where> wheres = {
      {"a quantile",
       {{.EnabledStats = {kP50}}, {.Resolution = 1min, .Retention = 1h}},
       "standalone",
       true},
      {"an anomaly score",
       {{.EnabledStats = {kCount}},
        {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kAnomaly1}}},
       "standalone",
       true},
      {"three layers",
       {{.EnabledStats = {kCount}},
        {.Resolution = 1min, .Retention = 1h},
        {.Resolution = 1h, .Retention = 1h}},
       "standalone",
       true},
      {"remote layers", Incoming(kCount), "processor", false},
  };
  for (const Where& w : wheres) {
    SCOPED_TRACE(w.name);
    FakeRuntime rt;
    rt.mode = w.mode;
    std::vector<Option> options{WithIdleRecord()};
    if (w.remote_disabled) options.push_back(WithRemoteAggregatorDisabled());
    auto h =
        NewHistogram(rt, "incoming_lines", w.defs, std::make_shared<CaptureCollector>(), options);
    ASSERT_TRUE(h);
    // Made at once with trace lines off, the layers write no creation line once they are on.
    TraceOn(*rt.logger);
    ASSERT_TRUE((*h)->Start(Background()));
    const double zero[] = {0};
    (*h)->RecordValues(zero);
    EXPECT_EQ(testing::CountAt(*rt.logger, "DEBUG", "Created new layer"), 0u);
    ASSERT_TRUE((*h)->Stop(Background()));
  }
}

}  // namespace idle_record
}  // namespace
}  // namespace fq::metrics::histogram
