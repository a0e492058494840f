// The OTLP destination's registrations: its workflow type "otlp" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::otlp {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::otlp
