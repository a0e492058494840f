// The AppDynamics destination's registrations: its workflow type "appdynamics" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::appdynamics {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::appdynamics
