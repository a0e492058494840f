// The body both generations' destinations stand on, under each generation's traits: when the
// streamer is made, what a batch is refused with, the health report, a second start, and the
// stop sequence with its texts.
#include "fq/output/destination_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/fake_run.h"

namespace fq::output::destination_core_test {
namespace {

using namespace std::chrono_literals;

StreamerView ViewOf(model::testing::FakeRun& run) {
  StreamerView v;
  v.logger = run.log.logger;
  v.health_manager = run.health;
  v.tag = "test-tag";
  v.host_name = "host-1";
  v.clock = &run.clock;
  return v;
}

// The graph generation's: an error report registered from Start to Stop, starts again.
DestinationTraits GraphLike() {
  DestinationTraits t;
  t.streamer_name = "Probe";
  return t;
}

// The workflow generation's: made when the destination is, its running state as health, no
// second start, no start text.
DestinationTraits WorkflowLike() {
  DestinationTraits t;
  t.streamer_name = "Probe";
  t.workers = 2;
  t.default_workers = 0;
  t.health_component = "pusher";
  t.keeps_error_report = false;
  t.starts_again = false;
  t.started_format = "";
  return t;
}

// The entry `key` of a report; null when it has none.
Value Metric(const fq::Health& h, std::string_view key) {
  const Value* v = h.Metrics.Find(key);
  return v ? *v : Value();
}

Context DeadlineIn(FakeClock& clock, Duration d) { return WithTimeout(Background(clock), d).first; }

TEST(DestinationCore, EachGenerationsTraitsShapeTheLifecycle) {
  struct Case {
    const char* name;
    DestinationTraits traits;
    bool registered;
    std::string component;
    std::string second_start;  // the error of a Start after Stop; empty: it starts
    bool start_text;
  };
  const Case cases[] = {
      {"graph", GraphLike(), true, "push_strategy", "", true},
      {"workflow", WorkflowLike(), false, "pusher",
       "Probe-Pusher:p was stopped and does not start again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::testing::FakeRun run;
    DestinationCore core(ViewOf(run), "Probe-Pusher:p", "p", c.traits);
    EXPECT_EQ(core.streamer(), nullptr);
    ASSERT_TRUE(core.Prepare());
    EXPECT_NE(core.streamer(), nullptr) << "made before Start";
    auto refused = core.Admit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Probe-Pusher:p is not running so cannot process BatchPush");

    int started = 0;
    ASSERT_TRUE(core.Start(Background(run.clock), [&] { ++started; }));
    ASSERT_TRUE(core.Start(Background(run.clock), [&] { ++started; }));
    EXPECT_EQ(started, 1) << "a second Start of a running core is nothing";
    EXPECT_NE(core.streamer(), nullptr);
    EXPECT_TRUE(core.Admit());
    EXPECT_EQ(run.health->Reporters().contains("Probe-Pusher:p"), c.registered);
    const fq::Health h = core.Health();
    EXPECT_EQ(Metric(h, "component"), Value(c.component));
    EXPECT_EQ(Metric(h, "running"), Value(true));
    EXPECT_EQ(h.Metrics.Contains("error.count"), c.traits.keeps_error_report);
    EXPECT_EQ(run.log.Has("Probe-Pusher:p is started"), c.start_text);

    std::vector<std::string> steps;
    auto errs = core.Stop(DeadlineIn(run.clock, 5s),
                          {.before_clients = [&] { return steps.push_back("before"), Ok(); },
                           .after_clients = [&] { return steps.push_back("after"), Ok(); }});
    EXPECT_EQ(errs.Len(), 0u);
    EXPECT_EQ(steps, (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(run.log.Has("Probe-Pusher:p is stopping"));
    EXPECT_TRUE(run.log.Has("Probe-Pusher:p stopped"));
    EXPECT_FALSE(run.health->Reporters().contains("Probe-Pusher:p"));
    EXPECT_EQ(core.Stop(DeadlineIn(run.clock, 5s)).Len(), 0u) << "a second Stop is nothing";
    EXPECT_EQ(run.log.Count("Probe-Pusher:p stopped"), 1u);

    auto again = core.Start(Background(run.clock));
    if (c.second_start.empty()) {
      EXPECT_TRUE(again);
      EXPECT_TRUE(core.running());
      EXPECT_TRUE(core.Stop(DeadlineIn(run.clock, 5s)).AsResult());
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), c.second_start);
      EXPECT_FALSE(core.running());
    }
  }
}

TEST(DestinationCore, ABatchAfterStopIsRefusedAsTheTraitsSay) {
  struct Case {
    const char* name;
    bool refuses_when_stopped;
    std::string not_running_name;
    std::string refusal;  // empty: admitted
  };
  const Case cases[] = {
      {"refused under its name", true, "",
       "Probe-Pusher:p is not running so cannot process BatchPush"},
      {"refused under another name", true, "Probe",
       "Probe is not running so cannot process BatchPush"},
      {"admitted: the stopped streamer refuses it", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::testing::FakeRun run;
    DestinationTraits t = WorkflowLike();
    t.refuses_when_stopped = c.refuses_when_stopped;
    t.not_running_name = c.not_running_name;
    DestinationCore core(ViewOf(run), "Probe-Pusher:p", "p", t);
    ASSERT_TRUE(core.Prepare());
    ASSERT_TRUE(core.Start(Background(run.clock)));
    (void)core.Stop(DeadlineIn(run.clock, 5s));
    auto admitted = core.Admit();
    if (c.refusal.empty()) {
      EXPECT_TRUE(admitted);
    } else {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error().message(), c.refusal);
    }
  }
}

// A core whose streamer was not made (Prepare) cannot start without it and is left as made in
// either generation: it refuses batches, its health is not registered, and its owner's Stop
// releases what it holds quietly; a graph core without a streamer runs.
TEST(DestinationCore, AStartWithoutItsStreamer) {
  model::testing::FakeRun run;
  DestinationCore workflow(ViewOf(run), "Probe-Pusher:p", "p", WorkflowLike());
  auto started = workflow.Start(Background(run.clock));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Probe-Pusher:p has no streamer to start");
  EXPECT_TRUE(workflow.made());
  auto queued = workflow.Queue(Item{});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "Probe-Pusher:p has no streamer to send with");
  EXPECT_EQ(workflow.Stop(DeadlineIn(run.clock, 5s)).Len(), 0u);
  EXPECT_FALSE(run.log.Has("Probe-Pusher:p is stopping")) << "it never ran";

  DestinationCore unmade(ViewOf(run), "Probe-Strategy:u", "u", GraphLike());
  ASSERT_FALSE(unmade.Start(Background(run.clock)));
  EXPECT_TRUE(unmade.made()) << "a failed start leaves the graph core as made, not running";
  EXPECT_FALSE(run.health->Reporters().contains("Probe-Strategy:u"));
  auto admitted = unmade.Admit();
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().message(),
            "Probe-Strategy:u is not running so cannot process BatchPush");
  EXPECT_EQ(unmade.Stop(DeadlineIn(run.clock, 5s)).Len(), 0u);
  EXPECT_FALSE(run.log.Has("Probe-Strategy:u is stopping")) << "it never ran";

  DestinationTraits none = GraphLike();
  none.has_streamer = false;
  DestinationCore graph(ViewOf(run), "Probe-Strategy:p", "", none);
  EXPECT_TRUE(graph.Start(Background(run.clock)));
  EXPECT_TRUE(graph.running());
  EXPECT_EQ(graph.streamer(), nullptr);
  EXPECT_EQ(graph.TotalBytes(), 0);
  EXPECT_TRUE(graph.Stop(DeadlineIn(run.clock, 5s)).AsResult());
}

TEST(DestinationCore, TheErrorReportCountsFailuresAndKeepsTheLast) {
  model::testing::FakeRun run;
  DestinationCore core(ViewOf(run), "Probe-Strategy:p", "p", GraphLike());
  core.KeepTrack(std::nullopt);
  core.KeepTrack(Error("first"));
  core.KeepTrack(Error("second"));
  core.KeepTrack(std::nullopt);
  const fq::Health h = core.Health();
  EXPECT_EQ(h.Status, "ok") << "failures show in the entries";
  EXPECT_EQ(Metric(h, "error.count"), Value::Float64(2));
  EXPECT_EQ(Metric(h, "last_error"), Value("second"));
  EXPECT_EQ(Metric(h, "integration_name"), Value("p"));
}

TEST(DestinationCore, TheStreamersWorkers) {
  struct Case {
    int workers;
    int default_workers;
    int64_t made;  // 0: refused
  };
  const Case cases[] = {{3, 5, 3}, {0, 5, 5}, {-1, 5, 5}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d workers, %d by default", c.workers, c.default_workers));
    model::testing::FakeRun run;
    DestinationTraits t = GraphLike();
    t.workers = c.workers;
    t.default_workers = c.default_workers;
    auto s = DestinationCore::MakeStreamer(ViewOf(run), "p", t, {});
    if (c.made == 0) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "streamer Probe needs at least one worker, got 0");
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Metric((*s)->Health(), "parallelization"), Value::Int(c.made));
  }
}

}  // namespace
}  // namespace fq::output::destination_core_test
