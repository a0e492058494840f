// The log-stream destination's registrations: its workflow type "cloudwatch" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::cloudwatch {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::cloudwatch
