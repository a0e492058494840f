// The rows of the workflow engine's processor tables, one area's rows per line.
#pragma once

#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow {

// The filter types and processor constructors the modules that write them provide.
Result<void> Register(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors);

}  // namespace fq::workflow
