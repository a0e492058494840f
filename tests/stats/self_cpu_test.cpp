#include "fq/stats/self_cpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stats/fake_engine.h"
#include "support/capture_logger.h"

namespace fq::stats {
namespace {

using namespace std::chrono_literals;

std::string Sample(uint64_t cpu_now, uint64_t cpu_before, uint64_t sys_now, uint64_t sys_before,
                   int online, int per_cpu) {
  std::string per = "[";
  for (int i = 0; i < per_cpu; ++i) per += (i ? ",1" : "1");
  per += "]";
  return Sprintf(R"({"cpu_stats":{"cpu_usage":{"total_usage":%d,"percpu_usage":%s},)"
                 R"("system_cpu_usage":%d,"online_cpus":%d},)"
                 R"("precpu_stats":{"cpu_usage":{"total_usage":%d},"system_cpu_usage":%d}})",
                 cpu_now, per, sys_now, online, cpu_before, sys_before);
}

TEST(SelfCPUPercentage, FromOneStatisticsRecord) {
  struct Case {
    std::string name, json;
    double want;
  };
  const Case cases[] = {
      {"per-cpu list when online is 0", Sample(11, 10, 8, 4, 0, 4), 100},
      {"online count", Sample(12, 10, 8, 0, 2, 4), 50},
      {"no system delta", Sample(11, 10, 4, 4, 2, 2), 0},
      {"no cpu delta", Sample(10, 10, 8, 4, 2, 2), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelfCPUPercentage(c.json);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_DOUBLE_EQ(*got, c.want);
  }
  auto bad = SelfCPUPercentage("[1]");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::HasSubstr("failed to unmarshal container stat json, err: "));
}

struct TrackerRun {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  bool in_container = true;
  std::string id = "self";
  SelfCPUOptions Options() {
    return {.logger = &log,
            .clock = &clock,
            .in_container = [this] { return in_container; },
            .engine = [this]() -> Result<std::shared_ptr<ContainerEngine>> { return engine; },
            .self_container_id = [this] { return id; }};
  }
};

TEST(SelfCPUTracker, MeasuresWhileSubscribed) {
  TrackerRun r;
  r.engine->Add({"self", {"agent"}, "fq"}, "linux", Sample(11, 10, 8, 4, 0, 4));
  SelfCPUTracker tracker(r.Options());
  const size_t armed = r.clock.Armed();
  tracker.Subscribe("a");
  tracker.Subscribe("b");
  EXPECT_TRUE(tracker.measuring());
  ASSERT_TRUE(r.clock.WaitForArmed(armed + 1));
  EXPECT_EQ(tracker.CPUPercentage(), 0);  // the first measurement is one period after start
  r.clock.Advance(3s);
  ASSERT_TRUE(tracker.WaitForMeasurements(1));
  EXPECT_EQ(tracker.CPUPercentage(), 100);
  tracker.Unsubscribe("a");
  EXPECT_TRUE(tracker.measuring());
  tracker.Unsubscribe("b");
  EXPECT_FALSE(tracker.measuring());
  EXPECT_TRUE(r.log.Has("Stopped tracking self cpu because there's no subscribers left"));
  EXPECT_EQ(tracker.CPUPercentage(), 100);  // kept while idle

  // A failed measurement keeps the last value.
  r.engine->FailStats("self", "gone");
  tracker.Subscribe("c");
  ASSERT_TRUE(r.clock.WaitForArmed(armed + 1));
  r.clock.Advance(3s);
  ASSERT_TRUE(tracker.WaitForMeasurements(2));
  EXPECT_EQ(tracker.CPUPercentage(), 100);
}

TEST(SelfCPUTracker, SameNameTwiceThenOnceStopsMeasuring) {
  TrackerRun r;
  SelfCPUTracker tracker(r.Options());
  tracker.Subscribe("a");
  tracker.Subscribe("a");
  tracker.Unsubscribe("a");
  EXPECT_FALSE(tracker.measuring());
  tracker.Unsubscribe("a");
  EXPECT_TRUE(r.log.Has("UnsubscribeSelfCPUTracker(a) is called but there's no subscribers"));
}

TEST(SelfCPUTracker, OutsideAContainerNothingIsMeasured) {
  TrackerRun r;
  r.in_container = false;
  SelfCPUTracker tracker(r.Options());
  tracker.Subscribe("a");
  EXPECT_FALSE(tracker.measuring());
  EXPECT_TRUE(r.log.Has("Non-docker cpu tracker is not implemented yet"));
  EXPECT_EQ(tracker.CPUPercentage(), 0);
}

TEST(SelfCPUTracker, WithoutAnEngineThePercentageStaysZero) {
  TrackerRun r;
  auto o = r.Options();
  o.engine = []() -> Result<std::shared_ptr<ContainerEngine>> { return Errorf("no daemon"); };
  SelfCPUTracker tracker(o);
  const size_t armed = r.clock.Armed();
  tracker.Subscribe("a");
  EXPECT_TRUE(
      r.log.Has("CPU tracker initialization failed to initialize docker client. CPU rate "
                "limiter will not activate err: no daemon"));
  ASSERT_TRUE(r.clock.WaitForArmed(armed + 1));
  r.clock.Advance(3s);
  ASSERT_TRUE(tracker.WaitForMeasurements(1));
  EXPECT_EQ(tracker.CPUPercentage(), 0);
  tracker.Unsubscribe("a");
}

}  // namespace
}  // namespace fq::stats
