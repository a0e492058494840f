// The Datadog destination's registrations: its workflow type "datadog" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::datadog {

Result<void> Register(output::DestinationRegistry& types);
// The graph output "datadog_output".
Result<void> RegisterGraph(DestinationRegistry& types);

}  // namespace fq::destinations::datadog
