/*
 * Adds built-in workflows to a configuration when its settings ask for them. The two injections
 * run one after the other, each either returning the pointer it was given or a changed copy, so
 * the second sees what the first added. Label lists are comma-separated text, split for comparison
 * and joined again when extended.
 */
#include "fq/agent/workflow_run/inject.h"

#include <set>

namespace fq::agent {

namespace {

// Keeps empty parts and surrounding spaces: "a,,b" gives "a", "" and "b". The result has at least
// one part, and Join turns it back into the same text.
std::vector<std::string> SplitAtCommas(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos
                                                                          : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

}  // namespace

V2ConfigPtr InjectWorkflows(const V2ConfigPtr& config) {
  return InjectK8sTrafficWorkflow(InjectAgentStatsWorkflow(config));
}

V2ConfigPtr InjectAgentStatsWorkflow(const V2ConfigPtr& config) {
  if (!config || !config->FQSettings.AgentStatsEnabled) return config;
  std::vector<std::string> parts = SplitAtCommas(config->Sources.AgentStats.Labels);
  const std::set<std::string> labels(parts.begin(), parts.end());
  // One workflow reading any one of the source's labels is enough to leave the configuration as it
  // is, including the source's Enabled flag.
  for (const auto& [key, workflow] : config->Workflows) {
    for (const auto& label : workflow.InputLabels) {
      if (labels.contains(label)) return config;  // the user already reads the statistics
    }
  }
  auto copy = std::make_shared<config::v2::Config>(*config);
  copy->Sources.AgentStats.Enabled = true;
  // The injected workflow finds its input by this label alone, so the source must carry it: "a,b"
  // becomes "a,b,agent-stats", while a list that already has it is not extended.
  if (!labels.contains(std::string(kAgentStatsLabel))) parts.emplace_back(kAgentStatsLabel);
  copy->Sources.AgentStats.Labels = Join(parts);
  config::v2::WorkflowConfig w;
  w.Name = std::string(kAgentStatsWorkflow);
  w.Description = "Agent stats workflow that is created via agent settings";
  w.InputLabels = {std::string(kAgentStatsLabel)};
  copy->Workflows[std::string(kAgentStatsWorkflow)] = std::move(w);
  return copy;
}

V2ConfigPtr InjectK8sTrafficWorkflow(const V2ConfigPtr& config) {
  // The labels alone decide; without them the workflow would have no input to read.
  if (!config || config->Sources.K8sTraffic.Labels.empty()) return config;
  auto copy = std::make_shared<config::v2::Config>(*config);
  config::v2::WorkflowConfig w;
  w.Name = std::string(kK8sTrafficWorkflow);
  w.Description = "K8s traffic workflow";
  w.InputLabels = SplitAtCommas(config->Sources.K8sTraffic.Labels);
  // The workflow refers to the rule by name, so this entry and the rule's name below must stay the
  // same constant.
  w.Processors = {std::string(kK8sTrafficRule)};
  copy->Workflows[std::string(kK8sTrafficWorkflow)] = std::move(w);
  auto rule = std::make_shared<config::v2::RegexRule>();
  rule->RuleCommons.Name = std::string(kK8sTrafficRule);
  rule->RuleCommons.Description = "K8s traffic processing rule";
  rule->DimensionsAsAttributes = true;
  rule->DisableReportingInPrometheus = true;
  rule->NumericDimension = "latency";
  rule->EnabledStats = {"count", "p95"};
  auto group = std::make_shared<config::v2::DimGroup>();
  group->SelectedDimensions = {"protocol",         "role",           "URI",
                               "method",           "response_code",  "client_namespace",
                               "client_controller", "server_namespace", "server_controller"};
  rule->DimensionsGroup = {group};
  // The copy has its own list, so adding to it leaves the given configuration alone. The rules
  // already in the list are shared pointers to the same objects and must not be edited through the
  // copy.
  copy->ProcessingRules.RegexRules.push_back(std::move(rule));
  return copy;
}

}  // namespace fq::agent
