// The long-lived component types of the stores module.
#pragma once

#include "fq/base/component.h"

namespace fq::stores {

Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::stores
