// The Wavefront destination's registrations: its workflow type "wavefront" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::wavefront {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::wavefront
