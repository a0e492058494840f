// The event-collector destination's registrations: its workflow type "splunk", its graph
// output "splunk_output" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::splunk {

Result<void> Register(output::DestinationRegistry& types);
// The graph's "splunk_output".
Result<void> RegisterGraph(DestinationRegistry& types);

}  // namespace fq::destinations::splunk
