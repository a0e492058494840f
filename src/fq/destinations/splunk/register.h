// The event-collector destination's registrations: its workflow type "splunk", its graph
// output "splunk_output" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::splunk {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::splunk
