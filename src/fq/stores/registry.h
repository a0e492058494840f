// The stores' own metric registry: the query instruments of the metric and log stores. Nothing
// in the agent exposes it; tests and debugging read it with Gather.
#pragma once

#include <memory>

#include "fq/metrics/prom.h"

namespace fq::stores {

metrics::prom::Registry& StoreRegistry();

}  // namespace fq::stores
