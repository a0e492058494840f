/*
 * Fills source definitions and attribute maps from container items. Both attribute functions work
 * in a fixed order: the custom keys first, then the hierarchy text computed from them, then the
 * logical-source map, and the predefined attributes last.
 */
#include "fq/ingest/discovery/container_attributes.h"

#include "fq/base/format.h"
#include "fq/ingest/discovery/attributes.h"

namespace fq::ingest::discovery {

void PopulateDockerContainer(model::SourceDef& def, const DockerContainer& c) {
  def.ContainerID = c.id;
  def.ContainerImage = c.image;
}

ItemAttributes DockerContainerAttributes(const DockerContainer& c,
                                         const AttributeMap& predefined) {
  ItemAttributes out;
  std::string names;
  for (size_t i = 0; i < c.names.size(); ++i) {
    if (i > 0) names += '-';
    names += c.names[i];
  }
  out.custom = {{"containerName", names}, {"imageName", c.image}};
  // The tags are mapped from the custom map, so the name and image must already be in it.
  out.custom["logicalSource"] = LogicalSource("Docker", out.custom);
  out.logical_source = LogicalSourceAttributes("Docker", out.custom);
  // Added earlier, predefined values would be among the attributes the tags are mapped from.
  AddPredefined(out, predefined);
  return out;
}

std::string EcsContainerLogPath(std::string_view id) {
  // The ID appears twice, as directory and as file prefix: "abc" gives
  // "/var/lib/docker/containers/abc/abc-json.log".
  return Sprintf("/var/lib/docker/containers/%s/%s-json.log", id, id);
}

void PopulateEcsContainer(model::SourceDef& def, const EcsContainer& c) {
  def.ContainerImage = c.image;
  def.ContainerName = c.name;
  def.ContainerID = c.id;
  def.Path = EcsContainerLogPath(c.id);
}

ItemAttributes EcsContainerAttributes(const EcsContainer& c, const AttributeMap& predefined) {
  ItemAttributes out;
  for (const auto& [k, v] : c.labels) out.custom[Sprintf("labels.%s", k)] = v;
  out.custom["logicalSource"] = LogicalSource("ECS", out.custom);
  out.logical_source = LogicalSourceAttributes("ECS", out.custom);
  AddPredefined(out, predefined);
  return out;
}

}  // namespace fq::ingest::discovery
