#include "fq/model/source_tags.h"

#include <algorithm>
#include <array>

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

namespace {
using TagMember = std::string CustomSourceTags::*;
struct TagField {
  std::string_view json_key;
  std::string_view name;
  TagMember member;
  std::string_view legacy_key;  // empty when the tag has none
};
const std::array<TagField, 16>& Fields() {
  static const std::array<TagField, 16> f = {{
      {"ecs_cluster", "ECSCluster", &CustomSourceTags::ECSCluster, kEcsClusterLabelKey},
      {"ecs_container", "ECSContainerName", &CustomSourceTags::ECSContainerName,
       kEcsContainerNameLabelKey},
      {"ecs_task_family", "ECSTaskFamily", &CustomSourceTags::ECSTaskFamily, kEcsFamilyLabelKey},
      {"ecs_task_version", "ECSTaskVersion", &CustomSourceTags::ECSTaskVersion,
       kEcsVersionLabelKey},
      {"k8s_namespace", "K8sNamespace", &CustomSourceTags::K8sNamespace, "namespace_name"},
      {"k8s_controller_kind", "K8sControllerKind", &CustomSourceTags::K8sControllerKind,
       "controllerKind"},
      {"k8s_controller_logical_name", "K8sControllerLogicalName",
       &CustomSourceTags::K8sControllerLogicalName, "controllerLogicalName"},
      {"k8s_pod_name", "K8sPodName", &CustomSourceTags::K8sPodName, "pod_name"},
      {"k8s_container_name", "K8sContainerName", &CustomSourceTags::K8sContainerName,
       "container_name"},
      {"k8s_container_image", "K8sContainerImage", &CustomSourceTags::K8sContainerImage,
       "container_image"},
      {"docker_container_name", "DockerContainerName", &CustomSourceTags::DockerContainerName,
       "containerName"},
      {"docker_image", "DockerImageName", &CustomSourceTags::DockerImageName, "imageName"},
      {"file_glob_path", "FileGlobPath", &CustomSourceTags::FileGlobPath, "globPath"},
      {"target", "Target", &CustomSourceTags::Target, ""},
      {"integration_name", "IntegrationName", &CustomSourceTags::IntegrationName, ""},
      {"data_type", "DataType", &CustomSourceTags::DataType, ""},
  }};
  return f;
}

// Field positions per source type.
constexpr size_t kEcs[] = {0, 1, 2, 3};
constexpr size_t kK8s[] = {4, 5, 6, 7, 8, 9};
constexpr size_t kFile[] = {12};
constexpr size_t kDocker[] = {10, 11};

std::span<const size_t> TypeFields(std::string_view type, bool k8s_event_too) {
  if (type == "ECS") return kEcs;
  if (type == "K8s" || (k8s_event_too && type == "K8sEvent")) return kK8s;
  if (type == "File") return kFile;
  if (type == "Docker") return kDocker;
  return {};
}

const std::string* FindIn(const StringMap* m, std::string_view key) {
  if (m == nullptr) return nullptr;
  auto it = m->find(std::string(key));
  return it == m->end() ? nullptr : &it->second;
}
}  // namespace

const std::array<std::string_view, 16>& SourceTagKeys() {
  static const std::array<std::string_view, 16> keys = [] {
    std::array<std::string_view, 16> k{};
    for (size_t i = 0; i < 16; ++i) k[i] = Fields()[i].json_key;
    return k;
  }();
  return keys;
}

const codec::Record<CustomSourceTags>& DescribeRecord(const CustomSourceTags*) {
  static const auto r = [] {
    auto rec = codec::Record<CustomSourceTags>("CustomSourceTags");
    for (const auto& f : Fields()) (void)std::move(rec).Field(f.json_key, f.name, f.member);
    return std::move(rec).Done();
  }();
  return r;
}

std::string CustomSourceTags::ToHierarchyString(std::string_view source_type,
                                                std::string_view source_name) const {
  if (source_type == "ECS") {
    return Sprintf("%s,%s,%s,%s", source_type, ECSCluster, ECSTaskFamily, ECSContainerName);
  }
  if (source_type == "K8s" || source_type == "K8sEvent") {
    return Sprintf("%s,%s,%s,%s,%s", source_type, K8sNamespace, K8sControllerKind,
                   K8sControllerLogicalName, K8sContainerName);
  }
  if (source_type == "File") {
    return Sprintf("%s,%s", source_type,
                   FileGlobPath.empty() ? source_name : std::string_view(FileGlobPath));
  }
  if (source_type == "Docker") return Sprintf("%s,%s", source_type, DockerImageName);
  if (source_type == "fq_internal") return Sprintf("%s,%s", source_type, Target);
  return Sprintf("%s,%s", source_type, source_name);
}

StringMap CustomSourceTags::ToMap(std::string_view source_type) const {
  StringMap m;
  for (size_t i : TypeFields(source_type, false)) {
    m[std::string(Fields()[i].legacy_key)] = this->*Fields()[i].member;
  }
  return m;
}

StringMap CustomSourceTags::ToMapWithHierarchyComponents(std::string_view source_type) const {
  static constexpr size_t kEcsH[] = {0, 1, 2};
  static constexpr size_t kK8sH[] = {4, 5, 6, 8};
  static constexpr size_t kDockerH[] = {11};
  std::span<const size_t> which;
  if (source_type == "ECS")
    which = kEcsH;
  else if (source_type == "K8s")
    which = kK8sH;
  else if (source_type == "File")
    which = kFile;
  else if (source_type == "Docker")
    which = kDockerH;
  StringMap m;
  for (size_t i : which) m[std::string(Fields()[i].legacy_key)] = this->*Fields()[i].member;
  return m;
}

StringMap CustomSourceTags::ToMapWithoutSrc() const {
  StringMap m;
  for (const auto& f : Fields()) {
    if (!f.legacy_key.empty() && !(this->*f.member).empty()) {
      m[std::string(f.legacy_key)] = this->*f.member;
    }
  }
  return m;
}

void CustomSourceTags::UnmarshalFromFastJSON(const Value& object) {
  // The fields in the map's own key order, so one walk over both finds every field's value.
  static const std::array<size_t, 16> order = [] {
    std::array<size_t, 16> o;
    for (size_t i = 0; i < o.size(); ++i) o[i] = i;
    std::sort(o.begin(), o.end(),
              [](size_t a, size_t b) { return Fields()[a].json_key < Fields()[b].json_key; });
    return o;
  }();
  const ValueMap* map = object.AsMap();
  auto it = map != nullptr ? map->begin() : ValueMap::const_iterator();
  const auto end = map != nullptr ? map->end() : ValueMap::const_iterator();
  for (size_t i : order) {
    const TagField& f = Fields()[i];
    while (it != end && std::string_view(it->first) < f.json_key) ++it;
    std::optional<std::string_view> text;
    if (it != end && std::string_view(it->first) == f.json_key) text = it->second.AsText();
    (this->*f.member) = text ? std::string(*text) : std::string();
  }
}

std::string GetOrConstructLogicalSource(const StringMap* attributes, std::string_view source_type,
                                        std::string_view source_name,
                                        const CustomSourceTags& tags) {
  if (const std::string* v = FindIn(attributes, "logicalSource")) return *v;
  return tags.ToHierarchyString(source_type, source_name);
}

CustomSourceTags MapToSourceTags(std::string_view source_type, const StringMap* attributes) {
  CustomSourceTags tags;
  if (attributes == nullptr) return tags;
  for (size_t i : TypeFields(source_type, true)) {
    if (const std::string* v = FindIn(attributes, Fields()[i].legacy_key)) {
      tags.*Fields()[i].member = *v;
    }
  }
  return tags;
}

StringMap AllButKnownSourceTags(std::string_view source_type, const StringMap* attributes) {
  StringMap out;
  if (attributes == nullptr) return out;
  out = *attributes;
  for (size_t i : TypeFields(source_type, true)) out.erase(std::string(Fields()[i].legacy_key));
  return out;
}

std::optional<CustomSourceTags> ElasticAttributeMapToSourceTags(std::string_view source_type,
                                                                const StringMap* attributes) {
  auto which = TypeFields(source_type, true);
  if (attributes == nullptr || which.empty()) return std::nullopt;
  CustomSourceTags tags;
  for (size_t i : which) {
    if (const std::string* v = FindIn(attributes, Fields()[i].json_key)) {
      tags.*Fields()[i].member = *v;
    }
  }
  return tags;
}

Value CustomSourceTags::ToTemplateValue() const {
  ValueMap m;
  m["ECSCluster"] = Value(ECSCluster);
  m["ECSContainerName"] = Value(ECSContainerName);
  m["ECSTaskFamily"] = Value(ECSTaskFamily);
  m["ECSTaskVersion"] = Value(ECSTaskVersion);
  m["K8sNamespace"] = Value(K8sNamespace);
  m["K8sControllerKind"] = Value(K8sControllerKind);
  m["K8sControllerLogicalName"] = Value(K8sControllerLogicalName);
  m["K8sPodName"] = Value(K8sPodName);
  m["K8sContainerName"] = Value(K8sContainerName);
  m["K8sContainerImage"] = Value(K8sContainerImage);
  m["DockerContainerName"] = Value(DockerContainerName);
  m["DockerImageName"] = Value(DockerImageName);
  m["FileGlobPath"] = Value(FileGlobPath);
  m["Target"] = Value(Target);
  m["IntegrationName"] = Value(IntegrationName);
  m["DataType"] = Value(DataType);
  return Value::Map(std::move(m));
}

}  // namespace fq::model
