// The log-stream destination's registrations: its workflow type "loki" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::loki {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::loki
