// The bulk log destination's registrations: its workflow type "loggly" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::loggly {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::loggly
