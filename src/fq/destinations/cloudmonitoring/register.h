// The Cloud Monitoring destination's registrations: its workflow type "cloudmonitoring" and
// its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::cloudmonitoring {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::cloudmonitoring
