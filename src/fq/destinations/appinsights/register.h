// The Application Insights destination's registrations: its workflow type "azure" and its
// component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::appinsights {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::appinsights
