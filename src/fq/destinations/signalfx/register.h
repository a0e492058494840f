// The SignalFx destination's registrations: its workflow type "signalfx" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::signalfx {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::signalfx
