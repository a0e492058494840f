#include "fq/output/multi_pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>

#include "support/capture_logger.h"

namespace fq::output {
namespace {

class FakePusher final : public model::StoppablePusher {
 public:
  FakePusher(std::string features, bool fail, int64_t bytes = 0)
      : features_(*model::NewFeatures(features)), fail_(fail), bytes_(bytes) {}
  Result<void> BatchPush(const model::Observations&) override {
    ++batches;
    if (before_push) before_push();
    return Outcome(fail_);
  }
  model::Features Features() const override { return features_; }
  std::string Name() const override { return "fake"; }
  Result<void> SaveAlert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    ++alerts;
    return Outcome(fail_);
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    ++health;
    return Outcome(fail_);
  }
  int64_t TotalBytes() const override { return bytes_; }
  Result<void> Start(const Context&) override { return Outcome(fail_); }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Outcome(fail_);
  }
  std::atomic<int> batches = 0, alerts = 0, health = 0, stops = 0;
  std::function<void()> before_push;

 private:
  static Result<void> Outcome(bool fail) {
    if (fail) return Errorf("pusher failed");
    return Ok();
  }
  model::Features features_;
  bool fail_;
  int64_t bytes_;
};

struct MultiPusherFixture {
  test::CaptureLogger log;
  metrics::FixedTagGauges tags{"t"};
  std::shared_ptr<metrics::R> registry = metrics::NewRegistry("test", log);
};

TEST(MultiPusher, WithNoPushersEverythingIsEmpty) {
  MultiPusherFixture f;
  auto m = NewMultiPusher("wf", {}, f.tags, f.registry, f.log.logger);
  EXPECT_EQ(m->Name(), "MultiPusher-wf");
  EXPECT_TRUE(m->BatchPush({}));
  EXPECT_TRUE(m->SaveAlert({}, {}));
  EXPECT_TRUE(m->SaveHealth(Context(), {}));
  EXPECT_TRUE(m->Features().ToList().empty());
  EXPECT_EQ(m->TotalBytes(), 0);
  EXPECT_TRUE(m->Stop(Context()));
  EXPECT_TRUE(f.log.Has("MultiPusher-wf created with 0 pushers"));
}

TEST(MultiPusher, AFailingPusherNeverKeepsTheOthersFromTheirCalls) {
  MultiPusherFixture f;
  auto a = std::make_shared<FakePusher>("metric", false, 3);
  auto b = std::make_shared<FakePusher>("metric", true, 4);
  auto c = std::make_shared<FakePusher>("metric", false, 5);
  auto m = NewMultiPusher("wf", {a, b, c}, f.tags, f.registry, f.log.logger);
  EXPECT_EQ(f.registry->Values().size(), 1u) << "one label per pusher kind";
  EXPECT_TRUE(f.registry->Values().contains("agent.workflows.wf.pushers.FakePusher"));

  auto pushed = m->BatchPush({});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "1 errors occurred:\n\t- pusher failed\n");
  EXPECT_FALSE(m->SaveAlert({}, {}));
  EXPECT_FALSE(m->SaveHealth(Context(), {}));
  for (auto* p : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(p->batches, 1);
    EXPECT_EQ(p->alerts, 1);
    EXPECT_EQ(p->health, 1);
  }
  EXPECT_EQ(m->TotalBytes(), 12);
  EXPECT_FALSE(m->Stop(Context()));
  for (auto* p : {a.get(), b.get(), c.get()}) EXPECT_EQ(p->stops, 1);
  EXPECT_TRUE(f.registry->Values().empty()) << "every gauge is deregistered";
}

TEST(MultiPusher, FeaturesAreTheUnionAndBatchesRunTogether) {
  MultiPusherFixture f;
  auto a = std::make_shared<FakePusher>("metric", false);
  auto b = std::make_shared<FakePusher>("fqac", false);
  // Both wait for each other: the batch reaches every pusher at the same time.
  std::barrier both(2);
  a->before_push = [&] { both.arrive_and_wait(); };
  b->before_push = [&] { both.arrive_and_wait(); };
  auto m = NewMultiPusher("wf", {a, b}, f.tags, f.registry, f.log.logger);
  EXPECT_EQ(m->Features().ToList(), (std::vector<std::string>{"fqac", "metric"}));
  EXPECT_TRUE(m->BatchPush({}));
  EXPECT_TRUE(m->Stop(Context()));
}

}  // namespace
}  // namespace fq::output
