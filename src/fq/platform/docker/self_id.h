// The ID of the container the agent runs in, read from the process's cgroup and mount tables.
#pragma once

#include <string>
#include <string_view>

namespace fq::platform::docker {

// The 64-hex-digit container ID found in "<root>/proc/self/cgroup" (cgroup v1 paths ending in
// the ID, "docker-<id>.scope" unit names) or else in "<root>/proc/self/mountinfo" (cgroup v2:
// the ".../containers/<id>/..." mounts of the engine's files); "" when none is found.
std::string GetSelfContainerID(std::string_view root = "");

}  // namespace fq::platform::docker
