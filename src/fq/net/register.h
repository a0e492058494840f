// The long-lived component types of the net module.
#pragma once

#include "fq/base/component.h"

namespace fq::net {

// "http_server", "http_client" and "async_retry".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::net
