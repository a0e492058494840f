// The container statistics' engine over the engine's API client (platform/docker), so the
// statistics inputs read the same engine, through the same client, as the container inputs.
#pragma once

#include <memory>

#include "fq/stats/collectors.h"

namespace fq::platform::docker {
class Client;
}  // namespace fq::platform::docker

namespace fq::stats {

// Names lose the leading "/" the engine writes; samples are Linux ones (this agent runs on
// Linux engines only).
std::shared_ptr<ContainerEngine> EngineOverClient(std::shared_ptr<platform::docker::Client> client);
// The process-wide engine client (DOCKER_HOST, or the local socket) as an engine.
Result<std::shared_ptr<ContainerEngine>> SharedEngine();

}  // namespace fq::stats
