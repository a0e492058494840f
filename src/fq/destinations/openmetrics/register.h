// The OpenMetrics destination's registrations: its workflow type "openmetrics" and its
// component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::openmetrics {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::openmetrics
