// The Application Insights destination's registrations: its workflow type "azure" and its
// component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::appinsights {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::appinsights
