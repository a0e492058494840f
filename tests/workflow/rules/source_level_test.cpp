/*
 * Covers the two processors that see every line of a source: a recorder that keeps the latest
 * lines for anomaly context, and a tracker that counts incoming lines and bytes per report
 * interval. The tracker tests use a fake clock and an adjustable interval, and look either at what
 * a collector receives or at the histogram requests a runtime recorded. They also cover histograms
 * that can't be built, an interval that changes while the tracker runs, and the no-op variant.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/model/noop.h"
#include "fq/workflow/rules/rules.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(AnomalyContextRecorder, KeepsTheRecentLines) {
  Env env;
  auto r = NewAnomalyContextRecorder(env.Static(), "wf-src-rule", {.size = 5});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Name(), "wf-src-rule-anomaly-context-recorder");
  // The recorder is handed out as a plain processor; readers of the held lines reach it through
  // its second interface.
  auto provider = std::dynamic_pointer_cast<ptypes::ContextProvider>(*r);
  ASSERT_NE(provider, nullptr);
  EXPECT_THAT(provider->Read(), IsEmpty());
  for (int i = 1; i <= 6; ++i) {
    auto log = Raw("line " + std::to_string(i));
    // The buffer's byte size is made of these sizes: six lines go in, five stay, and 5 times 6
    // gives the 30 checked below.
    log.OriginalByteSize = 6;
    EXPECT_FALSE((*r)->Process(log).StopProcessing);
  }
  std::vector<std::string> held;
  for (const auto& l : provider->Read()) held.emplace_back(l->RawData.begin(), l->RawData.end());
  EXPECT_THAT(held, ElementsAre("line 2", "line 3", "line 4", "line 5", "line 6"));
  auto h = (*r)->Health();
  EXPECT_EQ(h.Metrics.Find("buffer_log_size")->AsUint32(), 5u);
  EXPECT_EQ(h.Metrics.Find("buffer_byte_size")->AsUint64(), 30u);
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "anomaly_context_recorder");

  // A size of zero falls back to 1000 lines, so one line more than that still leaves 1000 held.
  auto unsized = NewAnomalyContextRecorder(env.Static(), "p", {.size = 0});
  for (int i = 0; i < 1001; ++i) {
    auto log = Raw("x");
    (*unsized)->Process(log);
  }
  EXPECT_EQ((*unsized)->Health().Metrics.Find("buffer_log_size")->AsUint32(), 1000u);
}

// A report interval the test changes.
class Interval final : public model::MetricReportIntervalConfigurator {
 public:
  // Both values start equal. Set moves only the current one, so the initial interval keeps telling
  // what the tracker was first built with.
  explicit Interval(Duration d) : initial_(d), now_(d) {}
  Duration InitialReportInterval() const override { return initial_; }
  std::string Name() const override { return "test"; }
  Duration ReportInterval() const override { return now_.load(); }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  void Set(Duration d) { now_ = d; }

 private:
  Duration initial_;
  // Atomic because the test sets it while the running tracker may be reading it from another
  // thread.
  std::atomic<Duration> now_;
};

// Anomaly scores are on here; the test of the histogram shape turns them off in its own copy.
IncomingLineTrackerConfig Tracker(std::shared_ptr<hist::StatCollector> sc,
                                  std::shared_ptr<Interval> ric) {
  return {.tag = "tag",
          .logical_source = "app",
          .src_id = "group",
          .retention = 1h,
          .collector = std::move(sc),
          .calculate_anomalies = true,
          .report_interval = std::move(ric)};
}

TEST(IncomingLineTracker, CountsLinesAndBytesPerInterval) {
  Env env;
  auto sc = std::make_shared<CaptureCollector>();
  auto t = NewIncomingLineTracker(env.Static(), "source-level-pipe-group",
                                  Tracker(sc, std::make_shared<Interval>(60s)));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Name(), "source-level-pipe-group-incoming-line-tracker");
  frame::NoOpHead head;
  ASSERT_TRUE((*t)->Start(head));
  // The two histograms report their count and anomaly score once as their tasks start: lines
  // counted before then would land in that report instead of the interval's.
  ASSERT_TRUE(sc->WaitFor(4));
  // The text has 5 bytes but the original size is set to 10, so a byte sum of 10 shows that the
  // original size is what gets counted. The empty line adds one to the line count and nothing to
  // the bytes.
  auto a = Raw("hello");
  a.OriginalByteSize = 10;
  auto empty = Raw("");
  EXPECT_FALSE((*t)->Process(a).StopProcessing);
  EXPECT_FALSE((*t)->Process(empty).StopProcessing);
  env.clock.Advance(60s);
  ASSERT_TRUE(sc->WaitFor(8));  // the initial reports, then the interval's
  const auto got = sc->Merged();
  EXPECT_EQ(got.at("group|incoming_lines.count"), 2);
  EXPECT_EQ(got.at("group|incoming_bytes.sum"), 10);
  EXPECT_TRUE(got.contains("group|incoming_lines.anomaly1"));
  auto h = (*t)->Health();
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 2);
  EXPECT_EQ(h.Metrics.Find("calculateAnomalies")->AsBool(), true);
  // Find gives null for a metric that is not reported, and the tracker reports no hit ratio.
  EXPECT_EQ(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
  ASSERT_TRUE((*t)->Stop(Background()));
}

TEST(IncomingLineTracker, UnbuildableHistogramsPassEveryLine) {
  Env env;
  auto sc = std::make_shared<CaptureCollector>();
  // An hour is no whole number of 7 s intervals.
  auto t = NewIncomingLineTracker(env.Static(), "source-level-pipe-group",
                                  Tracker(sc, std::make_shared<Interval>(7s)));
  // Failing to build the histograms does not fail the construction: the tracker exists, logs both
  // failures and lets lines through.
  ASSERT_TRUE(t);
  EXPECT_TRUE(env.log->Has("Unable to build histogram for incoming lines of group"));
  EXPECT_TRUE(env.log->Has("Unable to build histogram for incoming bytes of group"));
  for (int i = 0; i < 3; ++i) {
    auto log = Raw("x");
    EXPECT_FALSE((*t)->Process(log).StopProcessing);
  }
  // Three lines within one interval give a single message. After the clock moves by the 7 s
  // interval the next line logs again, which makes two messages for four processed lines.
  EXPECT_EQ(env.log->Count("Failed to initialize source-level-pipe-group-incoming-line-tracker"),
            1u);  // once an interval
  env.clock.Advance(7s);
  auto log = Raw("x");
  (*t)->Process(log);
  EXPECT_EQ(env.log->Count("Failed to initialize source-level-pipe-group-incoming-line-tracker"),
            2u);
  EXPECT_EQ(Num((*t)->Health(), "num_logs_processed_count"), 4);
}

TEST(IncomingLineTracker, HistogramShapeAndIntervalChanges) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(
      NewStaticRuntime({.logger = env.log, .clock = &env.clock, .granular_incoming = true}));
  auto ric = std::make_shared<Interval>(60s);
  auto c = Tracker(std::make_shared<hist::NoOpStatCollector>(), ric);
  c.calculate_anomalies = false;
  c.parent = std::pair<std::string, std::string>{"kubernetes", "web"};
  auto t = NewIncomingLineTracker(rt, "source-level-pipe-group", c);
  ASSERT_TRUE(t);
  auto reqs = rt->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].name, "group|incoming_lines");
  EXPECT_EQ(reqs[1].name, "group|incoming_bytes");
  EXPECT_THAT(StatNames(reqs[0].defs[0].EnabledStats), ElementsAre("count"));
  EXPECT_THAT(StatNames(reqs[1].defs[0].EnabledStats), ElementsAre("sum"));
  // With anomalies off the second definition enables no stat, but it still rolls up by sum.
  EXPECT_THAT(StatNames(reqs[0].defs[1].EnabledStats), IsEmpty());
  EXPECT_EQ(reqs[0].defs[1].RollupFn, hist::AggregateFn::kSum);
  EXPECT_THAT(reqs[0].option_names, ElementsAre("initial_report", "remote_aggregator_disabled",
                                                "tag_and_logical_source", "custom_attrs"));
  hist::HistogramSettings s;
  for (const auto& o : reqs[0].options) o(s);
  // The parent pair is type first, then name, and becomes two attributes whose order does not
  // matter.
  EXPECT_THAT(s.custom_attrs, UnorderedElementsAre(hist::KeyVal{"parent_src", "web"},
                                                   hist::KeyVal{"parent_src_type", "kubernetes"}));

  frame::NoOpHead head;
  ASSERT_TRUE((*t)->Start(head));
  // Fetched before the interval changes, so that the stop count checked at the end belongs to the
  // histogram that was replaced.
  auto old_lines = rt->Built("group|incoming_lines");
  ric->Set(30s);
  env.clock.Advance(60s);  // the adjuster notices at its next tick
  // Two requests came from construction and two more come from the rebuild for the new interval.
  // The rebuild runs apart from the test, so it has to be waited for before Stop.
  ASSERT_TRUE(rt->WaitRequests(4));
  ASSERT_TRUE((*t)->Stop(Background()));
  reqs = rt->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].defs[1].Resolution, 30s);
  EXPECT_EQ(reqs[2].option_names.front(), "remote_aggregator_disabled");  // no initial report
  // The swap stops the old histogram, and the tracker's own Stop must not stop it a second time.
  EXPECT_EQ(old_lines->stops, 1);
}

TEST(IncomingLineTracker, NoOpPassesEverything) {
  // Needs only the prefix, and still bears the same name as the real tracker.
  auto t = NewNoOpIncomingLineTracker("source-level-pipe-group");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Name(), "source-level-pipe-group-incoming-line-tracker");
  model::Log log;
  EXPECT_FALSE((*t)->Process(log).StopProcessing);
  auto h = (*t)->Health();
  EXPECT_TRUE(h.Status.empty());
  EXPECT_TRUE(h.Metrics.empty());
}

}  // namespace
}  // namespace fq::workflow::rules::test
