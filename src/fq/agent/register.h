// The agent module's long-lived components, for the shared contract test.
#pragma once

#include "fq/base/component.h"

namespace fq::agent {

Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::agent
