// The cribl destination's registrations: its workflow type "cribl" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::cribl {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::cribl
