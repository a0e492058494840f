// The contract-test samples of the beater and the collectors: each collector as a component
// whose Start runs one collection of this host's /proc into a registry of its own and whose Stop
// stops it; the Docker and Kubernetes collectors have no engine or cluster client, as on a host
// without either.
#pragma once

#include <memory>

#include "fq/base/component.h"

namespace fq::stats {

Result<std::unique_ptr<Component>> BeaterSample();
Result<std::unique_ptr<Component>> AgentStatsSample();
Result<std::unique_ptr<Component>> SystemStatsSample();
Result<std::unique_ptr<Component>> DockerStatsSample();
Result<std::unique_ptr<Component>> KubernetesStatsSample();
Result<std::unique_ptr<Component>> ProcessStatsSample();

}  // namespace fq::stats
