// The Dynatrace destination's registrations: its workflow type "dynatrace" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::dynatrace {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::dynatrace
