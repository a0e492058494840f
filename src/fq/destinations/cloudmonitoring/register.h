// The Cloud Monitoring destination's registrations: its workflow type "cloudmonitoring" and
// its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::cloudmonitoring {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::cloudmonitoring
