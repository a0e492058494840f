// The bulk log destination's registrations: its workflow type "loggly" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::loggly {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::loggly
