// The output node types of the graph, added to the node registry: one for every registered
// destination type, and the backend outputs.
#pragma once

#include "fq/base/error.h"
#include "fq/graph/registry.h"

namespace fq::graph::outputs {

Result<void> Register(NodeRegistry& nodes);

}  // namespace fq::graph::outputs
