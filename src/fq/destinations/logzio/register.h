#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::logzio {

// The "logzio" destination type.
Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::logzio
