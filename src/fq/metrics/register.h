// The long-lived component types of the metrics module.
#pragma once

#include "fq/base/component.h"

namespace fq::metrics {

// "stats_server".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::metrics
