// The long-lived component types of the destinations.
#pragma once

#include "fq/base/component.h"

namespace fq::destinations {

// The port destinations "fqport", "fluentd", "graylog" and "observeinc".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::destinations
