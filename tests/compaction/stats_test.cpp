// The compactor's statistics: each tick's batch, pushed through the backend pusher, carries one
// group per statistic seen so far and the fixed incoming-lines count.
#include "fq/compaction/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compaction/fixtures.h"
#include "fq/model/pusher.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"

namespace fq::compaction {
namespace {

// name -> value of the i-th batch handed to the pusher.
std::map<std::string, double> Values(const test::ObservationPusher& pusher, size_t i) {
  std::map<std::string, double> out;
  for (const auto& g : pusher.AttemptedAt(i).Groups) {
    out[g->Attributes->Name] = *g->Observations.at(0)->FloatValue;
  }
  return out;
}

class Source final : public server::StatsSource {
 public:
  std::map<std::string, double> GetStats() override {
    std::lock_guard lock(mu);
    return stats;
  }
  void Set(std::map<std::string, double> s) {
    std::lock_guard lock(mu);
    stats = std::move(s);
  }
  std::mutex mu;
  std::map<std::string, double> stats;
};

TEST(CompactorStatsBatch, GroupsNameTheAgentAndEndWithTheIncomingLinesCount) {
  auto batch = StatsBatch("prod", "node-1",
                          {{"compactor_storage_pending_files", 3},
                           {"compactor_upload_file_rate_per_minute", 1.0 / 60},
                           {"incoming_lines.count", 0}},
                          42);
  ASSERT_EQ(batch.Groups.size(), 3u);
  // A per-minute rate of one file an hour goes out as a registry's snapshot rounds it.
  EXPECT_EQ(batch.Groups[1]->Attributes->Name, "compactor_upload_file_rate_per_minute");
  EXPECT_EQ(*batch.Groups[1]->Observations[0]->FloatValue, 0.02);
  batch.Groups.erase(batch.Groups.begin() + 1);
  const auto& stat = *batch.Groups[0]->Attributes;
  EXPECT_EQ(stat.Name, "compactor_storage_pending_files");
  EXPECT_EQ(stat.Source, "prod|systat|node-1|agent|-");
  EXPECT_EQ(stat.SourceType, "agent");
  EXPECT_EQ(stat.SourceName, "node-1");
  EXPECT_EQ(stat.StatType, "value");
  EXPECT_EQ(stat.CustomTags.at("metricCategory"), "systat");
  EXPECT_EQ(*batch.Groups[0]->Observations[0]->FloatValue, 3);
  EXPECT_EQ(batch.Groups[0]->Observations[0]->Timestamp, 42);
  const auto& lines = *batch.Groups[1]->Attributes;
  EXPECT_EQ(lines.Name, "incoming_lines.count");
  EXPECT_EQ(lines.SourceType, "K8s");
  EXPECT_EQ(lines.StatType, "count");
  EXPECT_EQ(*batch.Groups[1]->Observations[0]->FloatValue, 0);
}

TEST(CompactorStatsBatch, TheAgentsOwnGroupsGoFirstAndGetAStatType) {
  FakeClock clock;
  auto pusher = std::make_shared<test::ObservationPusher>();
  auto push = PushThrough(pusher, "prod", "node-1", clock, [] {
    auto batch = std::make_shared<model::Observations>();
    auto g = std::make_shared<model::ObservationGroup>();
    g->Attributes = std::make_shared<model::ObservationAttributes>();
    g->Attributes->Name = "agent_mem_alloc.value";
    g->Observations.push_back(std::make_shared<model::Observation>());
    g->Observations.back()->FloatValue = 7;
    batch->Groups.push_back(g);
    return batch;
  });
  ASSERT_TRUE(push({{"compactor_upload_in_progress", 1}}));
  const auto batches = pusher->Attempted();
  ASSERT_EQ(batches.size(), 1u);
  const auto& groups = batches[0].Groups;
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]->Attributes->Name, "agent_mem_alloc.value");
  EXPECT_EQ(groups[0]->Attributes->StatType, "value");
  EXPECT_EQ(groups[1]->Attributes->Name, "compactor_upload_in_progress");
  EXPECT_EQ(groups[2]->Attributes->StatType, "count");
}

TEST(CompactorStats, EachTickPushesWhatWasSeenSoFar) {
  test::CaptureLogger log;
  FakeClock clock;
  auto pusher = std::make_shared<test::ObservationPusher>();
  auto source = std::make_shared<Source>();
  CompactorStats stats("prod", PushThrough(pusher, "prod", "node-1", clock), log.logger,
                       std::chrono::seconds(60), {source}, &clock);
  ASSERT_TRUE(stats.Start(Background()));
  auto tick = [&](size_t n) {
    // One period once the task's ticker is armed, then the push it brings; the clock is not
    // spun ahead of a task the machine has not run yet.
    if (!clock.WaitForArmed(1)) return false;
    clock.Advance(std::chrono::seconds(60));
    return testing::Eventually([&] { return pusher->AttemptedCount() >= n; });
  };
  // Without any statistic the count still goes.
  ASSERT_TRUE(tick(1));
  EXPECT_EQ(Values(*pusher, 0), (std::map<std::string, double>{{"incoming_lines.count", 0}}));
  source->Set({{"compactor_upload_queue_size", 4}});
  ASSERT_TRUE(tick(2));
  EXPECT_EQ(Values(*pusher, 1).size(), 2u);
  // A statistic that vanishes keeps its last value.
  source->Set({});
  ASSERT_TRUE(tick(3));
  EXPECT_EQ(Values(*pusher, 2).at("compactor_upload_queue_size"), 4);
  pusher->Fail("store unavailable");
  ASSERT_TRUE(tick(4));
  EXPECT_TRUE(testing::Eventually(
      [&] { return log.Has("Failed to push compactor metrics, err: store unavailable"); }));
  EXPECT_TRUE(stats.Stop(Background()));
}

}  // namespace
}  // namespace fq::compaction
