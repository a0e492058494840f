// The metric and observability-platform destinations, listed once, so the module's register
// list names them with one line.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations {

Result<void> RegisterMetricDestinations(output::DestinationRegistry& types);
// Their graph outputs.
Result<void> RegisterMetricGraphOutputs(DestinationRegistry& types);

}  // namespace fq::destinations
