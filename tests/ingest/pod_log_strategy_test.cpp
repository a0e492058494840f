// The pod-log strategy over a temporary pod log tree in both layouts, with a pod listener and a
// pod counter of the test's own: the path parser, which files become sources, one file per
// container, the pod counts, the source fields and attributes, subscription and stop.
#include "fq/ingest/discovery/kubernetes/pod_log_strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture_logger.h"
#include "support/temp_dir.h"


namespace fq::ingest::discovery::kubernetes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Stands in for the pod listener with whatever the test puts in its fields. It starts nothing and
// emits no events: subscribing and unsubscribing only leave a record, and the tables change when a
// test assigns them.
class Listener final : public model::PodListener {
 public:
  // Empty even when pods is set, so a strategy that read this list instead of the map would find
  // no files in these tests.
  std::vector<model::Pod> GetPodList() override { return {}; }
  // Flattens "not listed yet" into an empty map; only GetPodMapIfListed keeps the two apart.
  std::map<std::string, model::Pod> GetPodMap() override { return pods ? *pods : std::map<std::string, model::Pod>{}; }
  std::optional<std::map<std::string, model::Pod>> GetPodMapIfListed() override { return pods; }
  std::map<std::string, model::K8sController> GetRootControllerMap() override { return roots; }
  std::string Name() const override { return "listener"; }
  Result<void> Stop(const Context&) override { return Ok(); }
  Result<void> SubscribeToPodListener(std::string_view who, bool with_controllers,
                                      bool cluster_wide) override {
    // One line per call with both flags in it, for example "x controllers=true cluster=false", so
    // a test can compare the name, the flags and the number of subscriptions in one matcher.
    subscriptions.push_back(Sprintf("%s controllers=%v cluster=%v", who, with_controllers,
                                    cluster_wide));
    return Ok();
  }
  Result<void> UnsubscribeFromPodListener(std::string_view who) override {
    // Recorded before the refusal is decided, so a test can see that the call was made even when
    // it is answered with an error.
    unsubscriptions.emplace_back(who);
    if (refuse_unsubscribe) return Errorf("there exists no subscribers in listener");
    return Ok();
  }

  // Without a value the listener has not listed its pods yet; an empty map would mean that it has
  // and found none.
  std::optional<std::map<std::string, model::Pod>> pods;
  std::map<std::string, model::K8sController> roots;
  std::vector<std::string> subscriptions, unsubscriptions;
  bool refuse_unsubscribe = false;
};

// Keeps the last pod set registered under each key and counts the starts. A key registered with an
// empty set stays distinguishable from a key that was never registered, which the tests rely on.
class Counter final : public model::PodCounter {
 public:
  std::string Name() const override { return "counter"; }
  void RegisterPodInfo(std::string_view key, const std::set<model::PodInfo>& pods) override {
    // Replaces the earlier set of the key rather than adding to it, so after a listing the entry
    // shows that listing alone.
    registered[std::string(key)] = pods;
  }
  Result<void> Start(const Context&) override {
    ++starts;
    return Ok();
  }
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnRegister(std::string_view key) override { registered.erase(std::string(key)); }

  std::map<std::string, std::set<model::PodInfo>> registered;
  int starts = 0;
};

// 36-character pod UIDs.
const std::string kWebUID = "0a1b2c3d-0000-4000-8000-00000000web1";
// The pod of the older layout: its folder is the bare UID, while the folders of the other pods are
// "<namespace>_<name>_<uid>".
const std::string kOldUID = "0a1b2c3d-0000-4000-8000-00000000old1";
const std::string kBareUID = "0a1b2c3d-0000-4000-8000-00000000bare";
const std::string kDoneUID = "0a1b2c3d-0000-4000-8000-00000000done";

// A container that has not ended: the last two values leave Terminated false and FinishedAt unset.
// The default image has no tag, which matters to the short image name.
model::ContainerStatus Status(std::string name, std::string id, std::string image = "busybox") {
  return {std::move(name), std::move(id), std::move(image), false, std::nullopt};
}

// Each test gets a fresh tree, listener and counter. SetUp fills the listener's pod map and the
// log files separately, and the cases lie in where the two disagree: files without a pod or a
// container status, and containers that ended or have no usable ID.
class PodLogStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Pod web{.Name = "web-1", .Namespace = "shop", .UID = kWebUID, .NodeName = "n1"};
    web.Labels = {{"app", "web"}};
    web.Annotations = {{"team", "payments"}};
    web.OwnerReferences = {{"ReplicaSet", "web-7d", "rs-uid", true}};
    // Four forms of container ID: two with different runtime prefixes, one empty, and one without
    // a "<runtime>://" prefix. The init-setup folder created below has no status here at all.
    web.ContainerStatuses = {Status("app", "containerd://abc", "registry.example/team/app:1.2"),
                             Status("sidecar", "docker://def", "envoy:v1"),
                             Status("waiting", ""), Status("odd", "abc")};
    model::Pod old{.Name = "legacy", .Namespace = "shop", .UID = kOldUID, .NodeName = "n1"};
    old.OwnerReferences = {{"DaemonSet", "agent", "ds-uid", true}};
    old.ContainerStatuses = {Status("worker", "containerd://w1")};
    model::Pod bare{.Name = "bare", .Namespace = "tools", .UID = kBareUID, .NodeName = "n1"};
    bare.ContainerStatuses = {Status("shell", "containerd://s1", "busybox")};
    model::Pod done{.Name = "batch", .Namespace = "shop", .UID = kDoneUID, .NodeName = "n1"};
    // Builds an ended container whose end lies the given time before the fake clock's present. No
    // test here advances that clock, so the ages stay exact.
    auto ended = [&](std::string name, std::string id, Duration ago) {
      auto s = Status(std::move(name), std::move(id));
      s.Terminated = true;
      s.FinishedAt = clock.Now() - ago;
      return s;
    };
    // The two sides of the limit: 121 s after its end a container's file is no longer listed, at
    // exactly 120 s it still is.
    done.ContainerStatuses = {ended("long-ago", "containerd://l1", std::chrono::seconds(121)),
                              ended("just-now", "containerd://j1", std::chrono::seconds(120))};
    listener->pods = std::map<std::string, model::Pod>{
        {kWebUID, web}, {kOldUID, old}, {kBareUID, bare}, {kDoneUID, done}};
    // Only web-1 has a known root. The legacy pod has an owner reference but no entry here, so its
    // controller has to come from the reference; bare and batch have neither.
    listener->roots = {{kWebUID, {"web", "Deployment"}}};

    const std::string web_dir = "shop_web-1_" + kWebUID;
    // The app container has four files, of which one may be listed. As text "9.log" sorts after
    // "10.log", so the set fails a choice made by comparing names instead of restart numbers.
    for (const auto* f : {"app/0.log", "app/1.log", "app/9.log", "app/10.log", "sidecar/0.log",
                          "init-setup/0.log", "waiting/0.log", "odd/0.log"}) {
      Touch(web_dir + "/" + f);
    }
    // The older layout has no folder per container: the container is the part of the file name
    // before the last underscore, here "worker".
    Touch(kOldUID + "/worker_1a2b.log");
    Touch("tools_bare_" + kBareUID + "/shell/0.log");
    Touch("shop_batch_" + kDoneUID + "/long-ago/0.log");
    Touch("shop_batch_" + kDoneUID + "/just-now/0.log");
    Touch("gone_pod_0a1b2c3d-0000-4000-8000-0000000000ff/c/0.log");  // a pod nobody listed
    Touch(kOldUID + "/" + std::string(64, 'a') + ".log");           // known invalid
    Touch("short_folder/c/0.log");                                  // pod folder too short
  }

  // Creates the folders on the way, because opening a file for writing does not. The path is
  // relative to the pod log folder inside the temporary root.
  void Touch(const std::string& rel) {
    std::string path = dir.Path("var/log/pods/" + rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::WriteFile(path, "line\n");
  }
  std::string Abs(const std::string& rel) const { return dir.Path("var/log/pods/" + rel); }

  // The default rule takes in every namespace. A test that needs other listener contents must set
  // them before calling List, and a setting read at creation before calling this.
  std::shared_ptr<PodLogStrategy> Make(model::Pods rules = {.Include = {"namespace=.*"}}) {
    model::SourceDef src;
    src.Type = "K8s";
    src.Pods = std::move(rules);
    // "pod_name" collides on purpose with an attribute the strategy derives from the pod, to show
    // which of the two wins; "env" collides with nothing.
    src.Attributes = {{"env", "prod"}, {"pod_name", "not-this"}};
    src.EnablePersistingCursor = true;
    auto s = NewPodLogStrategy({.pod_listener = listener, .pod_counter = counter,
                                .logger = log.logger, .vars = &vars, .clock = &clock,
                                .root = dir.path().string()},
                               src);
    // Not an ASSERT, which gtest allows only in functions returning void; hence the null result on
    // failure, which callers can check.
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  // Keys the items by ID, which for these files is the absolute path. The pointers are borrowed
  // from the items, so the WatchItems must outlive the map; an item of another type would show up
  // as null.
  std::map<std::string, const ContainerLogFile*> ByPath(const WatchItems& items) {
    std::map<std::string, const ContainerLogFile*> out;
    for (const auto& i : items) out[i->ID()] = dynamic_cast<const ContainerLogFile*>(i.get());
    return out;
  }

  // The strategy gets this folder as its root, in place of the real "/", and looks for
  // "var/log/pods" below it.
  test::TempDir dir{"fq-pod-logs"};
  FakeClock clock;
  runtime::Vars vars;
  test::CaptureLogger log;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

TEST(PodLogPathTest, ReadsPodAndContainerFromBothLayouts) {
  struct Case {
    std::string path;
    std::string want;  // "<pod id> <container>" or the error
  };
  const std::string uid = "3caf475c-2788-49ce-9d10-02455bfa86b6";
  // The first four read well: the pod ID is what follows the last underscore of the folder, or the
  // whole folder name, and may have 36 characters or 32 without dashes. In "web_app_0.log" only
  // the last underscore separates, which leaves "web_app". The others each break one rule and pin
  // the exact error text.
  const std::vector<Case> cases = {
      {"/var/log/pods/ns_pod_" + uid + "/web/0.log", uid + " web"},
      {"/var/log/pods/" + uid + "/web_0.log", uid + " web"},
      {"/var/log/pods/" + uid + "/web_app_0.log", uid + " web_app"},
      {"/var/log/pods/0123456789abcdef0123456789abcdef/web/0.log",
       "0123456789abcdef0123456789abcdef web"},
      {"/var/log/pods/" + std::string(64, 'f') + "/" + std::string(64, 'F') + "xlog",
       "known invalid format skipping: \"/var/log/pods/" + std::string(64, 'f') + "/" +
           std::string(64, 'F') + "xlog\""},
      {"/var/log/pods/short/web_0.log", "invalid pod id, pre 1.14 path /var/log/pods/short/web_0.log"},
      {"/var/log/pods/" + uid + "/_web.log",
       "container name not found, pre 1.14 path /var/log/pods/" + uid + "/_web.log"},
      {"/var/log/pods/ns_pod/web/0.log",
       "invalid pod id length, 1.14+ path: /var/log/pods/ns_pod/web/0.log"},
      {"/var/log/pods/ns_pod_" + uid + "//0.log",
       "container name not found, 1.14+ path: /var/log/pods/ns_pod_" + uid + "//0.log"},
      {"/var/log/0.log", "unsupported log path format /var/log/0.log"},
  };
  test::CaptureLogger log;
  for (const auto& c : cases) {
    auto got = ParsePodLogPath(log, c.path, '/');
    EXPECT_EQ(got ? got->pod_id + " " + got->container : got.error().message(), c.want) << c.path;
  }
  // Index 4 is the path of 64-digit names and index 5 the short pod folder, so a case inserted
  // before them shifts what is checked here. Only the first kind of error may be recognised as
  // known invalid.
  auto invalid = ParsePodLogPath(log, cases[4].path, '/');
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(IsKnownInvalidFormat(invalid.error()));
  EXPECT_FALSE(IsKnownInvalidFormat(ParsePodLogPath(log, cases[5].path, '/').error()));
}

TEST_F(PodLogStrategyTest, ListsOneFilePerRunningContainerOfTheListedPods) {
  auto s = Make();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "K8s-strategy-incl:namespace=.*-excl:");
  auto items = s->List();
  ASSERT_TRUE(items) << items.error().message();
  const std::string web = "shop_web-1_" + kWebUID;
  std::vector<std::string> paths;
  for (const auto& [p, f] : ByPath(*items)) paths.push_back(p);
  // 10.log after the tenth restart, not 9.log; the container that ended 120 s ago still runs.
  EXPECT_THAT(paths, UnorderedElementsAre(Abs(web + "/app/10.log"), Abs(web + "/sidecar/0.log"),
                                          Abs(kOldUID + "/worker_1a2b.log"),
                                          Abs("tools_bare_" + kBareUID + "/shell/0.log"),
                                          Abs("shop_batch_" + kDoneUID + "/just-now/0.log")));
  // The bad container ID and the short folder are errors; the 64-digit file name is not.
  EXPECT_EQ(log.Count("failed to get container for path"), 3u);
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                               "ERROR K8s-strategy-incl:namespace=.*-excl: failed to get "
                               "container for path: " + Abs(web + "/odd/0.log") +
                               ", err: invalid container id format: abc")));
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::AllOf(
                               ::testing::StartsWith("DEBUG"),
                               ::testing::HasSubstr("known invalid format skipping"))));

  // A single List has run by now, and the counter has been started once.
  EXPECT_EQ(counter->starts, 1);
  ASSERT_TRUE(counter->registered.contains(s->Name()));
  // One entry per pod, not per file: web-1 has two files. The legacy pod's controller is taken
  // from its owner reference, and pods without owners are registered with an empty controller.
  EXPECT_THAT(counter->registered.at(s->Name()),
              UnorderedElementsAre(model::PodInfo{"web-1", "shop", {"web", "Deployment"}},
                                   model::PodInfo{"legacy", "shop", {"agent", "DaemonSet"}},
                                   model::PodInfo{"bare", "tools", {}},
                                   model::PodInfo{"batch", "shop", {}}));
}

TEST_F(PodLogStrategyTest, NothingIsListedUntilTheListenerHasItsPods) {
  // A copy, since the listener's own value is cleared next and put back later.
  auto pods = listener->pods;
  listener->pods.reset();
  auto s = Make();
  auto none = s->List();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to get pod list, err: pod list is not initialized yet");
  // A failed listing must not register an empty set, which would read as "no pods match" instead
  // of "not known yet".
  EXPECT_TRUE(counter->registered.empty());
  listener->pods = pods;
  // The same strategy recovers by itself: the earlier failure leaves nothing behind that needs a
  // new one.
  auto items = s->List();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 5u);
}

TEST_F(PodLogStrategyTest, RulesDecideWhichPodsAreServedAndAnEmptySetIsRegistered) {
  struct Case {
    model::Pods rules;
    size_t files;
  };
  // The first case counts app, worker and just-now: bare is in another namespace and the sidecar
  // is excluded. "kind" is matched against the root controller, as web-1's direct owner is a
  // ReplicaSet and yet its two files are served.
  const std::vector<Case> cases = {
      {{.Include = {"namespace=^shop$"}, .Exclude = {"container-name=sidecar"}}, 3},
      {{.Include = {"kind=Deployment"}}, 2},  // pods without owners never match "kind"
      {{.Include = {"labels.app=web"}}, 2},
      {{.Include = {"namespace=^none$"}}, 0},
      {{}, 0},  // no include rule includes nothing
  };
  for (const auto& c : cases) {
    // Cleared so that the entry checked below can only come from this case's own List.
    counter->registered.clear();
    auto s = Make(c.rules);
    auto items = s->List();
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), c.files) << s->Name();
    ASSERT_TRUE(counter->registered.contains(s->Name())) << s->Name();
    if (c.files == 0) {
      EXPECT_THAT(counter->registered.at(s->Name()), IsEmpty());
    }
  }
  model::SourceDef bad;
  bad.Pods.Include = {"colour=red"};
  // A rule on an unknown property is refused when the strategy is made, not at the first listing,
  // and the error names the property.
  auto refused = NewPodLogStrategy({.pod_listener = listener, .logger = log.logger}, bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("colour"));
}

TEST_F(PodLogStrategyTest, SourcesCarryThePodsFieldsAndAttributes) {
  auto s = Make();
  auto items = s->List();
  ASSERT_TRUE(items);
  auto files = ByPath(*items);
  const std::string web = "shop_web-1_" + kWebUID;
  const ContainerLogFile& app = *files.at(Abs(web + "/app/10.log"));

  model::SourceDef def;
  s->PopulateSrcDef(def, app);
  EXPECT_EQ(def.Path, Abs(web + "/app/10.log"));
  EXPECT_EQ(def.PodNamespace, "shop");
  EXPECT_EQ(def.PodName, "web-1");
  EXPECT_EQ(def.ContainerName, "app");
  EXPECT_EQ(def.ContainerImage, "registry.example/team/app:1.2");
  // The direct owner, as "<kind>/<name>"; the controllerKind attribute below gives the root
  // controller, a Deployment, instead.
  EXPECT_EQ(def.PodOwner, "ReplicaSet/web-7d");
  EXPECT_TRUE(def.EnablePersistingCursor);
  EXPECT_FALSE(def.DockerMode);
  model::SourceDef sidecar;
  s->PopulateSrcDef(sidecar, *files.at(Abs(web + "/sidecar/0.log")));
  EXPECT_TRUE(sidecar.DockerMode);

  auto attrs = s->GetCustomAttributes(app);
  EXPECT_EQ(attrs.custom, (AttributeMap{{"labels.app", "web"},
                                        {"controllerName", "web-7d"},
                                        {"controllerLogicalName", "web"},
                                        {"controllerKind", "Deployment"},
                                        {"pod_name", "web-1"},
                                        {"pod_id", kWebUID},
                                        {"container_name", "app"},
                                        {"container_image", "registry.example/team/app:1.2"},
                                        {"docker_id", "abc"},
                                        {"namespace_name", "shop"},
                                        {"logicalSource", "K8s,shop,Deployment,web,app"},
                                        {"env", "prod"}}));
  // Only what replicas of one workload have in common: pod name, pod ID and container ID are left
  // out.
  EXPECT_EQ(attrs.logical_source, (AttributeMap{{"namespace_name", "shop"},
                                                {"controllerKind", "Deployment"},
                                                {"controllerLogicalName", "web"},
                                                {"container_name", "app"},
                                                {"logicalSource", "K8s,shop,Deployment,web,app"},
                                                {"env", "prod"}}));
  // The short image drops the registry path and the tag: "registry.example/team/app:1.2" becomes
  // "app".
  EXPECT_EQ(attrs.hidden, (AttributeMap{{"annotations.team", "payments"},
                                        {"short_container_image", "app"}}));

  // Without a root controller the owner's name stands in, its generated suffix cut off.
  const ContainerLogFile& worker = *files.at(Abs(kOldUID + "/worker_1a2b.log"));
  EXPECT_EQ(s->GetCustomAttributes(worker).custom.at("controllerLogicalName"), "agent");
  // No owners: no controller attributes, empty fields in the logical source.
  auto bare = s->GetCustomAttributes(*files.at(Abs("tools_bare_" + kBareUID + "/shell/0.log")));
  EXPECT_FALSE(bare.custom.contains("controllerKind"));
  EXPECT_FALSE(bare.custom.contains("controllerName"));
  // The empty positions for kind and controller are kept, so the container stays the fifth field
  // whether or not there is a controller.
  EXPECT_EQ(bare.custom.at("logicalSource"), "K8s,tools,,,shell");
  EXPECT_EQ(bare.logical_source.at("controllerKind"), "");
  EXPECT_FALSE(bare.hidden.contains("short_container_image"));  // "busybox" has no tag

  // An item of a type the strategy did not produce gives empty attributes and a log line, not a
  // crash.
  struct Foreign final : WatchItem {
    std::string ID() const override { return "x"; }
  } foreign;
  auto none = s->GetCustomAttributes(foreign);
  EXPECT_TRUE(none.custom.empty() && none.logical_source.empty() && none.hidden.empty());
  EXPECT_TRUE(log.Has("expected WatchItem to be of type container"));
}

TEST_F(PodLogStrategyTest, SubscribesOnCreationAndLeavesOnStop) {
  struct Case {
    std::string setting;
    bool controllers;
  };
  // Of the three settings only "1" turns the controllers on; "true" does not. ElementsAre also
  // checks that creation subscribes exactly once.
  for (const auto& c : std::vector<Case>{{"", false}, {"true", false}, {"1", true}}) {
    listener->subscriptions.clear();
    vars.Set("FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY", c.setting);
    auto s = Make();
    EXPECT_THAT(listener->subscriptions,
                ElementsAre(Sprintf("%s controllers=%v cluster=false", s->Name(), c.controllers)));
  }
  auto s = Make();
  // The listing registers the pods; without it the check below that the entry is gone would pass
  // whatever Stop did.
  ASSERT_TRUE(s->List());
  // With the listener refusing, Stop must still drop the counter's entry; the refusal ends up in
  // the log only, since Stop's result is not examined here.
  listener->refuse_unsubscribe = true;
  s->Stop();
  EXPECT_FALSE(counter->registered.contains(s->Name()));
  EXPECT_EQ(listener->unsubscriptions.back(), s->Name());
  EXPECT_TRUE(log.Has("Cannot unsubscribed from pod listener as strategy: " + s->Name()));
}

}  // namespace
}  // namespace fq::ingest::discovery::kubernetes
