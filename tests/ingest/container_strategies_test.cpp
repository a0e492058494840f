// The Docker and ECS discovery strategies against the fake container engine.
#include "fq/ingest/discovery/container_strategies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/docker/fake_engine.h"
#include "fq/ingest/discovery/conftest_strategies.h"
#include "fq/ingest/discovery/registry.h"
#include "support/capture_logger.h"

// Records are written with designated initializers, naming only what a case sets.

namespace fq::ingest::discovery {
namespace {

using test::docker::FakeDockerEngine;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Each record serves a case: web1 has two names, task1 comes twice with different images and its
// names out of alphabetical order, and bare has a label that is no task label. Tests compare IDs
// in this order, so moving a record changes what they expect.
constexpr std::string_view kListing = R"([
  {"Id":"self","Names":["/agent"],"Image":"fernquill"},
  {"Id":"web1","Names":["/web","/frontend"],"Image":"nginx:1.25"},
  {"Id":"db1","Names":["/db"],"Image":"postgres:16"},
  {"Id":"task1","Names":["/zeta","/alpha"],"Image":"busybox","Labels":{
     "com.amazonaws.ecs.cluster":"prod","com.amazonaws.ecs.task-definition-family":"shop",
     "com.amazonaws.ecs.container-name":"cart","com.amazonaws.ecs.task-definition-version":"7"}},
  {"Id":"task1","Names":["/zeta","/alpha"],"Image":"busybox:2","Labels":{
     "com.amazonaws.ecs.cluster":"prod","com.amazonaws.ecs.task-definition-family":"shop",
     "com.amazonaws.ecs.container-name":"cart"}},
  {"Id":"bare","Names":["/plain"],"Image":"alpine","Labels":{"team":"ops"}}
])";

// Strategies built here talk through the real client to a fake engine, so listing, decoding and
// filtering are tested together.
class ContainerStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
    // engine to connect to.
    ASSERT_TRUE(engine.Start());
    engine.SetContainers(std::string(kListing));
  }
  // Both callbacks are run by the strategy, not here. The client callback reads the engine's
  // address through `this`, so the runtime must not outlive the fixture, while `self` is captured
  // by value. The default empty ID matches no container in the listing.
  ContainerStrategyRuntime Rt(std::string self = "") {
    return {log.logger, [this] { return platform::docker::NewClient(engine.Host()); },
            [self] { return Result<std::string>(self); }};
  }
  // Order and duplicates are kept, so comparing the result also shows whether a strategy sorted
  // the containers or merged them.
  static std::vector<std::string> IDs(const WatchItems& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->ID());
    return out;
  }
  FakeDockerEngine engine;
  test::CaptureLogger log;
};

TEST_F(ContainerStrategyTest, DockerListsContainersWhoseImageAndANamePass) {
  struct Case {
    model::Containers rules;
    std::string self;
    std::vector<std::string> ids;
  };
  // With nginx included and /web$ excluded, web1 stays: the name /web is refused but /frontend is
  // not, and one passing name is enough. The Docker strategy lists task1 twice, as the engine
  // does, and drops a container whose ID equals the agent's own even when the rules accept it.
  const Case cases[] = {
      {{}, "", {}},  // without include rules nothing passes
      {{.Include = {"image=.*"}}, "", {"self", "web1", "db1", "task1", "task1", "bare"}},
      {{.Include = {"image=.*"}}, "self", {"web1", "db1", "task1", "task1", "bare"}},
      // Either name of a container may pass; the exclude rule is tested per name too.
      {{.Include = {"name=frontend"}}, "", {"web1"}},
      {{.Include = {"image=nginx"}, .Exclude = {"name=/web$"}}, "", {"web1"}},
      {{.Include = {"image=^postgres:"}}, "self", {"db1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rules.Include) + " " + c.self);
    model::SourceDef source;
    source.Type = "Docker";
    source.Containers = c.rules;
    auto s = NewDockerStrategy(Rt(c.self), source);
    ASSERT_TRUE(s) << s.error().message();
    auto items = (*s)->List();
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(IDs(*items), c.ids);
  }
  // The logger has collected messages from all the cases by now. The frontend rule, for one,
  // filtered out db1.
  EXPECT_TRUE(log.Has("Skipping discovery for db1 reason: filtered out"));
  EXPECT_TRUE(log.Has("Skipping discovery for self reason: self exclusion"));
}

TEST_F(ContainerStrategyTest, DockerSourcesAndAttributes) {
  model::SourceDef source;
  source.Type = "Docker";
  source.Containers.Include = {"image=nginx"};
  source.Containers.Exclude = {"name=x"};
  source.Attributes = {{"team", "web"}};
  auto s = NewDockerStrategy(Rt(), source);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Name(), "DockerWatcher-incl:image=nginx-excl:name=x");
  auto items = (*s)->List();
  ASSERT_TRUE(items);
  ASSERT_FALSE(items->empty());
  // This reference points into `items`, which has to stay alive as long as `web` is used.
  const auto& web = *(*items)[0];
  model::SourceDef def = source;
  (*s)->PopulateSrcDef(def, web);
  EXPECT_EQ(def.ContainerID, "web1");
  EXPECT_EQ(def.ContainerImage, "nginx:1.25");
  auto attrs = (*s)->GetCustomAttributes(web);
  // Names are joined with a dash and keep the leading slash that the engine gives them.
  EXPECT_EQ(attrs.custom.at("containerName"), "/web-/frontend") << "the engine's order";
  EXPECT_EQ(attrs.custom.at("imageName"), "nginx:1.25");
  EXPECT_EQ(attrs.custom.at("logicalSource"), "Docker,nginx:1.25");
  EXPECT_EQ(attrs.custom.at("team"), "web");
  // The name is a custom attribute only, so renaming a container does not change its logical
  // source.
  EXPECT_EQ(attrs.logical_source.count("containerName"), 0u);
  EXPECT_TRUE(attrs.hidden.empty());

  // An item of another strategy's type must be turned away without harm: the definition stays
  // untouched, the attributes come back empty, and the mismatch is logged.
  FileItem foreign;
  model::SourceDef untouched;
  (*s)->PopulateSrcDef(untouched, foreign);
  EXPECT_EQ(untouched.ContainerID, "");
  EXPECT_TRUE((*s)->GetCustomAttributes(foreign).custom.empty());
  EXPECT_TRUE(log.Has("expected WatchItem to be of type container but got"));
}

TEST_F(ContainerStrategyTest, EcsListsTaskContainersOnceFromTheirLogFiles) {
  model::SourceDef source;
  source.Type = "ECS";
  auto none = NewEcsStrategy(Rt(), source);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->List()->empty()) << "without include rules nothing passes";

  source.Containers.Include = {"task-family=.*"};
  auto s = NewEcsStrategy(Rt(), source);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Name(), "ECSWatcher-incl:task-family=.*-excl:");
  auto items = (*s)->List();
  ASSERT_TRUE(items) << items.error().message();
  // A container without the family label never matches a family rule; the one listed twice is
  // listed once, the later record winning.
  ASSERT_EQ(IDs(*items), std::vector<std::string>{"task1"});
  model::SourceDef def = source;
  (*s)->PopulateSrcDef(def, *(*items)[0]);
  EXPECT_EQ(def.ContainerName, "/alpha-/zeta") << "names sorted";
  // The two task1 records differ in their image, so this value shows which of them was kept.
  EXPECT_EQ(def.ContainerImage, "busybox:2");
  EXPECT_EQ(def.Path, "/var/lib/docker/containers/task1/task1-json.log");
  auto attrs = (*s)->GetCustomAttributes(*(*items)[0]);
  // The fields are the cluster, family and container-name labels, in that order.
  EXPECT_EQ(attrs.custom.at("logicalSource"), "ECS,prod,shop,cart");
  EXPECT_EQ(attrs.custom.at("labels.com.amazonaws.ecs.cluster"), "prod");

  // A container that lacks every task label (it cannot pass a task rule) has empty fields.
  EcsContainer bare;
  // This container never came from a listing, so the attributes have to be made from the item
  // alone.
  bare.id = "bare";
  bare.labels = {{"team", "ops"}};
  auto bare_attrs = (*s)->GetCustomAttributes(bare);
  EXPECT_EQ(bare_attrs.custom.at("logicalSource"), "ECS,,,");
  EXPECT_EQ(bare_attrs.custom.at("labels.team"), "ops");
}

TEST_F(ContainerStrategyTest, EngineFailuresFailTheListing) {
  model::SourceDef docker;
  docker.Type = "Docker";
  docker.Containers.Include = {"image=.*"};
  model::SourceDef ecs = docker;
  ecs.Type = "ECS";
  ecs.Containers.Include = {"task-family=.*"};
  auto d = NewDockerStrategy(Rt(), docker);
  auto e = NewEcsStrategy(Rt(), ecs);
  ASSERT_TRUE(d && e);
  // Both strategies exist before the engine starts to fail, so the error has to come from the
  // listing and carry the engine's own message.
  engine.SetContainers(R"({"message":"daemon busy"})", 500);
  auto failed = (*d)->List();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("daemon busy"));
  auto ecs_failed = (*e)->List();
  ASSERT_FALSE(ecs_failed);
  // The ECS listing puts its own text in front of the client's error.
  EXPECT_THAT(ecs_failed.error().message(),
              HasSubstr("failed to list containers via docker client, err: "));
  // The reply is cut off in the middle of a record. The error then names the request, as there is
  // no message from the engine to pass on.
  engine.SetContainers("[{\"Names\":");
  auto malformed = (*d)->List();
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().message(), HasSubstr("GET /containers/json"));

  // The agent's own ID cannot be read: the listing fails.
  engine.SetContainers(std::string(kListing));
  auto rt = Rt();
  // The strategy is still constructed, because the ID is asked for when listing. Without it the
  // agent could not leave itself out, so the listing fails instead of going on.
  rt.self_id = [] { return Result<std::string>(Errorf("no cgroup table")); };
  auto blind = NewDockerStrategy(rt, docker);
  ASSERT_TRUE(blind);
  EXPECT_FALSE((*blind)->List());

  // A rule that does not build and a client that cannot be had fail construction.
  docker.Containers.Include = {"image=("};
  EXPECT_FALSE(NewDockerStrategy(Rt(), docker));
  // The client is obtained during construction, so an address it can't use is reported there and
  // not at the first listing.
  rt.client = [] { return platform::docker::NewClient("ftp://nowhere"); };
  EXPECT_FALSE(NewEcsStrategy(rt, ecs));
}

TEST_F(ContainerStrategyTest, RegistryResolvesBothGenerationsTypes) {
  auto tables = NewStrategyTables();
  ASSERT_TRUE(tables);
  StrategyRuntime rt;
  rt.run.logger = log.logger;
  // The runtime borrows the tables, so `tables` must live as long as `rt` is used.
  rt.strategies = tables->get();
  rt.docker_client = [this] { return platform::docker::NewClient(engine.Host()); };
  rt.self_container_id = [] { return Result<std::string>(std::string()); };
  model::SourceDef source;
  for (const char* type : {"Docker", "ECS"}) {
    SCOPED_TRACE(type);
    source.Type = type;
    // Each type gets a rule with a key it knows. With no include rule the listing would be empty
    // and the check on the live strategy below would fail.
    source.Containers.Include = {source.Type == "ECS" ? "task-family=.*" : "image=.*"};
    rt.config_test = false;
    auto real = NewStrategy(rt, source);
    ASSERT_TRUE(real) << real.error().message();
    // A null cast tells the live strategy from its canned twin; both come from the same tables and
    // differ only by the config_test flag.
    EXPECT_EQ(dynamic_cast<CannedContainerStrategy*>(real->get()), nullptr);
    EXPECT_FALSE((*real)->List()->empty());
    rt.config_test = true;
    auto twin = NewStrategy(rt, source);
    ASSERT_TRUE(twin);
    EXPECT_NE(dynamic_cast<CannedContainerStrategy*>(twin->get()), nullptr);
  }
}

}  // namespace
}  // namespace fq::ingest::discovery
