// The source map: where an item's data came from. An input builds it once per source and
// every item of that source holds the same map (shared copy-on-write under "_fq").
#pragma once

#include <string>
#include <string_view>

#include "fq/base/value.h"
#include "fq/model/source_tags.h"

namespace fq::item {

// Source types the source map tells apart.
namespace source_type {
inline constexpr std::string_view kECS = "ECS";
inline constexpr std::string_view kK8s = "K8s";
inline constexpr std::string_view kK8sEvent = "K8sEvent";
inline constexpr std::string_view kFile = "File";
inline constexpr std::string_view kDocker = "Docker";
inline constexpr std::string_view kCustom = "Custom";
inline constexpr std::string_view kFqInternal = "fq_internal";

// Kubernetes pods and Kubernetes events carry the Kubernetes tags.
inline bool IsK8s(std::string_view t) { return t == kK8s || t == kK8sEvent; }
}  // namespace source_type

// Container labels the ECS agent publishes for a task's cluster and task definition.
inline constexpr std::string_view kECSClusterLabel = "com.amazonaws.ecs.cluster";
inline constexpr std::string_view kECSTaskFamilyLabel = "com.amazonaws.ecs.task-definition-family";
inline constexpr std::string_view kECSTaskVersionLabel =
    "com.amazonaws.ecs.task-definition-version";

// A source's identity tags.
using CustomSourceTags = model::CustomSourceTags;

// What a source map is built from: the source definition's fields and its names.
struct SourceIdentity {
  std::string Type;
  std::string Tag;
  std::string Host;
  std::string Path;
  std::string GlobPath;
  std::string ContainerID;
  std::string ContainerImage;
  std::string ContainerName;
  std::string PodName;
  std::string PodNamespace;
  TextMap MetadataFields;
  std::string Name;       // the source's name
  std::string ShortName;  // its short name
  std::string GroupName;  // its group name
};

// The identity of a source definition (any record with the source definition's fields and its
// Name, ShortName and GroupName operations).
template <class Def>
SourceIdentity SourceIdentityOf(const Def& def) {
  SourceIdentity s;
  s.Type = def.Type;
  s.Tag = def.Tag;
  s.Host = def.Host;
  s.Path = def.Path;
  s.GlobPath = def.GlobPath;
  s.ContainerID = def.ContainerID;
  s.ContainerImage = def.ContainerImage;
  s.ContainerName = def.ContainerName;
  s.PodName = def.PodName;
  s.PodNamespace = def.PodNamespace;
  for (const auto& [k, v] : def.MetadataFields) s.MetadataFields.Set(k, v);
  s.Name = def.Name();
  s.ShortName = def.ShortName();
  s.GroupName = def.GroupName();
  return s;
}

// A new source map. `attributes` may hold "labels."/"annotations." entries and the source
// type's attributes (pod_id, controllerKind, containerName ...).
ValueMap CreateFqMap(const SourceIdentity& source, std::string_view ip, std::string_view config_id,
                     const TextMap* attributes);

CustomSourceTags GetCustomSourceAttributesFromFqMap(const ValueMap* fq_map,
                                                    std::string_view source_type);
TextMap GetAllButKnownSourceTagsFromFqMap(const ValueMap* fq_map, std::string_view source_type);
void SetFqMapAttributesFromCustomSourceTags(ValueMap& fq_map, std::string_view source_type,
                                            const CustomSourceTags& tags);
// The source-type specific attributes of a flat source map.
ValueMap GetSourceAttributesFromFqMap(const ValueMap* fq_map, std::string_view source_type);

// The source map of a source definition, built once per source.
template <class Def>
ValueMap CreateFqMapFromSourceDef(const Def& def, std::string_view ip, std::string_view config_id,
                                  const TextMap* attributes) {
  return CreateFqMap(SourceIdentityOf(def), ip, config_id, attributes);
}

// The otel schema's nested resource map made from a flat source map.
ValueMap FqMapToResourceMap(const ValueMap* fq_map);

}  // namespace fq::item
