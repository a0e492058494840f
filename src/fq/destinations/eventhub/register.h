// The event-hub destination's registrations: its workflow type "eventhubstream" and its
// component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::eventhub {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::eventhub
