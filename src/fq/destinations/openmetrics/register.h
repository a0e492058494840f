// The OpenMetrics destination's registrations: its workflow type "openmetrics" and its
// component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::openmetrics {

Result<void> Register(output::DestinationRegistry& types);
// The graph output "openmetrics_output".
Result<void> RegisterGraph(DestinationRegistry& types);

}  // namespace fq::destinations::openmetrics
