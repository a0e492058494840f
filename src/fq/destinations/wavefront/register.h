// The Wavefront destination's registrations: its workflow type "wavefront" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::wavefront {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::wavefront
