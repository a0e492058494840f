// The cribl destination's registrations: its workflow type "cribl" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::cribl {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::cribl
