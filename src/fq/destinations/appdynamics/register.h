// The AppDynamics destination's registrations: its workflow type "appdynamics" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::appdynamics {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::appdynamics
