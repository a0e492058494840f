// The rows that build the workflow rule processors.
#pragma once

#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::workflow::rules {

// One ProcessorRegistry row per rule processor constructor. `rt` absent: each row reads
// ProcessRuntime() when it builds.
Result<void> Register(ptypes::ProcessorRegistry& processors, RuntimePtr rt = nullptr);

}  // namespace fq::workflow::rules
