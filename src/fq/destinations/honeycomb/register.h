// The Honeycomb destination's registrations: its workflow type "honeycomb" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::honeycomb {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::honeycomb
