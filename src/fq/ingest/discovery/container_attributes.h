// The items of container discovery and what a source of one gets: the Docker container (read
// through the engine) and the ECS container (read from its JSON log file), with the fields
// they fill into a source definition and the attributes they give it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fq/ingest/discovery/strategy.h"
#include "fq/model/source_def.h"

namespace fq::ingest::discovery {

// A container as the engine lists it; its ID is the engine's.
struct DockerContainer final : WatchItem {
  std::string id;
  std::vector<std::string> names;  // in the engine's order
  std::string image;
  std::map<std::string, std::string> labels;
  std::string ID() const override { return id; }
};

// A container of an ECS task.
struct EcsContainer final : WatchItem {
  std::string name;  // the engine's names, sorted, joined by "-"
  std::string image;
  std::string id;
  std::map<std::string, std::string> labels;
  std::string ID() const override { return id; }
};

// ContainerID and ContainerImage.
void PopulateDockerContainer(model::SourceDef& def, const DockerContainer& c);
// "containerName" (the names joined by "-"), "imageName", "logicalSource" "Docker,<image>".
ItemAttributes DockerContainerAttributes(const DockerContainer& c, const AttributeMap& predefined);

// The container's ID, image and name, and its JSON log file as the path.
void PopulateEcsContainer(model::SourceDef& def, const EcsContainer& c);
// "/var/lib/docker/containers/<id>/<id>-json.log"
std::string EcsContainerLogPath(std::string_view id);
// Every label as "labels.<key>" and "logicalSource" "ECS,<cluster>,<family>,<container>" from
// the ECS container agent's labels.
ItemAttributes EcsContainerAttributes(const EcsContainer& c, const AttributeMap& predefined);

}  // namespace fq::ingest::discovery
