// Which workflows of a document this agent runs: the workflow filter of the environment, the
// agent mode, the host's name, the cluster-agent switch and each workflow's expiry; and what the
// statistics beater is told of the workflows' statistics inputs.
//
//   auto filter = WorkflowFilterFromVars(vars);
//   for (auto& wf : GetActiveWorkflowsOrdered(cfg, filter, {.host = host}, logger)) ...
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/config/v2/config.h"
#include "fq/model/records.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}
namespace fq::model {
class StatBeater;
}

namespace fq::agent {

// Which workflows this agent runs: FQ_WORKFLOWS and FQ_WORKFLOW_PREFIXES split at ":".
model::WorkflowFilter WorkflowFilterFromVars(const runtime::Vars& vars);
// Both lists empty, the key among the exact matches, or the key starting with a prefix.
bool PassesWorkflowFilter(const model::WorkflowFilter& filter, std::string_view key);

struct WorkflowSelection {
  std::string agent_mode = "standalone";
  std::string host;            // compared ignoring case with enabled_hosts
  bool cluster_agent = false;  // FQ_CLUSTER_AGENT is "1"
  const Clock* clock = nullptr;
  // An archiver runs only the agent-statistics workflow, yet the statistics inputs of the others
  // still activate the statistics beater: the inputs by label, and the beater (none: nothing).
  const std::map<std::string, config::v2::Inputs>* inputs = nullptr;
  model::StatBeater* beater = nullptr;
};
// Tells the statistics beater which host and agent statistics the workflow's inputs read.
void UpdateStatBeater(const config::v2::WorkflowConfig& wf,
                      const std::vector<config::v2::Inputs>& inputs, model::StatBeater& beater);
// The workflows to build, each a copy named by its key, sorted by name.
std::vector<config::v2::WorkflowConfig> GetActiveWorkflowsOrdered(
    const config::v2::Config& cfg, const model::WorkflowFilter& filter,
    const WorkflowSelection& selection, runtime::Logger& logger);

}  // namespace fq::agent
