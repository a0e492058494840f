// The log-stream destination's registrations: its workflow type "loki" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::loki {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::loki
