// The long-lived component types of the output module.
#pragma once

#include "fq/base/component.h"

namespace fq::output {

// "streamer" and the port destinations "fqport", "fluentd", "graylog" and "observeinc".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::output
