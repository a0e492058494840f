// The configuration-test strategies and the strategy tables: canned items, the production
// names and attributes, rule texts that must still build, and the types each table knows.
#include "fq/ingest/discovery/conftest_strategies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/ingest/discovery/kubernetes/conftest_strategy.h"
#include "fq/ingest/discovery/registry.h"
#include "support/capture_logger.h"


namespace fq::ingest::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fixture gives each test a logger and a freshly filled set of tables of its own, so a message
// counted or a type replaced in one test can't show in another.
class ConfTestStrategiesTest : public ::testing::Test {
 protected:
  // Takes the definition by value and overwrites its Type, so the caller's copy stays as it was. A
  // strategy that can't be made is recorded as a failure without ending the test, and null comes
  // back, so callers may dereference the result only for types and rules that build.
  std::shared_ptr<Strategy> Make(std::string type, model::SourceDef src = {}) {
    src.Type = std::move(type);
    // The runtime holds a plain pointer to the tables; the fixture's shared pointer is what keeps
    // them alive.
    auto s = NewStrategy(
        {.run = {.logger = log.logger}, .config_test = true, .strategies = tables.get()}, src);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  test::CaptureLogger log;
  std::shared_ptr<const StrategyTables> tables = NewStrategyTables().value();
};

TEST_F(ConfTestStrategiesTest, TablesKnowTheirSourceTypes) {
  // ElementsAre checks order as well as content, so both tables must report these four names in
  // this sequence.
  EXPECT_THAT(tables->live.Names(), ElementsAre("Docker", "ECS", "File", "K8s"));
  EXPECT_THAT(tables->conf_test.Names(), ElementsAre("Docker", "ECS", "File", "K8s"));
  model::SourceDef src;
  src.Type = "Port";
  // "Port" is in neither table, and the refusal must name the type that was asked for.
  auto none = NewStrategy({.config_test = true, .strategies = tables.get()}, src);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported source type: Port");

  // Without the run's tables nothing is made, whatever the type.
  src.Type = "File";
  auto untabled = NewStrategy({.config_test = true}, src);
  ASSERT_FALSE(untabled);
  EXPECT_EQ(untabled.error().message(),
            "no strategy table to make the strategy of source type: File");
}

TEST_F(ConfTestStrategiesTest, EachRunHasTablesOfItsOwn) {
  // A second run's tables are filled afresh: what one run replaces the other never sees, and
  // filling the same tables twice is refused.
  StrategyTables mine;
  ASSERT_TRUE(Register(mine));
  // The second fill must fail on a type that the first one entered, and the message pins that type
  // to "File".
  auto again = Register(mine);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "source type \"File\" is already registered");
  {
    // The replacement lasts as long as the object held here, so it must be kept in a variable.
    // When the block ends it goes, and the earlier maker is back in the table.
    auto replaced =
        mine.conf_test.Replace("File", [](const StrategyRuntime&, const model::SourceDef&) {
          return Result<std::shared_ptr<Strategy>>(Errorf("replaced"));
        });
    model::SourceDef src;
    src.Type = "File";
    auto in_mine = NewStrategy({.config_test = true, .strategies = &mine}, src);
    ASSERT_FALSE(in_mine);
    EXPECT_EQ(in_mine.error().message(), "replaced");
    // Make uses the fixture's tables, so "File" still builds there while the same type fails in
    // `mine`.
    EXPECT_NE(Make("File"), nullptr);
  }
  model::SourceDef src;
  src.Type = "File";
  // The same tables as in the block above now make the type again, which shows that leaving the
  // scope undid the replacement.
  auto restored = NewStrategy(
      {.run = {.logger = log.logger}, .config_test = true, .strategies = &mine}, src);
  EXPECT_TRUE(restored) << restored.error().message();
}

TEST_F(ConfTestStrategiesTest, FileTwinListsTheCannedPathUnderTheConfiguredGlob) {
  model::SourceDef src;
  // The glob names a directory that should not exist, so the one item listed has to be the canned
  // one and not something found on disk.
  src.Path = "/no/such/*.log";
  src.Attributes = {{"team", "web"}};
  auto s = Make("File", src);
  EXPECT_EQ(s->Name(), "FileWatcher:/no/such/*.log");
  auto items = s->List();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // Starting from an empty definition means that each value checked below was put there by the
  // strategy.
  model::SourceDef def;
  s->PopulateSrcDef(def, *items->front());
  EXPECT_EQ(def.Path, "/etc/nginx/sites-available/access.log");
  EXPECT_EQ(def.GlobPath, "/no/such/*.log");
  auto attrs = s->GetCustomAttributes(*items->front());
  // The whole map is compared, so an extra attribute fails the test too. The logical source is
  // made of the type and the configured glob, not of the canned path.
  EXPECT_EQ(attrs.custom, (AttributeMap{{"globPath", "/no/such/*.log"},
                                        {"logicalSource", "File,/no/such/*.log"},
                                        {"team", "web"}}));
  EXPECT_EQ(attrs.logical_source, attrs.custom);
}

TEST_F(ConfTestStrategiesTest, DockerTwinListsItsContainerWhenTheRulesLetItThrough) {
  struct Case {
    model::Containers rules;
    bool listed;
  };
  // The canned container is named ubuntu and has the image ubuntu:latest. The first rule matches
  // that image. In the second case the name is included but the exclude rule finds "latest" in the
  // image, and exclusion wins. With no include rule nothing is listed.
  const std::vector<Case> cases = {
      {{.Include = {"image=^ubuntu:"}}, true},
      {{.Include = {"name=ubuntu"}, .Exclude = {"image=latest"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    model::SourceDef src;
    src.Containers = c.rules;
    auto s = Make("Docker", src);
    auto items = s->List();
    ASSERT_TRUE(items);
    // The listing is then repeated, so the second case alone skips the container twice. All three
    // strategies share this logger, so a repeated message from any of them would raise the count
    // checked after the loop.
    EXPECT_EQ(items->size(), c.listed ? 1u : 0u) << s->Name();
    (void)s->List();
  }
  // Once per text, however many listings skip it.
  EXPECT_EQ(log.Count("Skipping discovery for 9cd87474be90 reason: filtered out"), 1u);

  model::SourceDef src;
  src.Containers.Include = {"image=ubuntu"};
  auto s = Make("Docker", src);
  // An empty rule list still leaves its label in the name, which is why the text ends in "excl:".
  EXPECT_EQ(s->Name(), "DockerWatcher-incl:image=ubuntu-excl:");
  // The listing is a temporary, so the item is copied out as a pointer that shares ownership.
  // front() needs the include rule above to have let the container through.
  auto item = (*s->List()).front();
  model::SourceDef def;
  s->PopulateSrcDef(def, *item);
  EXPECT_EQ(def.ContainerID, "9cd87474be90");
  EXPECT_EQ(def.ContainerImage, "ubuntu:latest");
  auto attrs = s->GetCustomAttributes(*item);
  EXPECT_EQ(attrs.custom, (AttributeMap{{"containerName", "ubuntu"},
                                        {"imageName", "ubuntu:latest"},
                                        {"logicalSource", "Docker,ubuntu:latest"}}));
  // The container's name is among the custom attributes but stays out of the logical source, which
  // holds only the image and the source text.
  EXPECT_EQ(attrs.logical_source, (AttributeMap{{"imageName", "ubuntu:latest"},
                                                {"logicalSource", "Docker,ubuntu:latest"}}));
}

TEST_F(ConfTestStrategiesTest, EcsTwinsLabelsMatchNoTaskRule) {
  model::SourceDef src;
  // Both patterns accept any value, so an empty listing means that the labels these rules read are
  // absent from the canned container.
  src.Containers.Include = {"task-family=.*", "container-name=.*"};
  auto s = Make("ECS", src);
  EXPECT_EQ(s->Name(), "ECSWatcher-incl:task-family=.*,container-name=.*-excl:");
  auto items = s->List();
  ASSERT_TRUE(items);
  EXPECT_THAT(*items, IsEmpty());

  // As the listing is empty, a container is built by hand to exercise the other two methods.
  EcsContainer c;
  c.id = "4895035903";
  c.name = "name1-name2";
  c.image = "busybox";
  c.labels = {{"key1", "value1"}};
  model::SourceDef def;
  s->PopulateSrcDef(def, c);
  // The ID appears twice in the path, as the directory and as the start of the file name.
  EXPECT_EQ(def.Path, "/var/lib/docker/containers/4895035903/4895035903-json.log");
  EXPECT_EQ(def.ContainerName, "name1-name2");
  auto attrs = s->GetCustomAttributes(c);
  // The fields after the type come from task labels, and a missing label leaves its field empty.
  // The container's own name is set here, yet it does not fill the last field.
  EXPECT_EQ(attrs.custom.at("logicalSource"), "ECS,,,");
  EXPECT_EQ(attrs.custom.at("labels.key1"), "value1");
}

TEST_F(ConfTestStrategiesTest, K8sTwinListsItsFileWhateverTheRules) {
  model::SourceDef src;
  // The exclude rule matches every namespace, so a strategy that applied these rules would list
  // nothing.
  src.Pods = {.Include = {"namespace=^web$"}, .Exclude = {"namespace=.*"}};
  src.EnablePersistingCursor = true;
  auto s = Make("K8s", src);
  EXPECT_EQ(s->Name(), "K8s-strategy-incl:namespace=^web$-excl:namespace=.*");
  auto items = s->List();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  model::SourceDef def;
  s->PopulateSrcDef(def, *items->front());
  EXPECT_EQ(def.Path, kubernetes::CannedPodLogFile().log_path);
  EXPECT_EQ(def.ContainerName, "backend-api");
  EXPECT_TRUE(def.DockerMode);
  // The source turned the cursor on, and the populated definition must still have it off.
  EXPECT_FALSE(def.EnablePersistingCursor);
  EXPECT_EQ(def.PodOwner, "");
  auto attrs = s->GetCustomAttributes(*items->front());
  EXPECT_EQ(attrs.hidden.at("short_container_image"), "python");
  EXPECT_EQ(attrs.hidden.at("annotations.annotation1"), "annotation-val1");
  EXPECT_FALSE(attrs.custom.contains("controllerKind"));
  // Empty fields keep their commas, so the container name stays in the last place.
  EXPECT_EQ(attrs.custom.at("logicalSource"), "K8s,web,,,backend-api");
  EXPECT_EQ(attrs.custom.at("labels.lang"), "python");
}

TEST_F(ConfTestStrategiesTest, RuleTextsThatDoNotBuildFailAsInRealRuns) {
  for (const auto* type : {"Docker", "ECS", "K8s"}) {
    model::SourceDef src;
    src.Type = type;
    // Docker and ECS read their rules from Containers and K8s reads them from Pods, so the unknown
    // key is put in both.
    src.Containers.Include = {"colour=red"};
    src.Pods.Include = {"colour=red"};
    // NewStrategy is called directly because Make would record the expected error as a test
    // failure.
    auto s = NewStrategy(
        {.run = {.logger = log.logger}, .config_test = true, .strategies = tables.get()}, src);
    ASSERT_FALSE(s) << type;
    EXPECT_THAT(s.error().message(), HasSubstr("colour")) << type;
  }
}

}  // namespace
}  // namespace fq::ingest::discovery
