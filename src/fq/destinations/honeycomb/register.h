// The Honeycomb destination's registrations: its workflow type "honeycomb" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::honeycomb {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::honeycomb
