// The pod counter: merging registrations, the reports on the injected clock with a changing
// interval, start and stop, and the batch the default strategy sends.
#include "fq/ingest/discovery/kubernetes/pod_counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/channel.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"


namespace fq::ingest::discovery::kubernetes {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Gives the counter a report interval that a test can change while the counter runs. The value is
// atomic because the running counter may read it while the test stores a new one.
class Intervals final : public model::MetricReportIntervalConfigurator {
 public:
  Duration InitialReportInterval() const override { return std::chrono::seconds(10); }
  std::string Name() const override { return "intervals"; }
  Duration ReportInterval() const override { return current.load(); }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  std::atomic<Duration> current{std::chrono::seconds(10)};
};

model::PodInfo Pod(std::string name, std::string ns, std::string controller,
                   std::string kind = "Deployment") {
  return {std::move(name), std::move(ns), {std::move(controller), std::move(kind)}};
}

// "<namespace>/<kind>/<controller>=<count>" of every observation of the batch's one group.
std::vector<std::string> Counts(const model::Observations& batch) {
  std::vector<std::string> out;
  // A batch without exactly one group turns into a single text such as "groups: 0", so a failed
  // comparison shows the wrong number of groups instead of the code indexing into an empty list.
  if (batch.Groups.size() != 1) return {"groups: " + std::to_string(batch.Groups.size())};
  for (const auto& o : batch.Groups[0]->Observations) {
    // An observation without a value shows as -1, which no real count can be. A missing tag makes
    // at() throw, which fails the test.
    out.push_back(Sprintf("%s/%s/%s=%v", o->Tags.at("namespace_name"), o->Tags.at("controllerKind"),
                          o->Tags.at("controllerLogicalName"), o->FloatValue.value_or(-1)));
  }
  return out;
}

// Wires a counter to a fake clock, a recording pusher and an adjustable interval. The counter is
// declared last and so destroyed first, which matters because it holds a pointer to the clock and
// one test leaves it running.
class PodCounterTest : public ::testing::Test {
 protected:
  // The next batch the pusher was handed (a refused one included), waited for up to 30 s.
  model::Observations Next() {
    // Each call takes the next attempt in order: the first waits for one attempt and returns index
    // 0, the second waits for two and returns index 1. Tests must call this once per tick, even
    // when they ignore the batch, or later calls return an older one.
    const size_t n = ++seen;
    EXPECT_TRUE(pusher->WaitForAttempted(n)) << "no batch";
    // After a timeout the test goes on with an empty batch, so the failure is reported without
    // reading past the recorded attempts.
    return pusher->AttemptedCount() >= n ? pusher->AttemptedAt(n - 1) : model::Observations{};
  }
  size_t seen = 0;

  FakeClock clock;
  std::shared_ptr<test::ObservationPusher> pusher =
      std::make_shared<test::ObservationPusher>("batches");
  std::shared_ptr<Intervals> intervals = std::make_shared<Intervals>();
  test::CaptureLogger log;
  std::shared_ptr<PodCounter> counter = NewPodCounter(
      {.tag = "t",
       .config_id = "cfg-1",
       .strategy = std::make_shared<DefaultPodCounterStrategy>(pusher, clock),
       .intervals = intervals,
       .logger = log.logger,
       .clock = &clock});
};

TEST_F(PodCounterTest, RegistrationsMergeIntoDistinctPodsPerNamespaceAndController) {
  EXPECT_EQ(counter->Name(), "PodCounter-cfg-1");
  counter->RegisterPodInfo("a", {Pod("web-1", "shop", "web"), Pod("web-2", "shop", "web")});
  // The same pod again, the same name in another namespace and under another controller.
  counter->RegisterPodInfo("b", {Pod("web-1", "shop", "web"), Pod("web-1", "test", "web"),
                                 Pod("web-1", "shop", "agent", "DaemonSet")});
  counter->RegisterPodInfo("c", {Pod("gone", "shop", "web")});
  // Registering under a key again replaces its whole list, so the pod named gone must not show up
  // in the result.
  counter->RegisterPodInfo("c", {Pod("db-0", "shop", "db", "StatefulSet")});  // replaces
  counter->UnRegister("never-registered");

  // The pod web-1 of shop/web comes from both a and b but counts once, because pods are kept as a
  // set of names. The same name under another namespace or controller is a separate pod.
  PodCountStats want = {
      {"shop",
       {{{"web", "Deployment"}, {"web-1", "web-2"}},
        {{"agent", "DaemonSet"}, {"web-1"}},
        {{"db", "StatefulSet"}, {"db-0"}}}},
      {"test", {{{"web", "Deployment"}, {"web-1"}}}},
  };
  EXPECT_EQ(counter->Stats(), want);
  // Removing b must not take web-1 away from shop/web, since a still registers it. The test
  // namespace had pods from b only, so it disappears altogether.
  counter->UnRegister("b");
  counter->UnRegister("c");
  EXPECT_EQ(counter->Stats(),
            (PodCountStats{{"shop", {{{"web", "Deployment"}, {"web-1", "web-2"}}}}}));
}

TEST_F(PodCounterTest, ReportsEveryIntervalAndTakesANewIntervalAfterOneTick) {
  const WallTime start = clock.Now();
  ASSERT_TRUE(counter->Start(Background()));
  ASSERT_TRUE(counter->Start(Background()));  // already running: no second task
  EXPECT_EQ(log.Count("PodCounter-cfg-1 started"), 1u);
  // The counter arms its timer on its own, so the test waits for it before moving the clock.
  // Exactly one armed timer also shows that the second Start added none.
  ASSERT_TRUE(clock.WaitForArmed(1));
  EXPECT_EQ(clock.Armed(), 1u);

  // Nothing registered: one group and no observation.
  ASSERT_TRUE(clock.AdvanceToNext());
  auto empty = Next();
  ASSERT_EQ(empty.Groups.size(), 1u);
  EXPECT_EQ(empty.Groups[0]->Attributes->Name, "pod_count.value");
  EXPECT_EQ(empty.Groups[0]->Attributes->SourceType, "K8s");
  EXPECT_THAT(empty.Groups[0]->Observations, IsEmpty());

  counter->RegisterPodInfo("a", {Pod("web-1", "shop", "web"), Pod("web-2", "shop", "web"),
                                 Pod("web-1", "test", "web")});
  // The ticks fall at 10 s, 20 s and 50 s: the change to 30 s is made after the first tick,
  // doesn't move the second, and sets the distance to the third.
  intervals->current = std::chrono::seconds(30);
  // The tick that reads the new interval comes at the old period ...
  ASSERT_TRUE(clock.AdvanceToNext());
  auto counted = Next();
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(20));
  EXPECT_THAT(Counts(counted),
              UnorderedElementsAre("shop/Deployment/web=2", "test/Deployment/web=1"));
  // The order of observations isn't fixed, so only things that hold for both are checked on the
  // first one: the source type, the number of tags and the timestamp of the tick.
  const auto& o = *counted.Groups[0]->Observations[0];
  EXPECT_EQ(o.Tags.at("sourceType"), "K8s");
  EXPECT_EQ(o.Tags.size(), 4u);
  EXPECT_EQ(o.Timestamp,
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
                .count());

  // ... and the next one at the new period.
  ASSERT_TRUE(clock.AdvanceToNext());
  (void)Next();
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(50));

  ASSERT_TRUE(counter->Stop(Background()));
  EXPECT_TRUE(log.Has("PodCounter-cfg-1 stopped"));
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(counter->Stats().size(), 2u);  // a stop keeps the registrations
}

TEST_F(PodCounterTest, AFailedReportIsLoggedAndTheNextTickReportsAfresh) {
  pusher->Fail("queue full");
  ASSERT_TRUE(counter->Start(Background()));
  ASSERT_TRUE(clock.WaitForArmed(1));
  ASSERT_TRUE(clock.AdvanceToNext());
  (void)Next();
  // The refused attempt must have been seen before the pusher accepts again. If Accept came first,
  // the first report might go through and no error would be logged.
  pusher->Accept();
  ASSERT_TRUE(clock.AdvanceToNext());
  (void)Next();
  ASSERT_TRUE(counter->Stop(Background()));
  EXPECT_EQ(log.Count("Failed to send pod_count.value to internal FQ pusher, err: queue full"),
            1u);
}

TEST_F(PodCounterTest, StopWithoutStartReturnsAndTheCounterStartsAgainAfterAStop) {
  ASSERT_TRUE(counter->Stop(Background()));
  // Stopping a counter that never started succeeds without logging anything, so the log holds no
  // stop line at this point.
  EXPECT_FALSE(log.Has("stopped"));
  ASSERT_TRUE(counter->Start(Background()));
  ASSERT_TRUE(counter->Stop(Background()));
  ASSERT_TRUE(counter->Start(Background()));
  // The first run was stopped before the clock moved and sent nothing, so the batch awaited below
  // is the first attempt and proves that the second run reports.
  ASSERT_TRUE(clock.WaitForArmed(1));
  ASSERT_TRUE(clock.AdvanceToNext());
  (void)Next();
  EXPECT_EQ(log.Count("PodCounter-cfg-1 started"), 2u);
}

}  // namespace
}  // namespace fq::ingest::discovery::kubernetes
