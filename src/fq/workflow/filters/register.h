// The rows that build the workflow filters from their definitions.
#pragma once

#include "fq/workflow/filters/runtime.h"
#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow::filters {

// One FilterTypeRegistry row per filter type the module builds and one ProcessorRegistry row
// per processor the builders make directly. The rows build on `rt`, or on a static runtime of
// defaults when it is absent.
Result<void> Register(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors,
                      std::shared_ptr<const FilterView> rt = nullptr);

}  // namespace fq::workflow::filters
