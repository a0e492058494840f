// The long-lived component types of the net module.
#pragma once

#include "fq/base/component.h"

namespace fq::net {

// "http_server" and "http_client".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::net
