/*
 * Builds the flat, prefixed map that describes a source and derives other shapes from it: a tag
 * struct, two kinds of per-type subset, and a nested resource map. Creation writes the common
 * names, then the keys of the source's type, and then reads those keys back through the tag tables
 * to compute the logical source, so the order of these steps matters. The same tables drive
 * reading tags out of a map and writing them back, which keeps both directions in step. The
 * readers accept a null map and give empty text for what is missing, so callers can't tell an
 * absent key from an empty one.
 */
#include "fq/item/source_map.h"

#include <array>

#include "fq/base/format.h"
#include "fq/base/maps.h"

namespace fq::item {

namespace {

// A null map, a missing key and a value that isn't text all end as an empty string. The text is
// copied, so the result stays valid after the map changes or goes away.
std::string TextAt(const ValueMap* m, std::string_view k) {
  if (m == nullptr) return {};
  const Value* v = m->Find(k);
  if (v == nullptr) return {};
  return std::string(v->AsText().value_or(std::string_view()));
}

// Looks the key up exactly as given, prefix included: a label is found under "labels.x", not under
// "x".
std::string Attribute(const TextMap* attributes, std::string_view k) {
  if (attributes == nullptr) return {};
  const std::string* v = attributes->Find(k);
  return v == nullptr ? std::string() : *v;
}

// The fields that the source map and the custom tags share, by source type.
struct TagField {
  // One row ties a map key to a member of the tag struct through a pointer to member, so a single
  // loop can read or write any type's tags.
  std::string_view key;
  std::string CustomSourceTags::*field;
};
// The array size must match the rows: too many rows don't compile, but too few leave a row with an
// empty key and a null member pointer, which the loops would then use.
constexpr std::array<TagField, 4> kECSTags = {{
    {"ecs_cluster", &CustomSourceTags::ECSCluster},
    {"ecs_container_name", &CustomSourceTags::ECSContainerName},
    {"ecs_task_family", &CustomSourceTags::ECSTaskFamily},
    {"ecs_task_version", &CustomSourceTags::ECSTaskVersion},
}};
// The controller takes part in the tags by its logical name; "k8s_controller_name" is written at
// creation but has no row here, so the tag functions neither read nor write it.
constexpr std::array<TagField, 6> kK8sTags = {{
    {"k8s_namespace", &CustomSourceTags::K8sNamespace},
    {"k8s_controller_kind", &CustomSourceTags::K8sControllerKind},
    {"k8s_controller_logical_name", &CustomSourceTags::K8sControllerLogicalName},
    {"k8s_pod_name", &CustomSourceTags::K8sPodName},
    {"k8s_container_name", &CustomSourceTags::K8sContainerName},
    {"k8s_container_image", &CustomSourceTags::K8sContainerImage},
}};
constexpr std::array<TagField, 1> kFileTags = {{
    {"file_glob_path", &CustomSourceTags::FileGlobPath},
}};
constexpr std::array<TagField, 2> kDockerTags = {{
    {"docker_container_name", &CustomSourceTags::DockerContainerName},
    {"docker_image_name", &CustomSourceTags::DockerImageName},
}};
constexpr std::array<TagField, 3> kInternalTags = {{
    {"integration_name", &CustomSourceTags::IntegrationName},
    {"target", &CustomSourceTags::Target},
    {"data_type", &CustomSourceTags::DataType},
}};

// The span points into the constant tables above, so it never dangles. A type with no table, such
// as "Custom", gets an empty span, and the loops over it do nothing.
std::span<const TagField> TagFieldsOf(std::string_view t) {
  if (t == source_type::kECS) return kECSTags;
  if (source_type::IsK8s(t)) return kK8sTags;
  if (t == source_type::kFile) return kFileTags;
  if (t == source_type::kDocker) return kDockerTags;
  if (t == source_type::kFqInternal) return kInternalTags;
  return {};
}

}  // namespace

// Apart from "ip", which is left out when empty, the common keys and those set in the type's
// branch are present even when their text is empty. Label and annotation keys appear only when
// there are entries for them.
ValueMap CreateFqMap(const SourceIdentity& source, std::string_view ip, std::string_view config_id,
                     const TextMap* attributes) {
  const std::string_view t = source.Type;
  // Every source keeps its map for its life: its entries are made at their number, not grown
  // to the next power of two.
  size_t typed = 0;
  if (t == source_type::kECS) {
    typed = 8;  // with the labels
  } else if (source_type::IsK8s(t)) {
    // Ten keys set in the Kubernetes branch plus the two maps make 12, so with the common 9 there
    // is room for 21 entries. A key added to a branch below needs its count raised here too.
    typed = 12;  // with the labels and annotations
  } else if (t == source_type::kFile) {
    typed = 2;
  } else if (t == source_type::kDocker) {
    typed = 3;
  } else if (t == source_type::kCustom) {
    typed = 1;
  }
  ValueMap m;
  m.reserve(9 + typed);  // the seven names, the address and the logical source
  m.Set("tag", Value(source.Tag));
  m.Set("host", Value(source.Host));
  m.Set("config_id", Value(config_id));
  m.Set("src_type", Value(source.Type));
  m.Set("__src_name", Value(source.Name));
  m.Set("__short_src_name", Value(source.ShortName));
  m.Set("__group_name", Value(source.GroupName));
  if (!ip.empty()) m.Set("ip", Value(ip));

  // With no attributes, or without the asked one, this yields an empty text value, so the branches
  // below need no null checks.
  auto attr = [attributes](std::string_view k) { return Value(Attribute(attributes, k)); };
  if (t == source_type::kECS) {
    // Looks for "labels.com.amazonaws.ecs.cluster". The same label also ends up in "ecs_labels"
    // further down, there without its prefix.
    m.Set("ecs_cluster", attr(Sprintf("labels.%s", kECSClusterLabel)));
    m.Set("ecs_container_name", Value(source.ContainerName));
    m.Set("ecs_task_family", attr(Sprintf("labels.%s", kECSTaskFamilyLabel)));
    m.Set("ecs_task_version", attr(Sprintf("labels.%s", kECSTaskVersionLabel)));
    m.Set("ecs_file_path", Value(source.Path));
    m.Set("ecs_container_image", Value(source.ContainerImage));
    m.Set("ecs_container_id", Value(source.ContainerID));
  } else if (source_type::IsK8s(t)) {
    m.Set("k8s_namespace", Value(source.PodNamespace));
    m.Set("k8s_controller_kind", attr("controllerKind"));
    m.Set("k8s_controller_name", attr("controllerName"));
    m.Set("k8s_controller_logical_name", attr("controllerLogicalName"));
    m.Set("k8s_pod_name", Value(source.PodName));
    m.Set("k8s_container_name", Value(source.ContainerName));
    m.Set("k8s_container_image", Value(source.ContainerImage));
    m.Set("k8s_pod_id", attr("pod_id"));
    m.Set("k8s_docker_id", attr("docker_id"));
    m.Set("k8s_file_path", Value(source.Path));
  } else if (t == source_type::kFile) {
    m.Set("file_glob_path", Value(source.GlobPath));
    m.Set("file_path", Value(source.Path));
  } else if (t == source_type::kDocker) {
    m.Set("docker_container_name", attr("containerName"));
    m.Set("docker_image_name", Value(source.ContainerImage));
    m.Set("docker_container_id", Value(source.ContainerID));
  } else if (t == source_type::kCustom) {
    m.Set("custom_source_labels", Value(source.MetadataFields));
  }

  // Has to come after the type's branch, because the tags are read back from the entries just set;
  // run earlier, they would all be empty.
  const CustomSourceTags tags = GetCustomSourceAttributesFromFqMap(&m, t);
  m.Set("__logical_source", Value(tags.ToHierarchyString(t, source.ShortName)));

  if (attributes != nullptr) {
    TextMap labels, annotations;
    constexpr std::string_view kLabels = "labels.", kAnnotations = "annotations.";
    for (const auto& [k, v] : *attributes) {
      if (k.starts_with(kLabels)) {
        // Cuts the 7 characters of the prefix: "labels.app" is stored as "app". Attributes with
        // neither prefix are passed over here.
        labels.Set(std::string_view(k).substr(kLabels.size()), v);
      } else if (k.starts_with(kAnnotations)) {
        annotations.Set(std::string_view(k).substr(kAnnotations.size()), v);
      }
    }
    if (!labels.empty()) {
      // A type is never both ECS and Kubernetes, so at most one of these two moves happens and the
      // labels are not used after being moved from. For other types the collected labels are
      // dropped.
      if (t == source_type::kECS) m.Set("ecs_labels", Value(std::move(labels)));
      if (source_type::IsK8s(t)) m.Set("k8s_labels", Value(std::move(labels)));
    }
    // Annotations are kept for Kubernetes types alone; an ECS source keeps its labels but not its
    // annotations.
    if (!annotations.empty() && source_type::IsK8s(t))
      m.Set("k8s_annotations", Value(std::move(annotations)));
  }
  return m;
}

CustomSourceTags GetCustomSourceAttributesFromFqMap(const ValueMap* fq_map,
                                                    std::string_view source_type) {
  CustomSourceTags tags;
  // Fields outside the type's table keep their default, so for a type without a table the result
  // is a default tag struct.
  for (const TagField& f : TagFieldsOf(source_type)) tags.*f.field = TextAt(fq_map, f.key);
  return tags;
}

void SetFqMapAttributesFromCustomSourceTags(ValueMap& fq_map, std::string_view source_type,
                                            const CustomSourceTags& tags) {
  // Empty tags are written as well and replace what the map held. Only the table's keys change:
  // "__logical_source" keeps the value computed at creation.
  for (const TagField& f : TagFieldsOf(source_type)) fq_map.Set(f.key, Value(tags.*f.field));
}

TextMap GetAllButKnownSourceTagsFromFqMap(const ValueMap* fq_map, std::string_view t) {
  TextMap out;
  // Sets the key even when the source map lacks it, so the keys of the result depend on the type
  // alone.
  auto put = [&](std::string_view k) { out.Set(k, TextAt(fq_map, k)); };
  if (source_type::IsK8s(t)) {
    put("k8s_pod_id");
    put("k8s_docker_id");
    put("k8s_file_path");
  } else if (t == source_type::kFile) {
    put("file_path");
  } else if (t == source_type::kDocker) {
    put("docker_container_id");
  }
  return out;
}

// The type alone decides which keys come out, whatever the map holds. The common names, such as
// "host" or "tag", are left out, and a type with no branch gives an empty map.
ValueMap GetSourceAttributesFromFqMap(const ValueMap* fq_map, std::string_view t) {
  ValueMap out;
  auto text = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) out.Set(k, Value(TextAt(fq_map, k)));
  };
  // Label and annotation maps travel as the same (copy-on-write) value; absent ones as an
  // empty map.
  auto maps = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) {
      // An entry that exists but isn't a text map is treated like an absent one, so readers of the
      // label keys can rely on the kind of value.
      const Value* v = fq_map == nullptr ? nullptr : fq_map->Find(k);
      out.Set(k, v != nullptr && v->IsTextMap() ? *v : Value(TextMap()));
    }
  };
  if (t == source_type::kECS) {
    text({"ecs_cluster", "ecs_container_name", "ecs_task_family", "ecs_task_version",
          "ecs_file_path", "ecs_container_image", "ecs_container_id"});
    maps({"ecs_labels"});
  } else if (source_type::IsK8s(t)) {
    text({"k8s_namespace", "k8s_controller_kind", "k8s_controller_name",
          "k8s_controller_logical_name", "k8s_pod_name", "k8s_container_name",
          "k8s_container_image", "k8s_pod_id", "k8s_docker_id", "k8s_file_path"});
    maps({"k8s_labels", "k8s_annotations"});
  } else if (t == source_type::kFile) {
    text({"file_path", "file_glob_path"});
  } else if (t == source_type::kDocker) {
    text({"docker_container_name", "docker_image_name", "docker_container_id"});
  } else if (t == source_type::kFqInternal) {
    text({"integration_name", "target", "data_type"});
  }
  return out;
}

namespace {

// These stay at the top level under their own names. They are checked before the nesting rules, so
// "target" remains flat while "data_type" and "integration_name" are nested.
constexpr std::array<std::string_view, 8> kUnchangedKeys = {
    "ip", "org_id", "tag", "host", "config_id", "target", "custom_source_labels", "__parent"};

struct NestedKey {
  std::string_view key;
  // Sized for the longest path, that of "k8s_controller_logical_name". Shorter paths leave empty
  // elements at the end, which depth excludes: "k8s_pod_name" has depth 3, so path[3] must not be
  // read.
  std::array<std::string_view, 4> path;
  size_t depth;
};
// No path is the beginning of another, so no name has to hold both a value and a map; a new row
// should keep to that. For instance "file" holds "path" and "glob", and "glob" holds its own
// "path".
constexpr std::array<NestedKey, 28> kNestedKeys = {{
    {"docker_container_name", {"docker", "container", "name"}, 3},
    {"docker_container_id", {"docker", "container", "id"}, 3},
    {"docker_image_name", {"docker", "image", "name"}, 3},
    {"k8s_namespace", {"k8s", "namespace"}, 2},
    {"k8s_controller_kind", {"k8s", "controller", "kind"}, 3},
    {"k8s_controller_name", {"k8s", "controller", "name"}, 3},
    {"k8s_controller_logical_name", {"k8s", "controller", "logical", "name"}, 4},
    {"k8s_pod_id", {"k8s", "pod", "id"}, 3},
    {"k8s_pod_name", {"k8s", "pod", "name"}, 3},
    {"k8s_container_name", {"k8s", "container", "name"}, 3},
    {"k8s_container_image", {"k8s", "container", "image"}, 3},
    {"k8s_docker_id", {"k8s", "docker", "id"}, 3},
    {"k8s_file_path", {"k8s", "file", "path"}, 3},
    {"k8s_node_name", {"k8s", "node", "name"}, 3},
    {"k8s_labels", {"k8s", "labels"}, 2},
    {"k8s_annotations", {"k8s", "annotations"}, 2},
    {"ecs_cluster", {"ecs", "cluster"}, 2},
    {"ecs_container_name", {"ecs", "container", "name"}, 3},
    {"ecs_container_image", {"ecs", "container", "image"}, 3},
    {"ecs_container_id", {"ecs", "container", "id"}, 3},
    {"ecs_task_family", {"ecs", "task", "family"}, 3},
    {"ecs_task_version", {"ecs", "task", "version"}, 3},
    {"ecs_file_path", {"ecs", "file", "path"}, 3},
    {"ecs_labels", {"ecs", "labels"}, 2},
    {"file_path", {"file", "path"}, 2},
    {"file_glob_path", {"file", "glob", "path"}, 3},
    {"data_type", {"data", "type"}, 2},
    {"integration_name", {"integration", "name"}, 2},
}};

}  // namespace

// Each flat key takes the first rule that fits: unchanged, nested by table, a source name, or kept
// as it is. Keys unknown to the tables therefore survive. A null map gives an empty result.
ValueMap FqMapToResourceMap(const ValueMap* fq_map) {
  ValueMap r;
  if (fq_map == nullptr) return r;
  for (const auto& [k, v] : *fq_map) {
    if (std::find(kUnchangedKeys.begin(), kUnchangedKeys.end(), k) != kUnchangedKeys.end()) {
      r.Set(k, v);
      continue;
    }
    auto nested = std::find_if(kNestedKeys.begin(), kNestedKeys.end(),
                               [&](const NestedKey& n) { return n.key == k; });
    if (nested != kNestedKeys.end()) {
      // The span ends at depth, so the unused empty elements don't become levels of the nested
      // map. "k8s_pod_name" lands under k8s, pod, name, beside the "id" that comes from
      // "k8s_pod_id".
      mapext::AddNestedKeyToMap(r, std::span(nested->path.data(), nested->depth), v);
    } else if (k == "src_type") {
      mapext::AddNestedKeyToMap(r, {"source", "type"}, v);
    } else if (k == "__src_name") {
      mapext::AddNestedKeyToMap(r, {"source", "name"}, v);
    } else if (k == "__logical_source") {
      mapext::AddNestedKeyToMap(r, {"source", "logical"}, v);
    } else if (k == "__group_name") {
      // Only renamed, not nested: the group name stays at the top level while type, name and
      // logical source go under "source".
      r.Set("__src_group_name", v);
    } else {
      r.Set(k, v);  // "__short_src_name" and any key no rule claims
    }
  }
  return r;
}

}  // namespace fq::item
