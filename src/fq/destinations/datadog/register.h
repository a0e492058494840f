// The Datadog destination's registrations: its workflow type "datadog" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::datadog {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::datadog
