// The humio destination's registrations: its workflow type "humio" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::humio {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::humio
