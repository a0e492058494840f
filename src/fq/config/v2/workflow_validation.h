// The checks of the "workflows" section against the names the other sections define, and of
// the process groups of the process-statistics input.
#pragma once

#include <vector>

#include "fq/base/multierr.h"
#include "fq/config/v2/filters.h"
#include "fq/config/v2/inputs.h"
#include "fq/config/v2/rules.h"

namespace fq::config::v2 {

class Config;

// What the workflows may refer to.
struct WorkflowReferences {
  const NameSet& processors;
  const NameSet& triggers;
  const NameSet& streams;
  const NameSet& archives;
  const NameSet& labels;
  const NameSet& thresholds;
  const FilterMap& filters;
  const NameSet& health_labels;     // of the agent-components-health input
  const NameSet& heartbeat_labels;  // of the agent-heartbeat input
};

void ValidateWorkflows(const Config& config, const WorkflowReferences& refs,
                       const ValidationSwitches& switches, multierr::Error& errs);
void ValidateProcessGroups(const std::vector<ProcessGroup>& groups, multierr::Error& errs);

}  // namespace fq::config::v2
