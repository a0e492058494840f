// Adds the "source_manipulate" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
Result<void> RegisterSourceManipulator(NodeRegistry& registry, nodespec::Manager& catalogue);
}  // namespace fq::graph::processors
