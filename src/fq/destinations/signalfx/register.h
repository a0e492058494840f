// The SignalFx destination's registrations: its workflow type "signalfx" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::signalfx {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::signalfx
