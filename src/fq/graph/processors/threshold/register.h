// Adds the "threshold" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
Result<void> RegisterThreshold(NodeRegistry& registry, nodespec::Manager& catalogue);
}  // namespace fq::graph::processors
