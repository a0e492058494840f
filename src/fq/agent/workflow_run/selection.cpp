/*
 * Decides which configured workflows this agent runs and turns on the statistics beats their
 * inputs ask for. The filter is read from two environment variables, then
 * GetActiveWorkflowsOrdered puts each workflow through agent mode, filter, host, expiry and
 * cluster-agent tests, in that order, and the first failed test drops it. In archiver mode the
 * dropped workflows still reach UpdateStatBeater, so selection has a side effect on the beater.
 * The configuration itself is never changed, because the tests work on copies.
 */
#include "fq/agent/workflow_run/selection.h"

#include <algorithm>

#include "fq/agent/workflow_run/inject.h"
#include "fq/base/ascii.h"
#include "fq/model/contracts.h"
#include "fq/runtime/logger.h"
#include "fq/stats/beater.h"

namespace fq::agent {
namespace v2 = config::v2;

namespace {
// Empty pieces are dropped, so "a::b:" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> SplitColons(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) colon = text.size();
    if (colon > start) out.emplace_back(text.substr(start, colon - start));
    // For the last piece colon equals text.size(), so start ends one past the size and the loop
    // stops.
    start = colon + 1;
  }
  return out;
}
}  // namespace

model::WorkflowFilter WorkflowFilterFromVars(const runtime::Vars& vars) {
  return {SplitColons(vars.Get("FQ_WORKFLOWS")), SplitColons(vars.Get("FQ_WORKFLOW_PREFIXES"))};
}

bool PassesWorkflowFilter(const model::WorkflowFilter& filter, std::string_view key) {
  if (filter.ExactMatches.empty() && filter.Prefixes.empty()) return true;
  for (const auto& e : filter.ExactMatches)
    if (e == key) return true;
  for (const auto& p : filter.Prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// Beats are activated under wf.Name, so the caller must have set the name first.
void UpdateStatBeater(const v2::WorkflowConfig& wf, const std::vector<v2::Inputs>& inputs,
                      model::StatBeater& beater) {
  for (const auto& in : inputs) {
    if (in.SystemStats.Enabled)
      beater.Activate(model::StatBeatType::kSystem, wf.Name, in.SystemStats.Interval);
    if (in.ContainerStats.Enabled)
      beater.Activate(model::StatBeatType::kContainers, wf.Name, in.ContainerStats.Interval);
    if (in.KubernetesStats.Enabled)
      beater.Activate(model::StatBeatType::kK8s, wf.Name, in.KubernetesStats.Interval);
    if (in.ProcessStats.Enabled) {
      // Only stats::Beater can take the include and exclude process groups; another beater gets a
      // plain activation without them.
      if (auto* own = dynamic_cast<stats::Beater*>(&beater)) {
        std::vector<model::ProcessGroup> groups;
        for (const auto& g : in.ProcessStats.ProcessGroups)
          groups.push_back({{g.Include.Users, g.Include.Cmds}, {g.Exclude.Users, g.Exclude.Cmds}});
        own->ActivateProcesses(wf.Name, groups, in.ProcessStats.Interval);
      } else {
        beater.Activate(model::StatBeatType::kProcesses, wf.Name, in.ProcessStats.Interval);
      }
    }
    if (in.AgentStats.Enabled)
      beater.Activate(model::StatBeatType::kAgent, wf.Name, in.AgentStats.Interval);
  }
}

std::vector<v2::WorkflowConfig> GetActiveWorkflowsOrdered(const v2::Config& cfg,
                                                          const model::WorkflowFilter& filter,
                                                          const WorkflowSelection& sel,
                                                          runtime::Logger& logger) {
  std::vector<v2::WorkflowConfig> out;
  // Without a clock in the selection, expiry is judged by the system clock.
  const Clock& clock = sel.clock ? *sel.clock : SystemClock();
  for (const auto& [key, workflow] : cfg.Workflows) {
    v2::WorkflowConfig wf = workflow;
    // This comes before the filter, host and expiry tests, so those don't limit which inputs
    // activate beats in archiver mode.
    if (sel.agent_mode == model::kAgentModeArchiver && wf.Name != kAgentStatsWorkflow) {
      if (sel.inputs != nullptr && sel.beater != nullptr) {
        if (wf.Name.empty()) wf.Name = key;
        UpdateStatBeater(wf, wf.GetSources(*sel.inputs), *sel.beater);
      }
      continue;
    }
    if (!PassesWorkflowFilter(filter, key)) {
      logger.Debug("Skipping workflow %s because it's not enabled in this agent", key);
      continue;
    }
    // An empty list admits every host. Otherwise one match is enough, so "Web-1" admits the host
    // "web-1".
    if (!wf.EnabledHosts.empty()) {
      bool match = false;
      for (const auto& h : wf.EnabledHosts)
        match = match || ascii::ToLower(h) == ascii::ToLower(sel.host);
      if (!match) {
        logger.Info(
            "Skipping workflow %q because workflow enabled_hosts: %v does not does not match the "
            "agent host: %q",
            key, wf.EnabledHosts, sel.host);
        continue;
      }
      logger.Debug("Workflow %q with enabled_hosts: %v added due to matching the agent host: %q",
                   key, wf.EnabledHosts, sel.host);
    }
    if (!wf.IsActive(clock)) {
      logger.Debug("Skipping workflow %q because it is expired on %s", key, wf.ExpiresIn);
      continue;
    }
    // The test works both ways: a cluster agent runs only workflows marked for it, and other
    // agents run only unmarked ones.
    if (wf.ClusterAgentOnly != sel.cluster_agent) {
      logger.Debug(
          "Skipping workflow %q because agent is marked as cluster agent=%v but workflow is "
          "marked as cluster agent=%v",
          key, sel.cluster_agent, wf.ClusterAgentOnly);
      continue;
    }
    // The key replaces a configured name, since the sort below and the later build steps go by
    // Name.
    wf.Name = key;
    out.push_back(std::move(wf));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace fq::agent
