// The Dynatrace destination's registrations: its workflow type "dynatrace" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::dynatrace {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::dynatrace
