// Every destination type of this build.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations {

Result<void> RegisterDestinations(DestinationRegistry& types);

// The workflow generation's destination types.
Result<void> RegisterFirstGeneration(output::DestinationRegistry& types);

}  // namespace fq::destinations
