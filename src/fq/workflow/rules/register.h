// The rows that build the workflow rule processors.
#pragma once

#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::workflow::rules {

// One ProcessorRegistry row per rule processor constructor. The rows build on `rt`, or on a static
// runtime of defaults when it is absent.
Result<void> Register(ptypes::ProcessorRegistry& processors, RuntimePtr rt = nullptr);

}  // namespace fq::workflow::rules
