// The long-lived component types of the model module.
#pragma once

#include "fq/base/component.h"

namespace fq::model {

// "event_bus".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::model
