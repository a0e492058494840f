// The OTLP destination's registrations: its workflow type "otlp" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::otlp {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::otlp
