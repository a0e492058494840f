/*
 * Checks how source tags become hierarchy strings and maps, how they are read back from attribute
 * maps, and how they pass through the JSON of an alert. The source type decides which tags count
 * in most of these forms, so the same tags give different results for different types. Null
 * attribute maps are valid input to the readers tested here.
 */
#include "fq/model/source_tags.h"

#include <gtest/gtest.h>

#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/model/alert.h"

namespace fq::model {
namespace {

TEST(SourceTags, HierarchyStrings) {
  CustomSourceTags k8s;
  k8s.K8sNamespace = "ns";
  k8s.K8sControllerKind = "Deployment";
  k8s.K8sControllerLogicalName = "web";
  k8s.K8sContainerName = "app";
  // The pod name is set but appears in none of the expected strings, so pods of one controller
  // share a hierarchy.
  k8s.K8sPodName = "web-1";
  CustomSourceTags file;
  file.FileGlobPath = "/var/log/*.log";
  CustomSourceTags internal;
  internal.Target = "tg";
  struct Case {
    CustomSourceTags tags;
    std::string type, name, want;
  };
  // A file uses its glob when there is one and its name otherwise. Docker ignores the name and
  // leaves the image part empty, and ECS keeps its commas even when the three parts are empty.
  const Case cases[] = {
      {{}, "File", "/var/log/app.log", "File,/var/log/app.log"},
      {file, "File", "/var/log/app.log", "File,/var/log/*.log"},
      {{}, "Docker", "c1", "Docker,"},
      {k8s, "K8s", "x", "K8s,ns,Deployment,web,app"},
      {k8s, "K8sEvent", "x", "K8sEvent,ns,Deployment,web,app"},
      {{}, "ECS", "x", "ECS,,,"},
      {internal, "fq_internal", "x", "fq_internal,tg"},
      {{}, "Port", "p1", "Port,p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.tags.ToHierarchyString(c.type, c.name), c.want);
  }
}

TEST(SourceTags, MapForms) {
  CustomSourceTags empty;
  auto k8s_map = empty.ToMap("K8s");
  // For a known type the map holds its keys even when the values are empty, while ToMapWithoutSrc
  // leaves empty tags out. K8sEvent has no map form, although it has a hierarchy string.
  EXPECT_EQ(k8s_map.size(), 6u);
  for (const auto& [k, v] : k8s_map) EXPECT_EQ(v, "") << k;
  EXPECT_TRUE(empty.ToMapWithoutSrc().empty());
  EXPECT_TRUE(empty.ToMap("K8sEvent").empty());
  EXPECT_TRUE(empty.ToMapWithHierarchyComponents("K8sEvent").empty());

  CustomSourceTags t;
  t.K8sNamespace = "ns";
  t.K8sPodName = "pod";
  t.DockerImageName = "img";
  t.Target = "tg";
  EXPECT_EQ(t.ToMapWithHierarchyComponents("K8s"), (StringMap{{"namespace_name", "ns"},
                                                              {"controllerKind", ""},
                                                              {"controllerLogicalName", ""},
                                                              {"container_name", ""}}));
  EXPECT_EQ(t.ToMapWithHierarchyComponents("Docker"), (StringMap{{"imageName", "img"}}));
  EXPECT_EQ(t.ToMap("Docker"), (StringMap{{"containerName", ""}, {"imageName", "img"}}));
  // Target is set above but is not part of this form.
  EXPECT_EQ(t.ToMapWithoutSrc(),
            (StringMap{{"namespace_name", "ns"}, {"pod_name", "pod"}, {"imageName", "img"}}));
  EXPECT_EQ(t.ToMap("ECS").count(std::string(kEcsClusterLabelKey)), 1u);
}

TEST(SourceTags, FromAttributeMaps) {
  const StringMap attrs = {
      {"namespace_name", "ns"}, {"pod_name", "p"}, {"globPath", "/g"}, {"app", "a"}};
  auto event = MapToSourceTags("K8sEvent", &attrs);
  EXPECT_EQ(event.K8sNamespace, "ns");
  EXPECT_EQ(event.K8sPodName, "p");
  EXPECT_EQ(MapToSourceTags("Docker", nullptr), CustomSourceTags{});
  // Only globPath is known for File and removed; the pod and namespace keys stay, because they
  // belong to other types.
  EXPECT_EQ(AllButKnownSourceTags("File", &attrs),
            (StringMap{{"app", "a"}, {"namespace_name", "ns"}, {"pod_name", "p"}}));
  EXPECT_TRUE(AllButKnownSourceTags("File", nullptr).empty());
  EXPECT_FALSE(ElasticAttributeMapToSourceTags("Port", &attrs));
  // The stored form uses the key file_glob_path, not globPath as in the attributes above.
  const StringMap stored = {{"file_glob_path", "/g"}};
  auto tags = ElasticAttributeMapToSourceTags("File", &stored);
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->FileGlobPath, "/g");

  // An entry that is present wins even when its value is empty. Only without one is the name built
  // from type and source.
  const StringMap logical = {{"logicalSource", ""}};
  EXPECT_EQ(GetOrConstructLogicalSource(&logical, "File", "/a", {}), "");
  EXPECT_EQ(GetOrConstructLogicalSource(nullptr, "File", "/a", {}), "File,/a");
}

TEST(SourceTags, JsonRoundTripThroughTheFastReader) {
  AlertRecord a;
  const auto& keys = SourceTagKeys();
  // The loop below indexes this array by key position, so it needs at least as many entries as
  // there are keys.
  std::string* fields[] = {&a.CustomSourceTags.ECSCluster,
                           &a.CustomSourceTags.ECSContainerName,
                           &a.CustomSourceTags.ECSTaskFamily,
                           &a.CustomSourceTags.ECSTaskVersion,
                           &a.CustomSourceTags.K8sNamespace,
                           &a.CustomSourceTags.K8sControllerKind,
                           &a.CustomSourceTags.K8sControllerLogicalName,
                           &a.CustomSourceTags.K8sPodName,
                           &a.CustomSourceTags.K8sContainerName,
                           &a.CustomSourceTags.K8sContainerImage,
                           &a.CustomSourceTags.DockerContainerName,
                           &a.CustomSourceTags.DockerImageName,
                           &a.CustomSourceTags.FileGlobPath,
                           &a.CustomSourceTags.Target,
                           &a.CustomSourceTags.IntegrationName,
                           &a.CustomSourceTags.DataType};
  // A different value in each field makes a mix-up of two keys show.
  for (size_t i = 0; i < keys.size(); ++i) *fields[i] = "v" + std::string(keys[i]);
  auto json = codec::EncodeJson(a);
  ASSERT_TRUE(json);
  auto parsed = codec::ParseJson(*json);
  ASSERT_TRUE(parsed);
  CustomSourceTags back;
  // The tags are read from the alert's top-level object, so they must be encoded there and not
  // nested.
  back.UnmarshalFromFastJSON(*parsed);
  EXPECT_EQ(back, a.CustomSourceTags);
  // A non-text value reads as empty.
  auto odd = codec::ParseJson(R"({"ecs_cluster": 5, "target": "x"})");
  // The record still holds the values from the round trip, so an empty DataType shows that absent
  // keys are reset, not left as they were.
  back.UnmarshalFromFastJSON(*odd);
  EXPECT_EQ(back.ECSCluster, "");
  EXPECT_EQ(back.Target, "x");
  EXPECT_EQ(back.DataType, "");
}

}  // namespace
}  // namespace fq::model
