// The humio destination's registrations: its workflow type "humio" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::humio {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::humio
