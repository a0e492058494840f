/*
 * Translates older attribute names into dotted ones through a single hash table, built on first
 * use and unchanged afterwards. Several older spellings can share one dotted name, so the table
 * cannot simply be reversed. A few names, such as "target", map to themselves, which makes them
 * known names rather than misses.
 */
#include "fq/runtime/attribute_names.h"

namespace fq::runtime {

const std::unordered_map<std::string, std::string>& AttributeNameConversion() {
  static const std::unordered_map<std::string, std::string> table = {
      {"sourcetype", "source.type"},
      {"sourceType", "source.type"},
      {"source_type", "source.type"},
      {"source", "source.name"},
      {"buildVersion", "build.version"},
      {"namespace_name", "k8s.namespace.name"},
      {"imageName", "container.image.name"},
      {"container_image", "k8s.container.image"},
      {"container_name", "k8s.container.name"},
      {"pod_name", "k8s.pod.name"},
      {"controllerLogicalName", "k8s.controller.logical.name"},
      {"k8s_controller_logical_name", "k8s.controller.logical.name"},
      {"controllerKind", "k8s.controller.kind"},
      {"k8s_controller_kind", "k8s.controller.kind"},
      {"globPath", "glob.path"},
      {"file_glob_path", "fq.filepath"},
      {"configid", "fq.conf.id"},
      {"target", "target"},
      {"reason", "reason"},
      {"data_type", "data.type"},
      {"integration_name", "integration.name"},
      {"name", "metric.name"},
      {"metric_name", "metric.name"},
  };
  return table;
}

// The returned view points into the static table, not into the argument, so it outlives the
// caller's string. "sourceType" gives "source.type", while "SourceType" gives nothing.
std::optional<std::string_view> ConvertAttributeName(std::string_view older_name) {
  const auto& table = AttributeNameConversion();
  auto it = table.find(std::string(older_name));
  if (it == table.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace fq::runtime
