// The pod listener against the fake API server: subscriptions, the node's pod table and the pod
// events, the cluster-wide restart, stopping, the root-controller table, calls from a receiver
// of the listener's own events, and a watch that never confirms its end.
#include "fq/ingest/discovery/kubernetes/pod_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <functional>
#include <mutex>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/base/ascii.h"
#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "support/capture_logger.h"


namespace fq::ingest::discovery::kubernetes {
namespace {

using test::kubernetes::FakeApiServer;
using test::kubernetes::FakeOwner;
using test::kubernetes::PodJson;
using test::kubernetes::WorkloadJson;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps what the listener emits, as "<type> <pod name>" ("update-pod" shows old>new), and runs
// an optional hook inside the emission, as a receiver would.
class RecordingBus final : public model::EventManager {
 public:
  bool Emit(const model::EventData& ev) override {
    std::string text = ev.Type + " ";
    if (const auto* pod = ev.Payload.As<model::Pod>()) text += pod->Name;
    if (const auto* upd = ev.Payload.As<PodUpdate>()) text += (*upd)[0].Name + ">" + (*upd)[1].Name;
    {
      std::lock_guard lock(hook_mu_);
      if (hook_) hook_(ev);
    }
    (void)seen.TrySend(text);
    return true;
  }
  // The hook runs inside the emission, on the listener's threads. Setting another (or none)
  // waits for a hook that is running, so that what it refers to can go once this returns.
  void SetHook(std::function<void(const model::EventData&)> hook) {
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
  }
  // Takes the hook away when it goes out of scope: declared after what the hook refers to (the
  // listener among it), it goes first.
  struct HookScope {
    RecordingBus& bus;
    ~HookScope() { bus.SetHook(nullptr); }
  };
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}

  // The next `n` events (fewer when they stop coming).
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto v = seen.ReceiveFor(std::chrono::seconds(30));
      if (!v) break;
      out.push_back(*v);
    }
    return out;
  }
  // Whatever was emitted so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto v = seen.TryReceive()) out.push_back(*v);
    return out;
  }

  Channel<std::string> seen{10000};

 private:
  std::recursive_mutex hook_mu_;
  std::function<void(const model::EventData&)> hook_;
};

std::vector<std::string> Names(const std::map<std::string, model::Pod>& pods) {
  std::vector<std::string> out;
  for (const auto& [uid, pod] : pods) out.push_back(pod.Name);
  return out;
}

class PodListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { api.Start(); }

  std::shared_ptr<PodListener> Make(PodListenerOptions extra = {}) {
    extra.name = PodListenerName();
    extra.events = bus;
    extra.logger = log.logger;
    extra.vars = &vars;
    if (!extra.hostname) extra.hostname = [] { return std::string("n1"); };
    extra.clock = &clock;
    if (!extra.new_client) {
      extra.new_client = [this]() -> Result<std::shared_ptr<const platform::kubernetes::Client>> {
        ++clients_made;
        auto c = platform::kubernetes::NewInClusterClient(api.InCluster());
        if (!c) return c.error();
        return std::shared_ptr<const platform::kubernetes::Client>(*c);
      };
    }
    return NewPodListener(std::move(extra));
  }

  // Waits until the listener's watch of `plural` has taken in everything up to now: the fake
  // answers a watch with its news and the informer watches again once it has handled them.
  void Settle(std::string_view plural, size_t watches_before) {
    ASSERT_TRUE(api.WaitForRequests("WATCH", plural, watches_before + 1));
  }

  FakeApiServer api;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  test::CaptureLogger log;
  runtime::Vars vars;
  FakeClock clock;
  std::atomic<int> clients_made = 0;
};

TEST_F(PodListenerTest, NothingIsListedBeforeTheFirstSubscriptionOrAfterTheLast) {
  auto l = Make();
  EXPECT_EQ(l->Name(), "PodListener-fq-agent");
  EXPECT_FALSE(l->GetPodMapIfListed().has_value());
  EXPECT_THAT(l->GetPodList(), IsEmpty());
  EXPECT_THAT(l->GetRootControllerMap(), IsEmpty());
  auto none = l->UnsubscribeFromPodListener("nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "there exists no subscribers in PodListener-fq-agent");

  ASSERT_TRUE(l->SubscribeToPodListener("s1", true, false));
  auto right_after = l->GetPodMapIfListed();
  ASSERT_TRUE(right_after.has_value());
  EXPECT_THAT(*right_after, IsEmpty());
  EXPECT_THAT(l->GetRootControllerMap(), IsEmpty());

  ASSERT_TRUE(l->UnsubscribeFromPodListener("s1"));
  EXPECT_FALSE(l->GetPodMapIfListed().has_value());
  EXPECT_THAT(l->GetRootControllerMap(), IsEmpty());
}

TEST_F(PodListenerTest, TableHoldsTheNodesPodsAndEveryChangeIsAnnounced) {
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1"}));
  auto l = Make();
  ASSERT_TRUE(l->SubscribeToPodListener("s1", false, false));
  EXPECT_THAT(bus->Next(1), UnorderedElementsAre("add-pod a"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  auto listed = l->GetPodMapIfListed();
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(Names(*listed), UnorderedElementsAre("a"));

  api.Apply("pods", PodJson({.name = "b", .uid = "ub", .node = "n1"}));
  EXPECT_THAT(bus->Next(1), UnorderedElementsAre("add-pod b"));
  api.Apply("pods", PodJson({.name = "b", .uid = "ub", .node = "n1", .labels = {{"v", "2"}}}));
  EXPECT_THAT(bus->Next(1), UnorderedElementsAre("update-pod b>b"));
  EXPECT_EQ(l->GetPodMap().at("ub").Labels.at("v"), "2");
  ASSERT_TRUE(api.Remove("pods", "default", "a"));
  EXPECT_THAT(bus->Next(1), UnorderedElementsAre("delete-pod a"));
  EXPECT_THAT(Names(l->GetPodMap()), UnorderedElementsAre("b"));
  EXPECT_EQ(l->GetPodList().size(), 1u);
}

TEST_F(PodListenerTest, NodeNameComesFromTheSettingElseTheHostName) {
  struct Case {
    std::string setting;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"", "n1"}, {"n7", "n7"}}) {
    vars.Set("FQ_K8S_NODE_NAME", c.setting);
    EXPECT_EQ(Make()->NodeName(), c.want) << c.setting;
  }
}

TEST_F(PodListenerTest, OtherNodesPodsAreAnnouncedButNotKept) {
  api.Apply("pods", PodJson({.name = "mine", .uid = "u1", .node = "n1"}));
  api.Apply("pods", PodJson({.name = "theirs", .uid = "u2", .node = "n2"}));
  auto l = Make();
  ASSERT_TRUE(l->SubscribeToPodListener("s1", false, true));
  // The listing of the whole cluster, then the cluster-wide watch's own listing.
  EXPECT_THAT(bus->Next(4), UnorderedElementsAre("add-pod mine", "add-pod theirs",
                                                 "add-pod mine", "add-pod theirs"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  EXPECT_THAT(Names(l->GetPodMap()), UnorderedElementsAre("mine"));

  // A pod whose new record names another node: announced, and the table keeps the old entry.
  api.Apply("pods", PodJson({.name = "mine", .uid = "u1", .node = "n2"}));
  EXPECT_THAT(bus->Next(1), UnorderedElementsAre("update-pod mine>mine"));
  EXPECT_EQ(l->GetPodMap().at("u1").NodeName, "n1");
}

TEST_F(PodListenerTest, RepeatedSubscriptionChangesNothingAndTheClientIsKept) {
  auto l = Make();
  ASSERT_TRUE(l->SubscribeToPodListener("s1", false, false));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  // Asks for more, but is already subscribed.
  ASSERT_TRUE(l->SubscribeToPodListener("s1", true, true));
  EXPECT_TRUE(log.Has("s1 already subscribed to PodListener-fq-agent"));
  EXPECT_EQ(api.Requests("WATCH", "deployments"), 0u);
  EXPECT_EQ(api.Requests("GET", "pods"), 1u);  // the watch's own listing only

  ASSERT_TRUE(l->UnsubscribeFromPodListener("s1"));
  api.Apply("pods", PodJson({.name = "late", .uid = "ul", .node = "n1"}));
  ASSERT_TRUE(l->SubscribeToPodListener("s2", true, false));
  EXPECT_THAT(bus->Next(1), UnorderedElementsAre("add-pod late"));
  ASSERT_TRUE(api.WaitForWatches("deployments", 1));
  EXPECT_EQ(clients_made.load(), 1);
  ASSERT_TRUE(l->UnsubscribeFromPodListener("s2"));
  EXPECT_FALSE(log.Has("Failed to confirm"));
}

TEST_F(PodListenerTest, ClusterWideSubscriptionRestartsTheWatchAndAnnouncesEveryPod) {
  api.Apply("pods", PodJson({.name = "mine", .uid = "u1", .node = "n1"}));
  api.Apply("pods", PodJson({.name = "theirs", .uid = "u2", .node = "n2"}));
  auto l = Make();
  ASSERT_TRUE(l->SubscribeToPodListener("node-only", false, false));
  EXPECT_THAT(bus->Next(1), UnorderedElementsAre("add-pod mine"));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));

  ASSERT_TRUE(l->SubscribeToPodListener("cluster", false, true));
  EXPECT_THAT(Names(l->GetPodMap()), UnorderedElementsAre("mine"));  // kept across the restart
  ASSERT_TRUE(api.WaitForRequests("WATCH", "pods", 2));  // the cluster-wide watch
  const size_t watches = 2;
  EXPECT_THAT(bus->Next(4), UnorderedElementsAre("add-pod mine", "add-pod theirs",
                                                 "add-pod mine", "add-pod theirs"));

  // Again cluster-wide: every pod once more from the listing, no restart.
  ASSERT_TRUE(l->SubscribeToPodListener("cluster-2", false, true));
  EXPECT_THAT(bus->Drain(), UnorderedElementsAre("add-pod mine", "add-pod theirs"));
  EXPECT_EQ(api.Requests("WATCH", "pods"), watches);
}

TEST_F(PodListenerTest, StopReleasesTheTablesAndKeepsTheSubscribers) {
  auto l = Make();
  ASSERT_TRUE(l->SubscribeToPodListener("s1", true, false));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  auto [deadline, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  ASSERT_TRUE(l->Stop(deadline));
  cancel();
  EXPECT_FALSE(l->GetPodMapIfListed().has_value());
  EXPECT_FALSE(log.Has("Failed to confirm"));

  // Stopped: a new subscriber is recorded but nothing starts, even cluster-wide.
  size_t lists = api.Requests("GET", "pods");
  ASSERT_TRUE(l->SubscribeToPodListener("s2", false, true));
  EXPECT_FALSE(l->GetPodMapIfListed().has_value());
  EXPECT_EQ(api.Requests("GET", "pods"), lists + 1);  // the cluster listing alone

  ASSERT_TRUE(l->UnsubscribeFromPodListener("s1"));
  ASSERT_TRUE(l->UnsubscribeFromPodListener("s2"));
  ASSERT_TRUE(l->SubscribeToPodListener("s3", false, false));
  EXPECT_TRUE(l->GetPodMapIfListed().has_value());
}

TEST_F(PodListenerTest, ClientThatCannotBeMadeFailsTheSubscriptionUntilItCanBe) {
  int calls = 0;
  auto l = Make({.new_client = [&]() -> Result<std::shared_ptr<const platform::kubernetes::Client>> {
    if (++calls == 1) return Errorf("failed to get in-cluster config, err: no token");
    auto c = platform::kubernetes::NewInClusterClient(api.InCluster());
    if (!c) return c.error();
    return std::shared_ptr<const platform::kubernetes::Client>(*c);
  }});
  auto first = l->SubscribeToPodListener("s1", false, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "failed to create k8s api client, err: failed to get in-cluster config, err: no token");
  EXPECT_FALSE(l->GetPodMapIfListed().has_value());
  EXPECT_TRUE(l->SubscribeToPodListener("s1", false, false));
  EXPECT_EQ(calls, 2);
}

TEST_F(PodListenerTest, CallsFromAnEventReceiverFailInsteadOfDeadlocking) {
  auto l = Make();
  Channel<std::string> answers{10};
  bus->SetHook([&](const model::EventData&) {
    auto sub = l->SubscribeToPodListener("inner", false, false);
    (void)answers.TrySend(sub ? "ok" : sub.error().message());
    (void)answers.TrySend(l->GetPodMapIfListed().has_value() ? "map" : "no map");
  });
  RecordingBus::HookScope hook{*bus};
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1"}));
  ASSERT_TRUE(l->SubscribeToPodListener("s1", false, false));
  EXPECT_EQ(answers.ReceiveFor(std::chrono::seconds(30)).value_or(""),
            "PodListener-fq-agent cannot be subscribed to from one of its own event receivers");
  EXPECT_EQ(answers.ReceiveFor(std::chrono::seconds(30)).value_or(""), "no map");
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  EXPECT_THAT(Names(l->GetPodMap()), UnorderedElementsAre("a"));
}

// One record per pod state: an update announces as its old state the record announced before,
// a deletion found by a relist the last record announced, and a resync one record as both.
TEST_F(PodListenerTest, EventsShareTheRecordsOfEachPodState) {
  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1", .labels = {{"v", "1"}}}));
  // The payloads as emitted, kept (and with them their records) for the comparisons below.
  Channel<model::EventData> events{100};
  bus->SetHook([&](const model::EventData& ev) { (void)events.TrySend(ev); });
  auto next = [&] {
    auto ev = events.ReceiveFor(std::chrono::seconds(30));
    EXPECT_TRUE(ev);
    return ev.value_or(model::EventData{});
  };
  auto l = Make();
  RecordingBus::HookScope hook{*bus};
  ASSERT_TRUE(l->SubscribeToPodListener("s1", false, false));
  const model::EventData added = next();
  const model::Pod* first = added.Payload.As<model::Pod>();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(api.WaitForWatches("pods", 1));

  api.Apply("pods", PodJson({.name = "a", .uid = "ua", .node = "n1", .labels = {{"v", "2"}}}));
  const model::EventData updated = next();
  const auto* upd = updated.Payload.As<PodUpdate>();
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->old_pod.get(), first);
  EXPECT_EQ(upd->new_pod->Labels.at("v"), "2");
  EXPECT_EQ(l->GetPodMap().at("ua").Labels.at("v"), "2");

  // The resync hands over the state held: one record, the last one.
  clock.Advance(std::chrono::minutes(30));
  const model::EventData resynced = next();
  const auto* again = resynced.Payload.As<PodUpdate>();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->old_pod, again->new_pod);
  EXPECT_EQ(again->new_pod, upd->new_pod);

  // A deletion only a relist finds hands over that record too.
  api.BreakWatches("pods");
  ASSERT_TRUE(clock.WaitForArmed(2));
  api.Remove("pods", "default", "a");
  clock.Advance(std::chrono::seconds(2));
  const model::EventData deleted = next();
  EXPECT_EQ(deleted.Type, model::kDeletePodEvent);
  EXPECT_EQ(deleted.Payload.As<model::Pod>(), upd->new_pod.get());
  auto listed = l->GetPodMapIfListed();
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, IsEmpty());
  ASSERT_TRUE(l->UnsubscribeFromPodListener("s1"));
}

// An informer that ignores its stop until the test lets it go.
class StuckInformer final : public platform::kubernetes::RestrictedInformer<platform::kubernetes::Pod> {
 public:
  explicit StuckInformer(std::shared_ptr<Channel<bool>> release) : release_(std::move(release)) {}
  void AddEventHandler(platform::kubernetes::EventHandlers<platform::kubernetes::Pod>) override {}
  void Run(const Context&) override { (void)release_->Receive(Background()); }
  Result<void> SetWatchErrorHandler(platform::kubernetes::WatchErrorHandler) override {
    return Ok();
  }

 private:
  std::shared_ptr<Channel<bool>> release_;
};

TEST_F(PodListenerTest, WaitsForAStuckWatchAtMostFiveSeconds) {
  auto release = std::make_shared<Channel<bool>>(4);
  auto l = Make({.new_pod_informer = [release](auto, bool, const std::string&) {
    return std::make_unique<StuckInformer>(release);
  }});
  ASSERT_TRUE(l->SubscribeToPodListener("s1", false, false));

  // The cluster-wide restart waits for the node watch's end, then gives up.
  size_t armed = clock.Armed();
  auto restart = StartNamedTask("restart", [&] {
    EXPECT_TRUE(l->SubscribeToPodListener("cluster", false, true));
  });
  ASSERT_TRUE(clock.WaitForArmed(armed + 1));
  clock.Advance(std::chrono::seconds(5));
  restart.Join();
  EXPECT_EQ(log.Count("Failed to confirm that Kubernetes informers stopped in 5 seconds"), 1u);

  // So does the last unsubscription; the tables go all the same.
  ASSERT_TRUE(l->UnsubscribeFromPodListener("s1"));
  armed = clock.Armed();
  auto leave = StartNamedTask("leave", [&] {
    EXPECT_TRUE(l->UnsubscribeFromPodListener("cluster"));
  });
  ASSERT_TRUE(clock.WaitForArmed(armed + 1));
  clock.Advance(std::chrono::seconds(5));
  leave.Join();
  EXPECT_EQ(log.Count("Failed to confirm that Kubernetes informers stopped in 5 seconds"), 2u);
  EXPECT_FALSE(l->GetPodMapIfListed().has_value());
  for (int i = 0; i < 2; ++i) (void)release->TrySend(true);
}

// ---- root controllers ---------------------------------------------------------------------------

TEST_F(PodListenerTest, PodsResolveToTheirRootControllers) {
  struct Workload {
    std::string kind, name, ns, uid;
    std::vector<FakeOwner> owners;
  };
  const std::vector<Workload> workloads = {
      {"Deployment", "web", "a", "dep-a"},
      {"ReplicaSet", "web-7d", "a", "rs-a", {{"Deployment", "web", "dep-a"}}},
      {"Deployment", "web", "b", "dep-b"},
      // The same ReplicaSet name in another namespace, under another Deployment.
      {"ReplicaSet", "web-7d", "b", "rs-b", {{"Deployment", "web", "dep-b"}}},
      {"ReplicaSet", "bare", "a", "rs-bare"},
      {"CronJob", "nightly", "a", "cj"},
      {"Job", "nightly-1", "a", "job-cj", {{"CronJob", "nightly", "cj"}}},
      {"Job", "once", "a", "job-bare"},
      {"DaemonSet", "agent", "a", "ds"},
      {"StatefulSet", "db", "a", "ss"},
  };
  for (const auto& w : workloads) {
    std::string plural = ascii::ToLower(w.kind) + "s";  // "ReplicaSet" -> "replicasets"
    api.Apply(plural, WorkloadJson(w.kind, w.name, w.ns, w.uid, w.owners));
  }
  struct PodCase {
    std::string name, ns;
    std::vector<FakeOwner> owners;
    std::optional<model::K8sController> want;
  };
  const std::vector<PodCase> pods = {
      {"p-dep-a", "a", {{"ReplicaSet", "web-7d", "rs-a"}}, {{"web", "Deployment"}}},
      {"p-dep-b", "b", {{"ReplicaSet", "web-7d", "rs-b"}}, {{"web", "Deployment"}}},
      {"p-rs", "a", {{"ReplicaSet", "bare", "rs-bare"}}, {{"bare", "ReplicaSet"}}},
      {"p-cron", "a", {{"Job", "nightly-1", "job-cj"}}, {{"nightly", "CronJob"}}},
      {"p-job", "a", {{"Job", "once", "job-bare"}}, {{"once", "Job"}}},
      {"p-ds", "a", {{"DaemonSet", "agent", "ds"}}, {{"agent", "DaemonSet"}}},
      {"p-ss", "a", {{"StatefulSet", "db", "ss"}}, {{"db", "StatefulSet"}}},
      {"p-none", "a", {}, std::nullopt},
      {"p-rc", "a", {{"ReplicationController", "old", "rc"}}, std::nullopt},
      {"p-not-controller", "a", {{"ReplicaSet", "bare", "rs-bare", false}}, std::nullopt},
  };
  for (const auto& p : pods) {
    api.Apply("pods", PodJson({.name = p.name, .ns = p.ns, .uid = "uid-" + p.name, .node = "n1",
                               .owners = p.owners}));
  }
  auto l = Make();
  ASSERT_TRUE(l->SubscribeToPodListener("s1", false, false));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  EXPECT_THAT(l->GetRootControllerMap(), IsEmpty());  // no controller watch yet

  ASSERT_TRUE(l->SubscribeToPodListener("s2", true, false));
  for (const auto* r : {"daemonsets", "deployments", "statefulsets", "replicasets", "cronjobs",
                        "jobs"}) {
    ASSERT_TRUE(api.WaitForWatches(r, 1)) << r;
  }
  auto roots = l->GetRootControllerMap();
  for (const auto& p : pods) {
    auto it = roots.find("uid-" + p.name);
    if (!p.want) {
      EXPECT_EQ(it, roots.end()) << p.name;
      continue;
    }
    ASSERT_NE(it, roots.end()) << p.name;
    EXPECT_EQ(it->second.Name, p.want->Name) << p.name;
    EXPECT_EQ(it->second.Kind, p.want->Kind) << p.name;
  }
}

TEST_F(PodListenerTest, ResolvedControllerIsKeptWhileTheWatchRuns) {
  api.Apply("replicasets", WorkloadJson("ReplicaSet", "api-5c", "default", "rs",
                                        {{"Deployment", "api", "dep"}}));
  api.Apply("pods", PodJson({.name = "early", .uid = "u1", .node = "n1",
                             .owners = {{"ReplicaSet", "api-5c", "rs"}}}));
  auto l = Make();
  ASSERT_TRUE(l->SubscribeToPodListener("s1", true, false));
  ASSERT_TRUE(api.WaitForWatches("pods", 1));
  ASSERT_TRUE(api.WaitForWatches("replicasets", 1));
  ASSERT_TRUE(api.WaitForWatches("deployments", 1));
  ASSERT_TRUE(l->GetRootControllerMap().contains("u1"));
  EXPECT_EQ(l->GetRootControllerMap().at("u1").Kind, "ReplicaSet");

  // The Deployment arrives: the cached answer stays, a new pod of the set finds the Deployment.
  size_t watches = api.Requests("WATCH", "deployments");
  api.Apply("deployments", WorkloadJson("Deployment", "api", "default", "dep"));
  Settle("deployments", watches);
  watches = api.Requests("WATCH", "pods");
  api.Apply("pods", PodJson({.name = "later", .uid = "u2", .node = "n1",
                             .owners = {{"ReplicaSet", "api-5c", "rs"}}}));
  Settle("pods", watches);
  auto roots = l->GetRootControllerMap();
  ASSERT_TRUE(roots.contains("u1") && roots.contains("u2")) << roots.size();
  EXPECT_EQ(roots.at("u1").Kind, "ReplicaSet");
  EXPECT_EQ(roots.at("u2").Kind, "Deployment");
  EXPECT_EQ(roots.at("u2").Name, "api");

  // Stopping forgets the cache; the next controller watch resolves afresh.
  ASSERT_TRUE(l->UnsubscribeFromPodListener("s1"));
  std::map<std::string, size_t> before;
  for (const auto* r : {"pods", "replicasets", "deployments"}) before[r] = api.Requests("WATCH", r);
  ASSERT_TRUE(l->SubscribeToPodListener("s1", true, false));
  // The new informers watch once they have handed over their listings.
  for (const auto& [r, n] : before) ASSERT_TRUE(api.WaitForRequests("WATCH", r, n + 1)) << r;
  ASSERT_TRUE(l->GetRootControllerMap().contains("u1"));
  EXPECT_EQ(l->GetRootControllerMap().at("u1").Kind, "Deployment");
}

}  // namespace
// A pod of a Deployment's ReplicaSet whose Deployment list comes late is still named after the
// Deployment: the first reading waits for every controller kind's list. A kind whose list keeps
// failing holds only that first reading back, up to the bound.
TEST_F(PodListenerTest, TheFirstReadingWaitsForEveryControllerList) {
  api.Apply("deployments", WorkloadJson("Deployment", "api", "default", "dep"));
  api.Apply("replicasets", WorkloadJson("ReplicaSet", "api-5c", "default", "rs",
                                        {{"Deployment", "api", "dep"}}));
  api.Apply("pods", PodJson({.name = "p", .uid = "u1", .node = "n1",
                             .owners = {{"ReplicaSet", "api-5c", "rs"}}}));
  for (bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "the list comes after a failure" : "the list keeps failing");
    std::atomic<bool> refuse = true;
    Channel<bool> refused(1000);
    api.SetInterceptor([&](const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
      if (!refuse || req.target.find("/deployments") == std::string::npos ||
          req.target.find("watch=") != std::string::npos) {
        return false;
      }
      resp.status = 500;
      resp.body = "{}";
      (void)refused.TrySend(true);
      return true;
    });
    PodListenerOptions o;
    o.controller_list_wait = recovers ? std::chrono::seconds(120) : std::chrono::milliseconds(50);
    auto l = Make(std::move(o));
    ASSERT_TRUE(l->SubscribeToPodListener("s1", true, false));
    ASSERT_TRUE(api.WaitForWatches("pods", 1));
    ASSERT_TRUE(api.WaitForWatches("replicasets", 1));
    ASSERT_TRUE(refused.ReceiveFor(std::chrono::seconds(60)));
    auto first = std::async(std::launch::async, [&] { return l->GetRootControllerMap(); });
    if (recovers) {
      refuse = false;
      // The informer lists again after its pause, on the listener's clock.
      while (first.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        clock.Advance(std::chrono::seconds(1));
      }
    }
    auto roots = first.get();
    ASSERT_TRUE(roots.contains("u1"));
    EXPECT_EQ(roots.at("u1").Kind, recovers ? "Deployment" : "ReplicaSet");
    EXPECT_EQ(l->GetRootControllerMap().at("u1").Kind, roots.at("u1").Kind)
        << "cached, and read again without a wait";
    ASSERT_TRUE(l->UnsubscribeFromPodListener("s1"));
    api.SetInterceptor(nullptr);
  }
}

}  // namespace fq::ingest::discovery::kubernetes
