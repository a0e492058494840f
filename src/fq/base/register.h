// The long-lived component types of the base module.
#pragma once

#include "fq/base/component.h"

namespace fq::base {

// "expiring_cache".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::base
