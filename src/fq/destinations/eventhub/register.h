// The event-hub destination's registrations: its workflow type "eventhubstream" and its
// component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::eventhub {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::eventhub
