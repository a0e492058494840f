// Workflows switched on by settings rather than written by the user: the agent's own statistics
// (agent_settings.agent_stats_enabled) and the Kubernetes traffic input (inputs.k8s_traffic
// with labels). Each adds a workflow of fixed content to a copy of the configuration before
// anything is built from it; the given configuration is never changed.
//
//   auto effective = agent::InjectWorkflows(config);   // config itself when nothing applies
#pragma once

#include <memory>

#include "fq/config/v2/config.h"

namespace fq::agent {

inline constexpr std::string_view kAgentStatsWorkflow = "fq-agent-stats-workflow";
inline constexpr std::string_view kAgentStatsLabel = "agent-stats";
inline constexpr std::string_view kK8sTrafficWorkflow = "fq-k8s-traffic-workflow";
inline constexpr std::string_view kK8sTrafficRule = "fq-k8s-traffic";

using V2ConfigPtr = std::shared_ptr<const config::v2::Config>;

// The Kubernetes traffic injection applied to the agent statistics one.
V2ConfigPtr InjectWorkflows(const V2ConfigPtr& config);
V2ConfigPtr InjectAgentStatsWorkflow(const V2ConfigPtr& config);
V2ConfigPtr InjectK8sTrafficWorkflow(const V2ConfigPtr& config);

}  // namespace fq::agent
