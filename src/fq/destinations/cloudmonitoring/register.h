// The Cloud Monitoring destination's registrations: its workflow type "cloudmonitoring" and
// its component.
#pragma once

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::cloudmonitoring {

Result<void> Register(output::DestinationRegistry& types);
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::destinations::cloudmonitoring
