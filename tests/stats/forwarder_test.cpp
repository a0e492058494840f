#include "fq/stats/health/forwarder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stats/health_support.h"

namespace fq::stats::health {
namespace {

using ::testing::HasSubstr;

class RecordingPusher final : public model::HealthPusher {
 public:
  explicit RecordingPusher(bool fail = false) : fail_(fail) {}
  Result<void> SaveHealth(const Context& ctx, const std::vector<model::HealthEntry>& e) override {
    calls.push_back(e);
    saw_cancel = ctx.IsDone();
    if (fail_) return Error("store unreachable");
    return Ok();
  }
  std::vector<std::vector<model::HealthEntry>> calls;
  bool saw_cancel = false;

 private:
  bool fail_;
};

std::vector<model::HealthEntry> Entries(int n) {
  std::vector<model::HealthEntry> out(n);
  for (int i = 0; i < n; ++i) out[i].Name = Sprintf("c-%d", i);
  return out;
}

TEST(Forwarder, EmptyReportsAndNoPushersDoNothing) {
  testing::TestLogger log;
  Forwarder empty(*log.logger);
  empty.Forward(Background(), Entries(2));
  auto pusher = std::make_shared<RecordingPusher>();
  Forwarder f(*log.logger);
  f.AddPusher("default", pusher);
  f.Forward(Background(), {});
  EXPECT_TRUE(pusher->calls.empty());
  EXPECT_TRUE(log.lines->lines().empty());
}

TEST(Forwarder, AFailingPusherDoesNotStopTheOthers) {
  testing::TestLogger log;
  Forwarder f(*log.logger);
  auto good = std::make_shared<RecordingPusher>();
  auto bad = std::make_shared<RecordingPusher>(/*fail=*/true);
  f.AddPusher("default", good);
  f.AddPusher("archive", bad);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();  // the manager is stopping: pushers see it
  f.Forward(ctx, Entries(3));
  ASSERT_EQ(good->calls.size(), 1u);
  ASSERT_EQ(bad->calls.size(), 1u);
  EXPECT_EQ(good->calls[0].size(), 3u);
  EXPECT_EQ(bad->calls[0][2].Name, "c-2");
  EXPECT_TRUE(good->saw_cancel);
  EXPECT_EQ(log.lines->Count("ERROR"), 1u);
  EXPECT_EQ(log.lines->Count("Failed to push 3 health entriest to pusher: archive"), 1u);
  EXPECT_EQ(log.lines->Count("store unreachable"), 0u) << "the cause is not logged";
  EXPECT_EQ(log.lines->Count("Finished pushing 3 health entries to pusher: default"), 1u);
}

TEST(Forwarder, AddKeepsAndOverrideReplaces) {
  testing::TestLogger log;
  Forwarder f(*log.logger);
  auto backend = std::make_shared<RecordingPusher>();
  auto second = std::make_shared<RecordingPusher>();
  auto workflow = std::make_shared<RecordingPusher>();
  auto extra = std::make_shared<RecordingPusher>();
  f.AddPusher("default", backend);
  f.AddPusher("default", second);
  EXPECT_EQ(log.lines->Count("Attempt to add pusher: default already part of HealthForwarder"), 1u);
  f.Forward(Background(), Entries(1));
  EXPECT_EQ(backend->calls.size(), 1u);
  EXPECT_TRUE(second->calls.empty());

  f.OverridePusher("default", workflow);
  EXPECT_EQ(log.lines->Count("Replacing pusher: default already part of HealthForwarder"), 1u);
  f.OverridePusher("extra", extra);
  EXPECT_EQ(log.lines->Count("Replacing pusher: extra"), 0u);
  f.Forward(Background(), Entries(1));
  EXPECT_EQ(backend->calls.size(), 1u) << "no longer the backend pusher";
  EXPECT_EQ(workflow->calls.size(), 1u);
  EXPECT_EQ(extra->calls.size(), 1u);
}

}  // namespace
}  // namespace fq::stats::health
