/*
 * Tests the statistics beater, the Kubernetes collector behind it and the parsing of resource
 * quantities. Beater tests activate types for workflows, start the beater, wait for the first
 * beat, move a fake clock and wait for the next one, then look into the workflows' registries.
 * Kubernetes tests fill a fake API server with nodes and pods, while the fixture answers metrics
 * requests from its own map. Both rely on fakes that outlive the object under test, since options
 * and environments carry raw pointers to them.
 */
#include "fq/stats/beater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/platform/kubernetes/client.h"
#include "stats/fake_engine.h"
#include "support/capture_logger.h"
#include "support/proc_fixture.h"

namespace fq::stats {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using Type = model::StatBeatType;

// Everything a beater runs on. The log and clock are declared before the registries, which are
// constructed from them and destroyed first. Declare a BeaterRun before the beater that uses it,
// because Options hands out pointers to its members.
struct BeaterRun {
  test::CaptureLogger log;
  FakeClock clock;
  test::ProcFixture proc{2};
  metrics::RegistryManager registries{log, clock};
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();

  BeaterOptions Options() {
    BeaterOptions o;
    o.env = {.logger = &log, .clock = &clock, .proc_root = proc.root()};
    // The closure holds the same fake engine as the fixture, so containers a test adds or removes
    // later are seen by the beater.
    o.container_engine = [e = engine]() -> Result<std::shared_ptr<ContainerEngine>> { return e; };
    // Fails by default, so activating the Kubernetes type takes the path of an agent outside a
    // cluster.
    o.kubernetes = []() -> Result<std::shared_ptr<platform::kubernetes::Client>> {
      return Errorf("not in a cluster");
    };
    return o;
  }
};

TEST(Beater, RefusesModesWithoutStatistics) {
  BeaterRun r;
  for (std::string mode : {"standalone", "processor", "aggregator", "archiver"}) {
    auto o = r.Options();
    o.agent_mode = mode;
    EXPECT_TRUE(NewBeater(r.registries, "tag", o)) << mode;
  }
  auto o = r.Options();
  o.agent_mode = "compactor";
  // An unknown mode must be refused when the beater is made, with the mode quoted in the message.
  auto refused = NewBeater(r.registries, "tag", o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "agent mode: \"compactor\" is not supported by beater factory");
}

// With no usable interval the beat stays at 60 seconds; a missing or zero interval counts as none.
// Otherwise the minimum wins in either order: 2min then 30s gives 30s, and 30s then 2min stays at
// 30s.
TEST(Beater, TheSmallestIntervalWins) {
  struct Case {
    std::string name;
    std::vector<std::optional<Duration>> intervals;
    Duration want;
  };
  const Case cases[] = {
      {"none", {}, 60s},
      {"empty", {std::nullopt}, 60s},
      {"two minutes then thirty seconds", {2min, 30s}, 30s},
      {"larger later", {30s, 2min, std::nullopt}, 30s},
      {"not positive", {0s}, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeaterRun r;
    auto b = NewBeater(r.registries, "tag", r.Options());
    ASSERT_TRUE(b);
    int i = 0;
    // Each interval goes to a workflow of its own (wf0, wf1, ...), so the test shows a minimum
    // across workflows and not one workflow replacing its earlier setting.
    for (auto d : c.intervals) (*b)->Activate(Type::kSystem, Sprintf("wf%d", i++), d);
    EXPECT_EQ((*b)->beat_interval(), c.want);
  }
}

TEST(Beater, FirstBeatAtStartSharedCollectorsAndRegistriesRemovedAtStop) {
  BeaterRun r;
  auto made = NewBeater(r.registries, "tag", r.Options());
  ASSERT_TRUE(made);
  auto& b = **made;
  // This is the only interval given, so it sets the 30-second beat that the clock is advanced by
  // below. Both workflows ask for system statistics but only wf2 for the agent's, which lets the
  // checks tell shared from separate delivery.
  b.Activate(Type::kSystem, "wf1", 30s);
  b.Activate(Type::kSystem, "wf2", std::nullopt);
  b.Activate(Type::kAgent, "wf2", std::nullopt);
  b.Activate(Type::kContainers, "wf1", std::nullopt);
  r.engine->Add({"c1", {"c1"}, "img"}, "linux", test::LinuxSample());
  b.Activate(Type::kK8s, "wf1", std::nullopt);  // outside a cluster: collects nothing
  EXPECT_TRUE(r.log.Has("Failed to get in-cluster config, err: not in a cluster"));
  // Counts the timers before Start, so that the wait further down can recognise the one the beater
  // adds.
  const size_t armed = r.clock.Armed();
  ASSERT_TRUE(b.Start(Background()));
  ASSERT_TRUE(b.WaitForBeats(1));  // at Start, not one interval later
  // These pointers are kept past Stop on purpose. While wf1 holds the old registry, a new one
  // cannot take its address, so the pointer comparison at the end is conclusive.
  auto wf1 = r.registries.GetOrCreate("wf1");
  auto wf2 = r.registries.GetOrCreate("wf2");
  EXPECT_THAT(wf1->Values(), Contains(Key("memory_total.value")));
  EXPECT_THAT(wf2->Values(), Contains(Key("memory_total.value")));
  EXPECT_THAT(wf2->Values(), Contains(Key("agent_mem_alloc.value")));
  EXPECT_THAT(wf1->Values(), Not(Contains(Key("agent_mem_alloc.value"))));
  EXPECT_THAT(wf1->Values(), Contains(Key("img-c1/memory_used.value")));
  EXPECT_THAT(metrics::DefaultRegistry()->Values(), Contains(Key("memory_total.value")));

  // The clock may move only once the beater's next timer is armed. Advancing earlier could pass
  // before the timer exists, and the second beat would then not come.
  ASSERT_TRUE(r.clock.WaitForArmed(armed + 1));
  // The container leaves between two beats, so the second beat has to take its gauges out of a
  // registry that itself stays in use.
  r.engine->Remove("c1");
  r.clock.Advance(30s);
  ASSERT_TRUE(b.WaitForBeats(2));
  EXPECT_THAT(wf1->Values(), Not(Contains(Key("img-c1/memory_used.value"))));
  ASSERT_TRUE(b.Stop(Background()));
  EXPECT_EQ(r.engine->closed(), 1);
  // The workflows' registries are gone: asking again makes new, empty ones.
  EXPECT_NE(r.registries.GetOrCreate("wf1"), wf1);
  EXPECT_THAT(r.registries.GetOrCreate("wf2")->Values(), IsEmpty());
}

TEST(Beater, ContainersUseTheProcesssEngineClientWhenGivenNone) {
  BeaterRun r;
  auto o = r.Options();
  // Leaves the choice of engine client to the beater. Activate gives this test no result to check,
  // so a failure would show only in the log.
  o.container_engine = nullptr;
  auto made = NewBeater(r.registries, "tag", o);
  ASSERT_TRUE(made);
  // The engine client is made without reaching the engine: the type has a collector to beat.
  (*made)->Activate(Type::kContainers, "wf1", std::nullopt);
  EXPECT_FALSE(r.log.Has("Failed to initialize docker client"));
}

TEST(Beater, ProcessGroupsPerWorkflow) {
  BeaterRun r;
  r.proc.AddProcess({.pid = 7, .cmdline = "nginx", .exe = "/usr/sbin/nginx"});
  auto made = NewBeater(r.registries, "tag", r.Options());
  ASSERT_TRUE(made);
  auto& b = **made;
  // The pattern has an unclosed parenthesis and cannot compile. It must be logged without spoiling
  // the valid group beside it, whose nginx process still has to appear.
  model::ProcessGroup bad;
  bad.Include.Cmds = {"(broken"};
  b.ActivateProcesses("wf1", {model::ProcessGroup{}, bad}, 10s);
  b.ActivateProcesses("wf2", {}, std::nullopt);  // no groups: no collection
  EXPECT_TRUE(r.log.Has("(broken"));
  const size_t armed = r.clock.Armed();
  ASSERT_TRUE(b.Start(Background()));
  ASSERT_TRUE(b.WaitForBeats(1));
  // CPU use is checked after the second beat, once the process has gained one unit of user time
  // and 10 seconds have passed on the fake clock. The change must be in the proc tree before the
  // clock moves.
  r.proc.process(7).utime += 1;
  r.proc.UpdateProcess(7);
  ASSERT_TRUE(r.clock.WaitForArmed(armed + 1));
  r.clock.Advance(10s);
  ASSERT_TRUE(b.WaitForBeats(2));
  EXPECT_THAT(r.registries.GetOrCreate("wf1")->Values(),
              Contains(Key("nginx,user=root,pid=7/cpu_perc.value")));
  // Every gauge of the type goes to every workflow of the type.
  EXPECT_THAT(r.registries.GetOrCreate("wf2")->Values(),
              Contains(Key("nginx,user=root,pid=7/cpu_perc.value")));
  ASSERT_TRUE(b.Stop(Background()));
}

// All four parameters are strings, so a swapped pair compiles: the order is name, namespace, uid,
// node.
test::kubernetes::FakePod Pod(std::string name, std::string ns, std::string uid, std::string node) {
  test::kubernetes::FakePod p;
  p.name = std::move(name);
  p.ns = std::move(ns);
  p.uid = std::move(uid);
  p.node = std::move(node);
  return p;
}

// The Kubernetes collector against the fake API server, with the metrics API answered by the
// test.
class KubernetesStatsTest : public ::testing::Test {
 protected:
  // The server has to run before the client is made from its in-cluster settings. The node name is
  // set both as a variable and as a node object, because node discovery fails when the named node
  // is not there.
  void SetUp() override {
    api.Start();
    vars.Set("FQ_K8S_NODE_NAME", "n1");
    api.Apply("nodes", R"({"metadata":{"name":"n1"}})");
    // Returning false leaves a request to the fake server's own handling, as for nodes and pods;
    // true means the response is filled in here. The bare prefix gets an empty object, a stored
    // path its body, and any other metrics path a 404 status object.
    api.SetInterceptor([this](const net::ServerRequest& req, net::ServerResponse& resp) {
      constexpr std::string_view kPrefix = "/apis/metrics.k8s.io/v1beta1";
      if (!req.path.starts_with(kPrefix)) return false;
      // The map is shared between requests and SetMetrics, so both take the lock.
      std::lock_guard lock(mu);
      auto it = metrics.find(req.path);
      if (req.path == kPrefix) {
        resp.body = "{}";
      } else if (it == metrics.end()) {
        resp.status = 404;
        resp.body = R"({"kind":"Status","status":"Failure","reason":"NotFound","code":404})";
      } else {
        resp.body = it->second;
      }
      return true;
    });
    auto c = platform::kubernetes::NewInClusterClient(api.InCluster());
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }
  // The key is the complete request path, so the interceptor can look it up without parsing.
  // Calling this again for the same pod replaces its body.
  void SetMetrics(const std::string& ns, const std::string& pod, const std::string& body) {
    std::lock_guard lock(mu);
    metrics["/apis/metrics.k8s.io/v1beta1/namespaces/" + ns + "/pods/" + pod] = body;
  }
  // Builds the metrics answer for a pod with the single container "app". The arguments are pasted
  // in unescaped, so they must not contain quotes or backslashes.
  static std::string Usage(const std::string& ns, const std::string& pod, const std::string& cpu,
                           const std::string& mem) {
    return R"({"metadata":{"name":")" + pod + R"(","namespace":")" + ns +
           R"("},"containers":[{"name":"app","usage":{"cpu":")" + cpu + R"(","memory":")" + mem +
           R"("}}]})";
  }
  CollectorEnv Env() { return {.logger = &log, .clock = &clock, .vars = &vars}; }

  test::kubernetes::FakeApiServer api;
  std::shared_ptr<platform::kubernetes::Client> client;
  test::CaptureLogger log;
  FakeClock clock;
  runtime::Vars vars;
  std::mutex mu;
  std::map<std::string, std::string> metrics;
};

// Two pods share the name web-1, so only the namespace in the key "namespace#pod#container"
// separates them. The values also show the units: "250m" of CPU reads as 0.25 and "1Ki" of memory
// as 1024.
TEST_F(KubernetesStatsTest, PodsOfTwoNamespacesKeepApartAndDepartedPodsAreDeregistered) {
  namespace fk = test::kubernetes;
  auto web = Pod("web-1", "shop", "u1", "n1");
  web.labels = {{"app", "web"}};
  // The owner's name carries a generated suffix. The expected logical name drops it, "web-7d9f8"
  // becoming "web", so the tag stays the same across rollouts.
  web.owners = {{"ReplicaSet", "web-7d9f8", "r1"}};
  api.Apply("pods", fk::PodJson(web));
  api.Apply("pods", fk::PodJson(Pod("web-1", "lab", "u2", "n1")));
  api.Apply("pods", fk::PodJson(Pod("other", "shop", "u3", "n2")));
  SetMetrics("shop", "web-1", Usage("shop", "web-1", "250m", "3500"));
  SetMetrics("lab", "web-1", Usage("lab", "web-1", "1", "1Ki"));
  KubernetesStats stats(Env(), "tag", client, {{"team", "ops"}});
  auto own = metrics::NewRegistry("k8s", log, clock);
  ASSERT_TRUE(stats.Collect(Background(), {own}));
  auto v = stats.Values();
  EXPECT_DOUBLE_EQ(v["shop#web-1#app/cpu_used.value"], 0.25);
  EXPECT_DOUBLE_EQ(v["shop#web-1#app/memory_used.value"], 3500);
  EXPECT_DOUBLE_EQ(v["lab#web-1#app/cpu_used.value"], 1);
  EXPECT_DOUBLE_EQ(v["lab#web-1#app/memory_used.value"], 1024);
  auto snap = own->Snapshot();
  // Records that the loop met the wanted group. Without it, a snapshot lacking that source name
  // would skip every check and still pass.
  bool tagged = false;
  for (const auto& g : snap->Groups) {
    if (g->Attributes->SourceName != "shop#web-1#app") continue;
    const auto& t = g->Attributes->CustomTags;
    EXPECT_EQ(t.at("labels.app"), "web");
    EXPECT_EQ(t.at("controllerLogicalName"), "web");
    EXPECT_EQ(t.at("logicalSource"), "K8s,shop,ReplicaSet,web,app");
    EXPECT_EQ(t.at("team"), "ops");
    tagged = true;
  }
  EXPECT_TRUE(tagged);

  // Departure is noticed by the next Collect, which must remove the gauges of the lab pod alone.
  // Stop then clears what is left.
  api.Remove("pods", "lab", "web-1");
  ASSERT_TRUE(stats.Collect(Background(), {own}));
  EXPECT_THAT(own->Values(), Not(Contains(Key("lab#web-1#app/cpu_used.value"))));
  EXPECT_THAT(own->Values(), Contains(Key("shop#web-1#app/cpu_used.value")));
  stats.Stop({own});
  EXPECT_THAT(own->Values(), IsEmpty());
}

TEST_F(KubernetesStatsTest, ContainerImageIsTheOneThePodSpecNames) {
  // The runtime reports the image it resolved; the tag carries the one the pod names.
  api.Apply("pods", R"({"metadata":{"name":"p","namespace":"shop","uid":"u9"},
      "spec":{"nodeName":"n1","containers":[{"name":"app","image":"web:1.4"}]},
      "status":{"containerStatuses":[{"name":"app","image":"docker.io/library/web:1.4"}]}})");
  SetMetrics("shop", "p", Usage("shop", "p", "1", "1"));
  KubernetesStats stats(Env(), "tag", client);
  auto own = metrics::NewRegistry("k8s", log, clock);
  ASSERT_TRUE(stats.Collect(Background(), {own}));
  auto snap = own->Snapshot();
  // The exact size also keeps the loop below from passing over an empty snapshot.
  ASSERT_EQ(snap->Groups.size(), 2u);
  for (const auto& g : snap->Groups) {
    EXPECT_EQ(g->Attributes->CustomTags.at("container_image"), "web:1.4");
  }
}

// Three pods, three outcomes in one Collect: "a" has a malformed body and makes the call fail, "b"
// is still collected, and "c" gets a 404 that is only logged. An error result therefore does not
// mean that nothing was gathered.
TEST_F(KubernetesStatsTest, BadAnswersAndNodeDiscovery) {
  namespace fk = test::kubernetes;
  api.Apply("pods", fk::PodJson(Pod("a", "shop", "u1", "n1")));
  api.Apply("pods", fk::PodJson(Pod("b", "shop", "u2", "n1")));
  api.Apply("pods", fk::PodJson(Pod("c", "shop", "u3", "n1")));
  SetMetrics("shop", "a", "{not json");
  SetMetrics("shop", "b", Usage("shop", "b", "2", "1Mi"));  // "c" has no metrics: skipped
  KubernetesStats stats(Env(), "tag", client);
  auto own = metrics::NewRegistry("k8s", log, clock);
  auto got = stats.Collect(Background(), {own});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              HasSubstr("error occurred whilst unmarshaling pod metric result, err: "
                        "/apis/metrics.k8s.io/v1beta1/namespaces/shop/pods/a"));
  EXPECT_DOUBLE_EQ(stats.Values()["shop#b#app/memory_used.value"], 1048576);
  EXPECT_TRUE(log.Has("Error occurred in kubernetes metrics discovery of namespace: shop, pod: c"));

  // The same collector now fails at node discovery, which shows that the node name is read on each
  // Collect and not just at construction.
  vars.Set("FQ_K8S_NODE_NAME", "elsewhere");
  auto lost = stats.Collect(Background(), {own});
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().message(), HasSubstr("error occurred in kubernetes node discovery"));
  // With a null client there is nothing to collect, and that counts as success.
  KubernetesStats none(Env(), "tag", nullptr);
  EXPECT_TRUE(none.Collect(Background(), {own}));
}

// Decimal and binary suffixes differ: "2k" is 2 * 1000, while "1Ki" is 1024. "1.5Gi" is 1.5 *
// 1073741824 = 1610612736, and "100n" is 100 / 1e9 = 1e-7. A plain exponent such as "1e3" is
// accepted, while text without a number and empty text give no value.
TEST(ParseQuantity, BaseUnits) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const Case cases[] = {{"250m", 0.25},        {"3500", 3500},        {"1Ki", 1024},
                        {"1.5Gi", 1610612736}, {"100n", 1e-7},        {"2k", 2000},
                        {"1e3", 1000},         {"abc", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseQuantity(c.text);
    // Must be an ASSERT: it ends the test before *got is read when a value was expected and none
    // came.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace fq::stats
