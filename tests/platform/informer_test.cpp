// The informer against the fake API server: list then watch, relists with backoff after a
// broken stream and after 410 Gone, deletions noticed only by a relist, and the resync.
#include "fq/platform/kubernetes/informer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/task.h"


namespace fq::platform::kubernetes {
namespace {

using test::kubernetes::FakeApiServer;
using test::kubernetes::PodJson;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class InformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.Start();
    auto c = NewInClusterClient(api.InCluster());
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }
  void TearDown() override {
    cancel();
    if (run.joinable()) run.Join();
  }

  void Start(Duration resync = kDefaultResyncPeriod) {
    informer = NewInformer<Pod>(
        NewListWatch<Pod>(client, kPods, "", {.field_selector = "spec.nodeName=n1"}),
        {.resync_period = resync, .clock = &clock});
    informer->AddEventHandler(
        {.on_add = [this](const Pod& p) { (void)seen.TrySend("add " + p.Metadata.Name); },
         .on_update =
             [this](const Pod& o, const Pod& n) {
               (void)seen.TrySend("update " + o.Metadata.Name + ">" + n.Metadata.Name);
             },
         .on_delete =
             [this](const Pod& p, bool unknown) {
               (void)seen.TrySend("delete " + p.Metadata.Name + (unknown ? " unknown" : ""));
             }});
    ASSERT_TRUE(informer->SetWatchErrorHandler(
        [this](const Error& e) { (void)errors.TrySend(e.message()); }));
    run = StartNamedTask("informer-test", [this] { informer->Run(stop); });
  }

  // The next `n` notifications, in any order within the batch.
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto v = seen.ReceiveFor(std::chrono::seconds(30));
      if (!v) break;
      out.push_back(*v);
    }
    return out;
  }

  FakeApiServer api;
  std::shared_ptr<Client> client;
  FakeClock clock;
  std::unique_ptr<RestrictedInformer<Pod>> informer;
  Channel<std::string> seen{1000};
  Channel<std::string> errors{100};
  std::pair<Context, CancelFunc> stopper = WithCancel(Background());
  Context& stop = stopper.first;
  CancelFunc& cancel = stopper.second;
  Task run;
};

TEST_F(InformerTest, ListsThenWatchesTheNodesPods) {
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1"}));
  api.Apply("pods", PodJson({.name = "elsewhere", .uid = "ue", .node = "n2"}));
  Start();
  EXPECT_THAT(Next(1), UnorderedElementsAre("add a"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  EXPECT_FALSE(informer->SetWatchErrorHandler(nullptr));

  api.Apply("pods", PodJson({.name = "b", .uid = "ub", .node = "n1"}));
  EXPECT_THAT(Next(1), UnorderedElementsAre("add b"));
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1", .labels = {{"v", "2"}}}));
  EXPECT_THAT(Next(1), UnorderedElementsAre("update a>a"));
  api.Remove("pods", "default", "b");
  EXPECT_THAT(Next(1), UnorderedElementsAre("delete b"));
  // Made again under its name, it is another pod.
  api.Apply("pods", PodJson({.name = "b", .uid = "ub2", .node = "n1"}));
  EXPECT_THAT(Next(1), UnorderedElementsAre("add b"));
  EXPECT_EQ(errors.size(), 0u);
}

TEST_F(InformerTest, RelistsAfterABrokenStreamAndReportsMissedDeletions) {
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1"}));
  api.Apply("pods", PodJson({.name = "b", .uid = "ub", .node = "n1"}));
  Start();
  EXPECT_THAT(Next(2), UnorderedElementsAre("add a", "add b"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));

  api.BreakWatches("pods");
  auto err = errors.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("watch of pods: malformed event"));
  // It pauses before it lists again (the resync ticker is armed too).
  ASSERT_TRUE(clock.WaitForArmed(2));
  const size_t lists = api.Requests("GET", "pods");
  api.Remove("pods", "default", "b");
  api.Apply("pods", PodJson({.name = "c", .uid = "uc", .node = "n1"}));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_THAT(Next(3), UnorderedElementsAre("update a>a", "add c", "delete b unknown"));
  EXPECT_EQ(api.Requests("GET", "pods"), lists + 1);
}

TEST_F(InformerTest, RelistsWhenItsVersionIsGone) {
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1"}));
  Start();
  EXPECT_THAT(Next(1), UnorderedElementsAre("add a"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));

  // The watch ends without news; while the informer waits to watch again, the server moves on
  // and forgets the version the informer holds.
  api.EndWatches("pods");
  ASSERT_TRUE(clock.WaitForArmed(2));
  api.Apply("pods", PodJson({.name = "x", .uid = "ux", .node = "n1"}));
  api.Compact();
  clock.Advance(std::chrono::seconds(2));
  auto err = errors.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("watch of pods: too old resource version"));
  ASSERT_TRUE(clock.WaitForArmed(2));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_THAT(Next(2), UnorderedElementsAre("update a>a", "add x"));
}

TEST_F(InformerTest, ResyncDeliversEveryObjectAsAnUpdate) {
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1"}));
  api.Apply("pods", PodJson({.name = "b", .uid = "ub", .node = "n1"}));
  Start();
  EXPECT_THAT(Next(2), UnorderedElementsAre("add a", "add b"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(std::chrono::minutes(29));
  EXPECT_EQ(seen.size(), 0u);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_THAT(Next(2), UnorderedElementsAre("update a>a", "update b>b"));
}

// Handlers that take the objects keep what they move out; the informer hands the remainder,
// which keeps the pod's key, to the later notifications: the old object of an update, a
// deletion found by a relist, and a resync (one object as old and new, left alone).
TEST_F(InformerTest, TakingHandlersLeaveTheInformerTheKeys) {
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1", .labels = {{"v", "1"}}}));
  api.Apply("pods", PodJson({.name = "b", .uid = "ub", .node = "n1", .labels = {{"v", "1"}}}));
  informer = NewInformer<Pod>(
      NewListWatch<Pod>(client, kPods, "", {.field_selector = "spec.nodeName=n1"}),
      {.resync_period = std::chrono::minutes(30), .clock = &clock});
  auto describe = [](const Pod& p) {
    std::string labels;
    for (const auto& [k, v] : p.Metadata.Labels) labels += k + "=" + v;
    return Sprintf("%s/%s[%s]", p.Metadata.UID, p.Metadata.Name, labels);
  };
  EventHandlers<Pod> taking;
  taking.take_add = [&](Pod& p) {
    (void)seen.TrySend("add " + describe(p));
    p.Metadata.Labels.clear();
    p.Metadata.Name.clear();
  };
  taking.take_update = [&](const Pod& o, Pod& n) {
    (void)seen.TrySend("update " + describe(o) + ">" + describe(n));
    if (&o != &n) n.Metadata.Labels.clear();
  };
  taking.take_delete = [&](Pod& p, bool unknown) {
    (void)seen.TrySend("delete " + describe(p) + (unknown ? " unknown" : ""));
  };
  informer->AddEventHandler(taking);
  ASSERT_TRUE(informer->SetWatchErrorHandler([this](const Error& e) { (void)errors.TrySend(e.message()); }));
  run = StartNamedTask("informer-test", [this] { informer->Run(stop); });
  EXPECT_THAT(Next(2), UnorderedElementsAre("add ua/a[v=1]", "add ub/b[v=1]"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1", .labels = {{"v", "2"}}}));
  EXPECT_THAT(Next(1), UnorderedElementsAre("update ua/[]>ua/a[v=2]"));
  // A relist finds b gone: its deletion hands over what the informer kept of it.
  api.BreakWatches("pods");
  ASSERT_TRUE(errors.ReceiveFor(std::chrono::seconds(30)));
  ASSERT_TRUE(clock.WaitForArmed(2));
  api.Remove("pods", "default", "b");
  clock.Advance(std::chrono::seconds(2));
  EXPECT_THAT(Next(2), UnorderedElementsAre("update ua/a[]>ua/a[v=2]", "delete ub/[] unknown"));
  // The resync hands the one object it holds as both, as it is.
  clock.Advance(std::chrono::minutes(30));
  EXPECT_THAT(Next(1), UnorderedElementsAre("update ua/a[]>ua/a[]"));
}

}  // namespace
}  // namespace fq::platform::kubernetes
