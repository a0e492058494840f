// The long-lived component types of the output module.
#pragma once

#include "fq/base/component.h"

namespace fq::output {

// "streamer".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::output
