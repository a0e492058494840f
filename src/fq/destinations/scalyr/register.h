// The plain-text upload destination's registrations: its workflow type "scalyr" and its
// component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::scalyr {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::scalyr
