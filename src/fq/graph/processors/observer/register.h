// Adds the "observer" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
Result<void> RegisterObserver(NodeRegistry& registry, nodespec::Manager& catalogue);
}  // namespace fq::graph::processors
