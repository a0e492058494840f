/*
 * Drives a trace processor built by NewTracer with start and finish log lines on a hand-moved
 * clock, and checks where the outcome shows up: latency values in the histogram, success and
 * failure counts in the collector, and timeout messages in the notifier. TracerEnv holds the fakes
 * behind those three ends. A test takes a running tracer from Started, feeds lines through Stops
 * and moves env.clock between them. Periodic reports and evictions run off the test thread, so a
 * test waits for the timers to be armed before it jumps to a deadline, then waits for the effect.
 * Stop also matters to the checks, because it fails the traces that are still open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/metrics/internal/stats_server_state.h"
#include "fq/metrics/stats_server.h"
#include "fq/model/notifier.h"
#include "fq/workflow/rules/rules.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeNotifier final : public model::Notifier {
 public:
  struct Sent {
    model::ObservationAttributes attrs;
    std::vector<model::NotifyObject> objects;
    std::string title;
  };
  // The call is recorded before the result is chosen, so a notification that is answered with an
  // error still shows up in All and still wakes WaitFor. The title is copied because a string_view
  // does not own its text.
  model::NotifyResult Notify(const model::ObservationAttributes& attrs,
                             const std::vector<model::NotifyObject>& objects,
                             std::string_view title) override {
    std::lock_guard lock(mu_);
    sent_.push_back({attrs, objects, std::string(title)});
    cv_.notify_all();
    model::NotifyResult r;
    if (fail) r.Error = Errorf("channel down");
    return r;
  }
  // Waits in real time, not on the test clock, and returns false after 30 seconds. The predicate
  // also accepts notifications that arrived before the wait began, so no wake-up can be missed.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return sent_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can walk through it while the tracer may still
  // be notifying.
  std::vector<Sent> All() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Tests write this without the lock, so it has to be set before the tracer is started.
  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

struct TracerEnv {
  // Must stay the first member: the initializer of rt calls env.Static(), and members are built in
  // declaration order and destroyed in reverse.
  Env env;
  std::shared_ptr<RecordingRuntime> rt = std::make_shared<RecordingRuntime>(env.Static());
  std::shared_ptr<CaptureCollector> sc = std::make_shared<CaptureCollector>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  frame::NoOpHead head;

  // The 500ms maximum is far below the 10s interval, so a trace can finish, run late or be evicted
  // before the first report is due. Tests change the returned copy before they pass it on.
  TracerConfig Config() {
    TracerConfig c;
    c.tag = "tag";
    c.logical_source = "app";
    c.interval = 10s;
    c.retention = 1h;
    c.def.IDFieldPaths = {"user", "req"};
    c.def.IsStartedFieldPath = "trace-started";
    c.def.IsFinishedFieldPath = "trace-finished";
    c.def.GeneratedMetricPrefix = "group|checkout";
    auto attrs = std::make_shared<model::ObservationAttributes>();
    attrs->Name = "checkout";
    attrs->Source = "group";
    c.def.Attributes = attrs;
    c.def.MaxDuration = 500ms;
    c.collector = sc;
    c.notifier = notifier;
    return c;
  }
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<ptypes::LogProcessor> Started(TracerConfig c) {
    auto t = NewTracer(rt, "wf-src-trace", std::move(c));
    EXPECT_TRUE(t);
    EXPECT_TRUE((*t)->Start(head));
    return *t;
  }
  std::shared_ptr<ptypes::LogProcessor> Started() { return Started(Config()); }
  // Values are nanoseconds held as doubles, so 200ms reads as 200e6. The histogram is looked up by
  // the GeneratedMetricPrefix set in Config.
  std::vector<double> Latencies() { return rt->Built("group|checkout")->Values(); }
};

model::Log Marked(std::string_view marker, std::string user, std::string req) {
  return WithFields({{std::string(marker), "true"}, {"user", user}, {"req", req}});
}
model::Log Start(std::string user = "a", std::string req = "1") {
  return Marked("trace-started", std::move(user), std::move(req));
}
model::Log Finish(std::string user = "a", std::string req = "1") {
  return Marked("trace-finished", std::move(user), std::move(req));
}

// True means that the line ends at the tracer, as for a start line; false means that it goes on,
// as for a finish line.
bool Stops(ptypes::LogProcessor& p, model::Log line) { return p.Process(line).StopProcessing; }

TEST(Tracer, FinishInTimeRecordsTheLatencyAndReportsASuccess) {
  TracerEnv e;
  auto t = e.Started();
  EXPECT_EQ(t->Name(), "wf-src-trace-tracer");
  EXPECT_TRUE(Stops(*t, Start()));
  e.env.clock.Advance(200ms);
  EXPECT_FALSE(Stops(*t, Finish()));
  EXPECT_THAT(e.Latencies(), ElementsAre(200e6));
  // Both timers must be armed before the long jump, or it could pass a deadline that nobody is
  // waiting on yet. 200ms plus 9800ms lands exactly on the 10s interval.
  ASSERT_TRUE(e.env.clock.WaitForArmed(2));
  e.env.clock.Advance(9800ms);
  ASSERT_TRUE(e.sc->WaitFor(1));
  using R = CaptureCollector::Report;
  EXPECT_EQ(e.sc->Reports()[0], (R{{"group|checkout.success", 1}}));
  e.env.clock.Advance(10s);
  ASSERT_TRUE(e.sc->WaitFor(2));
  // The success count is back at 0, so a report covers one interval and is not a running total.
  EXPECT_EQ(e.sc->Reports()[1], (R{{"group|checkout.failure", 0}, {"group|checkout.success", 0}}));
  EXPECT_TRUE(e.notifier->All().empty());
  auto h = t->Health();
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "tracer");
  EXPECT_EQ(h.Metrics.Find("initError")->AsText(), "<nil>");
  EXPECT_EQ(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 2);
  ASSERT_TRUE(t->Stop(Background()));
}

TEST(Tracer, LateFinishIsAFailureNotified) {
  TracerEnv e;
  auto t = e.Started();
  Stops(*t, Start());
  // 700ms is past the 500ms maximum, but the trace is still stored, so it is the finish line
  // itself that finds the delay. The message then names the measured 700ms, whereas an eviction
  // names the configured maximum. The notification is sent inside Process, which is why it can be
  // read without waiting.
  e.env.clock.Advance(700ms);
  EXPECT_FALSE(Stops(*t, Finish()));
  EXPECT_TRUE(e.Latencies().empty());
  auto sent = e.notifier->All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "Event Trace Timeout");
  EXPECT_EQ(sent[0].attrs.Name, "checkout");
  ASSERT_EQ(sent[0].objects.size(), 1u);
  EXPECT_EQ(sent[0].objects[0].Key, "Message");
  EXPECT_EQ(sent[0].objects[0].Value, "[user=a][req=1] did not finish in expected time 700ms\n");
  ASSERT_TRUE(e.env.clock.WaitForArmed(2));
  e.env.clock.Advance(9300ms);
  ASSERT_TRUE(e.sc->WaitFor(1));
  EXPECT_EQ(e.sc->Reports()[0], (CaptureCollector::Report{{"group|checkout.failure", 1}}));
  ASSERT_TRUE(t->Stop(Background()));
}

TEST(Tracer, UnfinishedTraceIsEvictedAfterItsMaximumDuration) {
  TracerEnv e;
  e.notifier->fail = true;  // counted all the same
  auto t = e.Started();
  Stops(*t, Start());
  ASSERT_TRUE(e.env.clock.WaitForArmed(2));
  // One second carries the clock past the 500ms maximum and up to a sweep. The sweep runs on
  // another thread, hence the wait on the notifier.
  e.env.clock.Advance(1s);
  ASSERT_TRUE(e.notifier->WaitFor(1));
  EXPECT_EQ(e.notifier->All()[0].objects[0].Value,
            "[user=a][req=1] did not finish in expected time 500ms\n");
  EXPECT_FALSE(Stops(*t, Finish()));  // finds nothing: one hit
  EXPECT_TRUE(e.Latencies().empty());
  e.env.clock.Advance(9s);
  ASSERT_TRUE(e.sc->WaitFor(1));
  EXPECT_EQ(e.sc->Reports()[0], (CaptureCollector::Report{{"group|checkout.failure", 1}}));
  ASSERT_TRUE(t->Stop(Background()));  // the sweeper has ended: its lines are written
  EXPECT_TRUE(e.env.log->Has("error occurred while trying to notify"));
}

TEST(Tracer, TableOfLineSequences) {
  struct Case {
    const char* name;
    std::vector<std::pair<Duration, model::Log>> lines;  // advance, then process
    std::vector<double> latencies;
    size_t notified;
  };
  // In "restarted" the second start at 300ms replaces the first: the finish at 700ms gives 400ms,
  // while counting from the first start would have been a timeout. "exactly the maximum" shows
  // that 500ms is still in time, so only a longer trace is late. In "second finish" the first
  // finish removes the trace, so the next one has nothing to measure.
  const std::vector<Case> cases = {
      {"never started", {{0ms, Finish()}}, {}, 0},
      {"restarted", {{0ms, Start()}, {300ms, Start()}, {400ms, Finish()}}, {400e6}, 0},
      {"exactly the maximum", {{0ms, Start()}, {500ms, Finish()}}, {500e6}, 0},
      {"other identifier", {{0ms, Start()}, {100ms, Finish("a", "2")}}, {}, 0},
      {"second finish", {{0ms, Start()}, {100ms, Finish()}, {100ms, Finish()}}, {100e6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracerEnv e;
    auto t = e.Started();
    for (const auto& [d, line] : c.lines) {
      e.env.clock.Advance(d);
      Stops(*t, line);
    }
    EXPECT_EQ(e.Latencies(), c.latencies);
    // Has to come before Stop, which would report the trace left open by "other identifier" and
    // raise its count from 0 to 1.
    EXPECT_EQ(e.notifier->All().size(), c.notified);
    ASSERT_TRUE(t->Stop(Background()));
  }
}

TEST(Tracer, LinesWithoutIdentifierOrMarker) {
  TracerEnv e;
  auto t = e.Started();
  // Both identifier fields are required: with "req" missing, even a start line is stopped and
  // opens no trace. A line that has both but carries no marker passes on. The stopped lines are
  // included in the processed count of 3.
  EXPECT_TRUE(Stops(*t, WithFields({{"trace-started", "true"}, {"user", "a"}})));
  EXPECT_FALSE(Stops(*t, WithFields({{"user", "a"}, {"req", "1"}})));
  model::Log bare;
  EXPECT_TRUE(Stops(*t, bare));
  EXPECT_EQ(Num(t->Health(), "num_logs_processed_count"), 3);
  ASSERT_TRUE(t->Stop(Background()));
  EXPECT_TRUE(e.notifier->All().empty());  // nothing was stored
}

TEST(Tracer, StopFailsEveryOpenTraceAndARestartBeginsEmpty) {
  TracerEnv e;
  auto t = e.Started();
  Stops(*t, Start("a", "1"));
  Stops(*t, Start("b", "2"));
  // At 100ms both traces are well within their 500ms, yet Stop reports them as failed, and with
  // the configured maximum instead of the elapsed time.
  e.env.clock.Advance(100ms);
  ASSERT_TRUE(t->Stop(Background()));
  auto sent = e.notifier->All();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_THAT(s.objects[0].Value, HasSubstr("expected time 500ms\n"));
  ASSERT_TRUE(t->Start(e.head));
  EXPECT_FALSE(Stops(*t, Finish("a", "1")));
  EXPECT_TRUE(e.Latencies().empty());
  ASSERT_TRUE(t->Stop(Background()));
  // Still the two from the first Stop: the restarted tracer had no open trace to fail.
  EXPECT_EQ(e.notifier->All().size(), 2u);
}

TEST(Tracer, NoIdentifierFieldsShareOneTrace) {
  TracerEnv e;
  auto c = e.Config();
  // With no paths configured there is no field to miss, so lines share one key. The "user" field
  // found on the finish line alone does not separate it from the start.
  c.def.IDFieldPaths.clear();
  auto t = e.Started(std::move(c));
  Stops(*t, WithFields({{"trace-started", "true"}}));
  e.env.clock.Advance(50ms);
  Stops(*t, WithFields({{"trace-finished", "true"}, {"user", "z"}}));
  EXPECT_THAT(e.Latencies(), ElementsAre(50e6));
  ASSERT_TRUE(t->Stop(Background()));
}

TEST(Tracer, LatencyHistogramLayersAndOptions) {
  struct Case {
    std::vector<std::string> disabled;
    std::vector<std::string> layer0, layer1;
  };
  // A disabled statistic is dropped from whichever layer holds it: "avg" leaves the first,
  // "anomaly1" the second. The second layer is then empty but is still requested, so the number of
  // layers stays at two.
  const std::vector<Case> cases = {
      {{}, {"min", "max", "avg", "count"}, {"anomaly1"}},
      {{"avg", "anomaly1"}, {"min", "max", "count"}, {}},
  };
  for (const auto& c : cases) {
    TracerEnv e;
    auto conf = e.Config();
    conf.def.DisableStats = c.disabled;
    auto t = NewTracer(e.rt, "wf-src-trace", conf);
    ASSERT_TRUE(t);
    ASSERT_EQ(e.rt->Requests().size(), 1u);
    const auto r = e.rt->Requests()[0];
    EXPECT_EQ(r.name, "group|checkout");
    EXPECT_THAT(r.option_names,
                ElementsAre("remote_aggregator_disabled", "tag_and_logical_source"));
    ASSERT_EQ(r.defs.size(), 2u);
    EXPECT_EQ(StatNames(r.defs[0].EnabledStats), c.layer0);
    EXPECT_EQ(StatNames(r.defs[1].EnabledStats), c.layer1);
    EXPECT_EQ(r.defs[0].Retention, 12s);
    EXPECT_EQ(r.defs[1].Resolution, 10s);
    EXPECT_EQ(r.defs[1].Retention, 1h);
    EXPECT_EQ(r.defs[1].RollupFn, hist::AggregateFn::kMax);
  }
  TracerEnv e;
  auto conf = e.Config();
  // Without a tag the combined option is left out, even though logical_source is still set.
  conf.tag.clear();
  ASSERT_TRUE(NewTracer(e.rt, "x", conf));
  EXPECT_THAT(e.rt->Requests()[0].option_names, ElementsAre("remote_aggregator_disabled"));
}

TEST(Tracer, FailedHistogramRefusesEveryLine) {
  TracerEnv e;
  e.rt->FailAll(true);
  // A histogram that cannot be built does not make NewTracer or Start fail. The error is kept and
  // shown in Health, and lines are stopped from then on, including a finish line that would
  // normally pass.
  auto t = e.Started();
  EXPECT_TRUE(
      e.env.log->Has("Failed to build histogram for trace processor "
                     "wf-src-trace-tracer. Tracer won't work"));
  EXPECT_TRUE(Stops(*t, Finish()));
  EXPECT_TRUE(e.env.log->Has("Failed to initialize of wf-src-trace-tracer"));
  auto h = t->Health();
  EXPECT_EQ(h.Metrics.Find("initError")->AsText(), "cannot build group|checkout");
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 1);
  ASSERT_TRUE(t->Stop(Background()));
}

}  // namespace
}  // namespace fq::workflow::rules::test

namespace fq::workflow::rules::test {
namespace {

TEST(Tracer, PublishesItsCountsWhileRunning) {
  // This switch is process-wide, so it is turned off again at the end to keep it from reaching
  // other tests.
  metrics::exp::internal::SetStartedForTesting(true);
  TracerEnv e;
  auto t = e.Started();
  EXPECT_THAT(metrics::exp::DebugVarsDocument(), HasSubstr("\"wf-src-trace-tracer\":{}"));
  Stops(*t, Start());
  e.env.clock.Advance(100ms);
  Stops(*t, Finish());
  // The counts can be read at once, without waiting for an interval to end. The expected text
  // stops after the first count, so whatever follows it does not matter.
  EXPECT_THAT(metrics::exp::DebugVarsDocument(),
              HasSubstr("\"wf-src-trace-tracer\":{\"group|checkout.success\":1"));
  ASSERT_TRUE(t->Stop(Background()));
  EXPECT_THAT(metrics::exp::DebugVarsDocument(), Not(HasSubstr("wf-src-trace-tracer")));
  metrics::exp::internal::SetStartedForTesting(false);
}

}  // namespace
}  // namespace fq::workflow::rules::test
