// The Kafka destination's registrations: its workflow type "kafka" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::kafka {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::kafka
