// Adds the "route" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
Result<void> RegisterRouter(NodeRegistry& registry, nodespec::Manager& catalogue);
}  // namespace fq::graph::processors
