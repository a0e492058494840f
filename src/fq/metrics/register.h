// The metrics module's long-lived components, registered for the shared contract test: each
// type name with a sample built from its minimal valid definition.
#pragma once

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/base/registry.h"

namespace fq::metrics {

// "histogram" and "multi_histogram".
Result<void> RegisterComponents(Registry<ComponentSample>& samples);

}  // namespace fq::metrics
