// The rows that build the workflow rule processors, and their component samples.
#pragma once

#include "fq/base/component.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::workflow::rules {

// One ProcessorRegistry row per rule processor constructor. `rt` absent: each row reads
// ProcessRuntime() when it builds.
Result<void> RegisterRows(ptypes::ProcessorRegistry& processors, RuntimePtr rt = nullptr);

// "workflow_occurrence_stat_generator", ...: one sample per kind, run through the frame's
// component adapter.
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::workflow::rules
