// The HTTP-source log and metric destination's registrations: its workflow type "sumologic",
// its graph output "sumologic_output" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::sumologic {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::sumologic
