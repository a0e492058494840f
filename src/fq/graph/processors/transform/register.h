// Adds the "log_transform" and "output_transform" node types.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
Result<void> RegisterTransforms(NodeRegistry& registry, nodespec::Manager& catalogue);
}  // namespace fq::graph::processors
