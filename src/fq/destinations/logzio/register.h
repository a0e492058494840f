#pragma once

#include "fq/output/destination_registry.h"

namespace fq::destinations::logzio {

// The "logzio" destination type.
Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::logzio
