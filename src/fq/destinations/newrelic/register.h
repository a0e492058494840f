// The New Relic destination's registrations: its workflow type "newrelic" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::newrelic {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::newrelic
