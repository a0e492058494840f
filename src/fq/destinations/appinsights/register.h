// The Application Insights destination's registrations: its workflow type "azure" and its
// component.
#pragma once

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::appinsights {

Result<void> Register(output::DestinationRegistry& types);
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::destinations::appinsights
