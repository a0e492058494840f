// The long-lived component types of the stats module.
#pragma once

#include "fq/base/component.h"

namespace fq::stats {

// "health_manager".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::stats
