// The rows of the workflow engine's processor tables and its own destination types.
#pragma once

#include "fq/output/destination_registry.h"
#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow {

// The filter types and processor constructors the modules that write them provide.
Result<void> RegisterRows(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors);

// The destination types only the workflow generation builds: the port family ("fqport",
// "fluentd", "graylog", "observeinc").
Result<void> RegisterDestinations(output::DestinationRegistry& types);

}  // namespace fq::workflow
