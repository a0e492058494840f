// The long-lived component types of the backend module.
#pragma once

#include "fq/base/component.h"

namespace fq::backend {

Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::backend
