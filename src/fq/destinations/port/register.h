// The port destination's registration.
#pragma once

#include "fq/base/component.h"

namespace fq::destinations::port {

// "fqport", "fluentd", "graylog" and "observeinc".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::destinations::port
