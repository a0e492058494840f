// The Kafka destination's registrations: its workflow type "kafka" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::kafka {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::kafka
