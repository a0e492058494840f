// The log-stream destination's registrations: its workflow type "cloudwatch" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::cloudwatch {

Result<void> Register(output::DestinationRegistry& types);

}  // namespace fq::destinations::cloudwatch
