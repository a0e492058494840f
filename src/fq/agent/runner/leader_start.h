// The entry's start and stop of leader election among the agents of a cluster: on when
// FQ_LEADER_ELECTION_ENABLED is "1", never in aggregator mode (one of its processors leads).
//
//   auto engine = InitLeaderEngineIfEnabled(logger, vars, md.AgentMode);
//   holders::ProcessRuntime::Process().SetLeaderEngine(engine);   // may be null
//   ...
//   StopLeaderEngine(logger, engine);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/model/records.h"
#include "fq/platform/kubernetes/leader.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

inline constexpr Duration kEntryLeaseDuration = std::chrono::seconds(15);
inline constexpr Duration kEntryRenewTime = std::chrono::seconds(10);
inline constexpr Duration kEntryRetryPeriod = std::chrono::seconds(2);

// The namespace of the entry's lease: what the environment names (FQ_K8S_RESOURCE_NAMESPACE from
// `vars`, else K8S_RESOURCE_NAMESPACE from `getenv`, the names the engine honours in that order),
// else the pod's own namespace (model::GetResourceNamespace).
std::string LeaseNamespace(runtime::Logger& logger, const runtime::Vars& vars,
                           const std::function<std::optional<std::string>(const char*)>& getenv);

// Creates the engine (15 s lease, the agent's resource namespace, 10 s renew, 2 s retry, then
// `extra`) and starts it. No engine when disabled, in aggregator mode or when it cannot be
// made; an engine whose start timed out is kept, since it may still lead later. Failures are
// logged; the agent runs on either way.
std::shared_ptr<platform::kubernetes::K8sLeaderEngine> InitLeaderEngineIfEnabled(
    runtime::Logger& logger, const runtime::Vars& vars, const model::AgentMode& mode,
    std::vector<platform::kubernetes::LeaderOption> extra = {});

// Stops a running engine (at most 5 s); nothing without one.
void StopLeaderEngine(runtime::Logger& logger,
                      const std::shared_ptr<platform::kubernetes::K8sLeaderEngine>& engine);

}  // namespace fq::agent
