// The AppDynamics destination's registrations: its workflow type "appdynamics" and its component.
#pragma once

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::appdynamics {

Result<void> Register(output::DestinationRegistry& types);
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::destinations::appdynamics
