// The source manipulator: the new source map per target type, the parent it records, and items
// whose expressions fail keeping their source map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fq/graph/processors/source_manipulator/manipulator.h"
#include "graph/processors/fixture.h"
#include "graph/processors/health_values.h"

namespace fq::graph::processors {
namespace {

using ::testing::HasSubstr;
using testing::HealthNum;
using testing::HealthText;

// Items built here carry a file source map under "_fq" and a top-level cluster field that override
// expressions can read. A Manipulator evaluates its overrides against the item and replaces "_fq"
// with a map for the target type, keeping the old source under "__parent". Because a made map may
// be reused for a following item with the same inputs, several tests send items in a chosen order
// through one manipulator, or alternate between two. They compare contents and tracked size, since
// a reused map must be indistinguishable from a new one.
std::unique_ptr<item::Item> FromFile(testing::ProcessorRun& run, std::string_view group) {
  ValueMap fq;
  fq.Set("tag", Value("t1"));
  fq.Set("host", Value("h1"));
  fq.Set("ip", Value("10.0.0.1"));
  fq.Set("config_id", Value("cfg"));
  fq.Set("src_type", Value("File"));
  fq.Set("__short_src_name", Value("app.log"));
  fq.Set("__group_name", Value(group));
  auto item = run.factory->CreateLogItem(Value(std::move(fq)), "line", TextMap{});
  item->GetData()->Set("cluster", Value("prod"));
  return item;
}

// Gives absence and non-text values their own markers, so an expected "" means that the key is
// present with empty text.
std::string At(const ValueMap& m, std::string_view k) {
  const Value* v = m.Find(k);
  if (v == nullptr) return "<absent>";
  return v->AsText() ? std::string(*v->AsText()) : "<not text>";
}

TEST(SourceManipulator, NewSourceMapPerTargetType) {
  struct Case {
    // Letter case is ignored on input: both "FILE" and "file" are accepted, and the map gets the
    // canonical "File".
    std::string type;
    // Expressions, not plain values: "'ns'" is a quoted literal that yields ns, while
    // "item.cluster" reads the item's field and yields prod.
    std::vector<SourceFieldOverride> overrides;
    // Only the listed keys are compared; others in the map, such as k8s_container_image, go
    // unchecked. Entries with "" are fields that had no override yet must still exist.
    std::map<std::string, std::string> want;  // keys of the new source map
  };
  const Case cases[] = {
      {"ecs",
       {{"ecs_cluster", "item.cluster"}},
       {{"src_type", "ECS"},
        {"ecs_cluster", "prod"},
        {"ecs_container_name", ""},
        {"ecs_container_id", ""}}},
      {"k8s",
       {{"k8s_namespace", "'ns'"},
        {"k8s_pod_name", "'pod'"},
        {"k8s_container_name", "'c'"},
        {"k8s_container_image", "'img'"},
        {"k8s_controller_kind", "'Deployment'"}},
       {{"src_type", "K8s"},
        {"k8s_namespace", "ns"},
        {"k8s_pod_name", "pod"},
        {"k8s_controller_kind", "Deployment"},
        {"k8s_pod_id", ""}}},
      {"FILE",
       {{"file_path", "'/var/a.log'"}, {"file_glob_path", "'/var/*.log'"}},
       {{"src_type", "File"}, {"file_path", "/var/a.log"}, {"file_glob_path", "/var/*.log"}}},
      {"docker",
       {{"docker_container_id", "'id1'"},
        {"docker_image_name", "'img'"},
        {"docker_container_name", "'web'"}},
       {{"src_type", "Docker"}, {"docker_container_name", "web"}, {"docker_container_id", "id1"}}},
      {"file",
       {{"file_path", "'/a'"}, {"file_glob_path", "'/*'"}, {"tag", "'replaced'"}},
       {{"tag", "replaced"}, {"host", "h1"}, {"ip", "10.0.0.1"}, {"config_id", "cfg"}}},
  };
  // In the last case the tag override wins over the item's own t1, while host, ip and config_id
  // are carried over from the old source map.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    testing::ProcessorRun run;
    auto m = NewManipulator(run.View(), "sm", c.type, c.overrides);
    ASSERT_TRUE(m) << m.error().message();
    auto item = FromFile(run, "a|b|grp");
    auto result = (*m)->Process(Background(), *item);
    EXPECT_FALSE(result.StopProcessing);
    const ValueMap* fq = item->GetData()->Find("_fq")->AsMap();
    ASSERT_NE(fq, nullptr);
    for (const auto& [k, v] : c.want) EXPECT_EQ(At(*fq, k), v) << k;
    // The parent describes the source before the change, so it says "File" even where the new
    // src_type is "ECS" or "Docker".
    const Value* parent = fq->Find("__parent");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->Find("src_type")->AsText(), "File");
    EXPECT_EQ(parent->Find("__short_src_name")->AsText(), "app.log");
  }
}

// Two target types that put overrides into label maps: ecs copies the cluster under its label key,
// and custom moves its overrides there altogether.
TEST(SourceManipulator, EcsLabelsAndCustomFields) {
  testing::ProcessorRun run;
  auto ecs = NewManipulator(run.View(), "sm", "ecs", {{"ecs_cluster", "item.cluster"}});
  ASSERT_TRUE(ecs);
  auto item = FromFile(run, "grp");
  (void)(*ecs)->Process(Background(), *item);
  const ValueMap* fq = item->GetData()->Find("_fq")->AsMap();
  const Value* labels = fq->Find("ecs_labels");
  ASSERT_NE(labels, nullptr);
  // The labels must be held as a text map, not a general value map, for the lookup below to work.
  ASSERT_NE(labels->AsTextMap(), nullptr);
  const std::string* cluster = labels->AsTextMap()->Find(item::kECSClusterLabel);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(*cluster, "prod");

  auto custom = NewManipulator(run.View(), "sm", "custom", {{"team", "'core'"}, {"app", "'x'"}});
  ASSERT_TRUE(custom);
  auto other = FromFile(run, "grp");
  (void)(*custom)->Process(Background(), *other);
  const ValueMap* cfq = other->GetData()->Find("_fq")->AsMap();
  EXPECT_EQ(At(*cfq, "src_type"), "Custom");
  const Value* labels2 = cfq->Find("custom_source_labels");
  ASSERT_NE(labels2, nullptr);
  // One label for each of the two overrides, team and app.
  EXPECT_EQ(labels2->Length(), 2u);
  // A custom override lives only among the labels and must not also show up as a field of the
  // source map.
  EXPECT_EQ(At(*cfq, "team"), "<absent>");
}

TEST(SourceManipulator, ParentGroupIsTheLastPartOfTheGroupName) {
  // One manipulator for every item: a source map made once is reused only for the same inputs.
  testing::ProcessorRun run;
  auto m =
      NewManipulator(run.View(), "sm", "file", {{"file_path", "'/a'"}, {"file_glob_path", "'/*'"}});
  ASSERT_TRUE(m);
  // The groups alternate, and the second round returns to the first group after "plain", so a map
  // kept from the item before would end in the wrong parent.
  for (int round = 0; round < 2; ++round) {
    for (std::string_view group : {"t|stat|h|File|/var/*.log", "plain"}) {
      SCOPED_TRACE(group);
      auto item = FromFile(run, group);
      (void)(*m)->Process(Background(), *item);
      const ValueMap* fq = item->GetData()->Find("_fq")->AsMap();
      const size_t bar = group.rfind('|');
      const std::string parent(bar == std::string_view::npos ? group : group.substr(bar + 1));
      // Only the end is compared: the text before "<=" belongs to the new group and is not pinned
      // here.
      EXPECT_THAT(At(*fq, "__group_name"), ::testing::EndsWith("<=" + parent));
    }
  }
}

TEST(SourceManipulator, ItemsGivenTheSameMadeMapStayApart) {
  // The second item takes the map made for the first; neither sees the other's later writes,
  // and both count it in their sizes as a freshly made one.
  testing::ProcessorRun run;
  auto m =
      NewManipulator(run.View(), "sm", "file", {{"file_path", "'/a'"}, {"file_glob_path", "'/*'"}});
  ASSERT_TRUE(m);
  auto a = FromFile(run, "grp");
  auto b = FromFile(run, "grp");
  (void)(*m)->Process(Background(), *a);
  (void)(*m)->Process(Background(), *b);
  auto* fq_a = dynamic_cast<item::BaseItem*>(a.get());
  ASSERT_NE(fq_a, nullptr);
  EXPECT_EQ(*a->GetData()->Find("_fq"), *b->GetData()->Find("_fq"));
  // The size an item tracks has to follow the replacement of its source map; it is checked against
  // a count made over the whole data.
  EXPECT_EQ(a->Size().Full().Bytes(), item::CalculateMapSize(a->GetData()));
  EXPECT_EQ(b->Size().Full().Bytes(), item::CalculateMapSize(b->GetData()));
  // Writes to the first item after the second was processed. If the two shared storage, b would
  // read "/changed" on the next line.
  fq_a->SetFqMapField("file_path", Value("/changed"));
  EXPECT_EQ(At(*b->GetData()->Find("_fq")->AsMap(), "file_path"), "/a");
  // A third item with the same inputs, made after that write, shows that the map kept for reuse
  // was not altered through the first item either.
  auto c = FromFile(run, "grp");
  (void)(*m)->Process(Background(), *c);
  EXPECT_EQ(At(*c->GetData()->Find("_fq")->AsMap(), "file_path"), "/a");
  EXPECT_EQ(HealthNum((*m)->Health(), "num_logs_processed_count"), 3);
}

// Items from one thread through two manipulators in turn, with an evaluated field that
// changes between them: each item gets the map of its own manipulator and its own values, never
// the one the thread made last.
TEST(SourceManipulator, ConsecutiveItemsGetTheMapOfTheirOwnManipulatorAndValues) {
  testing::ProcessorRun run;
  auto first = NewManipulator(run.View(), "a", "file",
                              {{"file_path", "'/a'"}, {"file_glob_path", "item.cluster"}});
  auto second = NewManipulator(run.View(), "b", "file",
                               {{"file_path", "'/b'"}, {"file_glob_path", "item.cluster"}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  struct Step {
    // Borrowed from first or second, which have to outlive the steps.
    Manipulator* m;
    // cluster is the input, path and glob the expected fields. path tells which manipulator made
    // the map, and glob tells whether the item's own cluster was evaluated.
    std::string cluster, path, glob;
  };
  // The order matters: a repeat that may reuse the map, a switch to the other manipulator with the
  // same cluster, a return, then a change of cluster alone and back. The last step changes both at
  // once compared with the step before.
  const Step steps[] = {
      {first->get(), "prod", "/a", "prod"}, {first->get(), "prod", "/a", "prod"},
      {second->get(), "prod", "/b", "prod"}, {first->get(), "prod", "/a", "prod"},
      {first->get(), "dev", "/a", "dev"},   {first->get(), "prod", "/a", "prod"},
      {second->get(), "dev", "/b", "dev"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path + " " + s.cluster);
    auto item = FromFile(run, "grp");
    item->GetData()->Set("cluster", Value(s.cluster));
    auto r = s.m->Process(Background(), *item);
    ASSERT_FALSE(r.StopProcessing);
    const ValueMap* fq = item->GetData()->Find("_fq")->AsMap();
    ASSERT_NE(fq, nullptr);
    EXPECT_EQ(At(*fq, "file_path"), s.path);
    EXPECT_EQ(At(*fq, "file_glob_path"), s.glob);
    EXPECT_EQ(item->Size().Full().Bytes(), item::CalculateMapSize(item->GetData()));
  }
  // Of the seven steps five go to first and two to second; an item served from a kept map counts
  // like any other.
  EXPECT_EQ(HealthNum((*first)->Health(), "num_logs_processed_count"), 5);
  EXPECT_EQ(HealthNum((*second)->Health(), "num_logs_processed_count"), 2);
}

// Consecutive items whose inputs differ from the item before in one part each (a source text,
// where two texts meet, a text of another kind, an evaluated field): the map the thread kept for
// the item before serves only the same inputs, so every item gets the map and size a manipulator
// that has seen no item makes for it.
TEST(SourceManipulator, TheThreadsLastMapServesOnlyTheSameInputs) {
  testing::ProcessorRun run;
  const std::vector<SourceFieldOverride> overrides = {{"file_path", "'/a'"},
                                                      {"file_glob_path", "item.cluster"}};
  struct Step {
    const char* what;
    // Keys to overwrite; the rest keep FromFile's values, so a step undoes what the previous one
    // changed unless it repeats it.
    std::map<std::string, Value> changed;  // over FromFile's source map
    // Reaches the map only through the item.cluster expression, so it tests the evaluated fields
    // and not the source texts.
    std::string cluster = "prod";
  };
  // Neighbours differ in a single respect where possible. Take "host" and the step after it: t2
  // and h2 become t2h and 2, and both pairs join to "t2h2", so a comparison of joined texts
  // without their lengths would wrongly see equal inputs. Likewise "g2" and "x|g2" share a last
  // part, and an ip of integer 2 must not be mistaken for the text kept before it. New steps
  // should go where their neighbour keeps that contrast.
  const Step steps[] = {
      {"first", {}},
      {"the same inputs", {}},
      {"tag", {{"tag", Value("t2")}}},
      {"host", {{"tag", Value("t2")}, {"host", Value("h2")}}},
      {"tag and host meet elsewhere", {{"tag", Value("t2h")}, {"host", Value("2")}}},
      {"source name", {{"__short_src_name", Value("other.log")}}},
      {"group", {{"__group_name", Value("g2")}}},
      {"the same last part of the group", {{"__group_name", Value("x|g2")}}},
      {"ip", {{"__group_name", Value("g2")}, {"ip", Value("10.0.0.2")}}},
      {"ip of another kind", {{"__group_name", Value("g2")}, {"ip", Value::Int64(2)}}},
      {"config id", {{"config_id", Value("cfg2")}}},
      {"parent type", {{"src_type", Value("Docker")}}},
      {"evaluated field", {}, "dev"},
      {"the first again", {}},
  };
  // Both loops build their items here, so the expected and the tested maps start from identical
  // inputs. The changes go into "_fq" before Process, as part of the old source.
  auto item_of = [&](const Step& s) {
    auto item = FromFile(run, "grp");
    for (const auto& [k, v] : s.changed) item->GetData()->Find("_fq")->Set(k, v);
    item->GetData()->Set("cluster", Value(s.cluster));
    return item;
  };
  std::vector<Value> want;
  for (const Step& s : steps) {
    // A new manipulator for every step, so none has an earlier item of its own whose map it could
    // reuse.
    auto fresh = NewManipulator(run.View(), "fresh", "file", overrides);
    ASSERT_TRUE(fresh);
    auto item = item_of(s);
    ASSERT_FALSE((*fresh)->Process(Background(), *item).StopProcessing) << s.what;
    // Stored as a value of its own because the item is destroyed at the end of this pass.
    want.push_back(*item->GetData()->Find("_fq"));
  }
  // One manipulator now takes all the steps in order, which gives reuse its chance to go wrong.
  auto m = NewManipulator(run.View(), "sm", "file", overrides);
  ASSERT_TRUE(m);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].what);
    auto item = item_of(steps[i]);
    ASSERT_FALSE((*m)->Process(Background(), *item).StopProcessing);
    EXPECT_EQ(*item->GetData()->Find("_fq"), want[i]);
    // The estimate is taken from a Value newly built from the data, so a size carried over wrongly
    // with a reused map would differ.
    EXPECT_EQ(item->Size().Full().Bytes(), Value(*item->GetData()).SizeEstimate());
  }
}

TEST(SourceManipulator, ItemWithoutSourceMapGetsAFullOne) {
  testing::ProcessorRun run;
  auto m =
      NewManipulator(run.View(), "sm", "file", {{"file_path", "'/a'"}, {"file_glob_path", "'/*'"}});
  ASSERT_TRUE(m);
  auto item = run.factory->CreateLogItem(Value(), "line", TextMap{});
  // Makes sure the key is gone, whatever the null source given to CreateLogItem led to.
  item->GetData()->Erase("_fq");
  auto result = (*m)->Process(Background(), *item);
  EXPECT_FALSE(result.StopProcessing);
  const Value* fq = item->GetData()->Find("_fq");
  ASSERT_NE(fq, nullptr);
  // The fields that would have come from the old source map are present with empty text rather
  // than left out, and the parent below is recorded in the same way.
  EXPECT_EQ(fq->Find("tag")->AsText(), "");
  EXPECT_EQ(fq->Find("__parent")->Find("src_type")->AsText(), "");
  EXPECT_EQ(HealthNum((*m)->Health(), "num_logs_processed_count"), 1);
}

// The first override evaluates and the second reads a key the item lacks, so this also shows that
// a partly evaluated set of overrides is not written to the item.
TEST(SourceManipulator, FailingExpressionLeavesTheSourceMap) {
  testing::ProcessorRun run;
  auto m = NewManipulator(run.View(), "sm", "file",
                          {{"file_path", "'/a'"}, {"file_glob_path", "item.nope"}});
  ASSERT_TRUE(m);
  auto item = FromFile(run, "grp");
  auto result = (*m)->Process(Background(), *item);
  EXPECT_TRUE(result.StopProcessing);
  ASSERT_TRUE(result.Error);
  EXPECT_THAT(result.Error->message(),
              HasSubstr("failed to evaluate expression for file_glob_path"));
  const ValueMap* fq = item->GetData()->Find("_fq")->AsMap();
  EXPECT_EQ(At(*fq, "src_type"), "File");
  // The telling check: src_type would read "File" after a successful change as well, but
  // "__parent" is present only once the map has been replaced.
  EXPECT_EQ(fq->Find("__parent"), nullptr);
  auto h = (*m)->Health();
  EXPECT_EQ(HealthNum(h, "hit_ratio_last_one_hour"), 0);
  EXPECT_THAT(HealthText(h, "last_error"), HasSubstr("nope"));
  // Health keeps the bare evaluation error, while the result's error adds a prefix naming the
  // field.
  EXPECT_THAT(HealthText(h, "last_error"), ::testing::Not(HasSubstr("failed to evaluate")));
}

TEST(SourceManipulator, ConstructionFailures) {
  testing::ProcessorRun run;
  // The type is quoted back in the message just as it was given, capital letter included.
  auto bad_type = NewManipulator(run.View(), "sm", "Kafka", {});
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message(),
            "failed to parse source type, err: unsupported source type: Kafka");
  // The broken expression is what gets reported, although file_glob_path has no override here at
  // all. The message names the node as its name plus "-source-manipulator".
  auto bad_expr = NewManipulator(run.View(), "sm", "file", {{"file_path", "item.a =="}});
  ASSERT_FALSE(bad_expr);
  EXPECT_THAT(bad_expr.error().message(),
              HasSubstr("failed to create expression manager for field: file_path of "
                        "sm-source-manipulator, err: "));
}

}  // namespace
}  // namespace fq::graph::processors
