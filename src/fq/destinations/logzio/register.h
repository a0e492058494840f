#pragma once

#include "fq/base/component.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::logzio {

// The "logzio" destination type.
Result<void> Register(output::DestinationRegistry& types);
// "logzio_pusher".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::destinations::logzio
