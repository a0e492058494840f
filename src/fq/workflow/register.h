// The rows of the workflow engine's processor tables, one area's rows per line.
#pragma once

#include "fq/workflow/filters/runtime.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::workflow {

// The run's views the rows build on; an absent one is that area's static view of defaults.
struct RowRuntimes {
  std::shared_ptr<const filters::FilterView> filters;
  rules::RuntimePtr rules;
  forwarders::RuntimePtr forwarders;
};

// The filter types and processor constructors the modules that write them provide, building on
// `rt`.
Result<void> Register(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors,
                      const RowRuntimes& rt = {});

}  // namespace fq::workflow
