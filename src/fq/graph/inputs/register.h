// The input node types of the graph, added to the node registry.
#pragma once

#include <vector>

#include "fq/base/error.h"
#include "fq/graph/registry.h"

namespace fq::graph::inputs {

Result<void> Register(NodeRegistry& nodes);

// `types` with their catalogue entries, forms and checks.
std::vector<NodeType> Described(std::vector<NodeType> types);

}  // namespace fq::graph::inputs
