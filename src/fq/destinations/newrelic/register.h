// The New Relic destination's registrations: its workflow type "newrelic" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::newrelic {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::newrelic
