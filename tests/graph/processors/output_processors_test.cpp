// The processors behind output nodes: pushing batches as one call, failed pushes as the
// result's error, notifications that end the item, and stop errors that are only logged.
#include "fq/graph/processors/output/output_processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "graph/processors/fixture.h"
#include "support/recording_pusher.h"

namespace fq::graph::processors {
namespace {

// Drives the push and notify processors with test doubles that record calls and fail on demand.
// The push test sends a batch, then a single item that is refused, and finally stops twice; the
// notify test sends one item and stops. Push failures come back in the result, while stop failures
// can be seen only in the captured log.
class RecordingNotifier final : public StoppableItemNotifier {
 public:
  std::string Name() const override { return "notes"; }
  void Notify(item::Item&) override { ++notified; }
  Result<void> Stop(const Context&) override { return std::unexpected(Error("no channel")); }
  int notified = 0;
};

TEST(PushProcessor, PushesBatchMembersInOneCallAndReturnsFailures) {
  testing::ProcessorRun run;
  auto pusher = std::make_shared<test::RecordingPusher>("log", "rec");
  pusher->FailStop("already closed");
  auto p = NewPushProcessor({run.log.logger}, "es", pusher);
  EXPECT_EQ(p->Name(), "es-push-processor");
  item::Items members;
  for (int i = 0; i < 3; ++i) members.push_back(run.Log("x"));
  auto batch = run.factory->CreateMultiItem(std::move(members));
  auto ok = p->Process(Background(), *batch);
  EXPECT_FALSE(ok.Error);
  EXPECT_FALSE(ok.StopProcessing);
  // The braces make a list with one element, 3: a single call that carried all three members, not
  // three calls of one.
  ASSERT_EQ(pusher->Calls(), std::vector<size_t>{3});
  EXPECT_EQ(pusher->LastOptions(), model::PushOptions{});

  pusher->Refuse("push refused");
  auto single = run.Log("y");
  auto failed = p->Process(Background(), *single);
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->message(), "push refused");
  // A refused push is reported in Error only; the item is not marked as stopped.
  EXPECT_FALSE(failed.StopProcessing);
  EXPECT_EQ(pusher->Calls().back(), 1u);

  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  // Health stays "ok" with no metrics even though a push has just failed.
  EXPECT_TRUE(h.Metrics.empty());
  p->Stop(Background());
  p->Stop(Background());
  // Stop is not guarded against repeats: both calls reach the pusher, and each failure is logged,
  // hence two log entries.
  EXPECT_EQ(pusher->Stops(), 2);
  EXPECT_EQ(run.log.Count("Error stopping pusher: already closed"), 2u);
}

TEST(NotifierProcessor, DropsEveryItemAndLogsStopErrors) {
  testing::ProcessorRun run;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto p = NewNotifierProcessor({run.log.logger}, "slack", notifier);
  EXPECT_EQ(p->Name(), "slack-notify-processor");
  auto item = run.Log("alert");
  auto result = p->Process(Background(), *item);
  // Stopping without an error marks a normal end for the item, since the notification is its last
  // step.
  EXPECT_TRUE(result.StopProcessing);
  EXPECT_FALSE(result.Error);
  EXPECT_EQ(notifier->notified, 1);
  auto h = p->Health();
  // Unlike the push processor, this one leaves the status empty.
  EXPECT_TRUE(h.Status.empty());
  EXPECT_TRUE(h.Metrics.empty());
  p->Stop(Background());
  EXPECT_TRUE(run.log.Has("Error stopping notifier processor: no channel"));
}

}  // namespace
}  // namespace fq::graph::processors
