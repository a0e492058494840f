// The Dynatrace destination's registrations: its workflow type "dynatrace" and its component.
#pragma once

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::dynatrace {

Result<void> Register(output::DestinationRegistry& types);
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::destinations::dynatrace
