// Workflows of a workflow document: the inputs they read (by label), their processors, filters,
// thresholds, destinations and run conditions; and the named run conditions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/codec/record_fwd.h"
#include "fq/config/v2/env.h"
#include "fq/config/v2/inputs.h"

namespace fq::model {
struct ThresholdDef;
}  // namespace fq::model

namespace fq::config::v2 {

struct WorkflowConfig {
  std::string Name;  // display name; the assembly replaces it by the workflow's key
  std::string Description;
  std::vector<std::string> InputLabels;
  std::vector<std::string> Processors;
  std::vector<std::string> Destinations;
  std::vector<std::string> Thresholds;
  std::vector<std::string> Filters;
  std::string ExpiresIn;  // "2024-03-01T12:00:00.000Z"
  std::vector<std::string> EnabledHosts;
  std::vector<std::string> Conditions;
  std::string Filter;
  bool ClusterAgentOnly = false;

  // Not expired at the clock's time. An unreadable expiry logs an error and counts as expired.
  bool IsActive(const Clock& clock = SystemClock(), const Environment& env = {}) const;
  // The groups of the workflow's labels that `groups` holds, in the order of the labels.
  std::vector<Inputs> GetSources(const std::map<std::string, Inputs>& groups) const;
  // The definitions of the workflow's thresholds that `defs` holds, in order.
  std::vector<model::ThresholdDef> GetThresholdDefs(
      const std::map<std::string, model::ThresholdDef>& defs) const;
};

// Condition types a referenced condition may have.
inline constexpr std::string_view kConditionOnDemand = "on_demand";
inline constexpr std::string_view kConditionSourceVersionChange = "source_version_change";

struct WorkflowCondition {
  std::string Type;
  std::string Name;

  const std::string& GetType() const { return Type; }
  const std::string& GetName() const { return Name; }
};

const codec::Record<WorkflowConfig>& DescribeRecord(const WorkflowConfig*);
const codec::Record<WorkflowCondition>& DescribeRecord(const WorkflowCondition*);

}  // namespace fq::config::v2
