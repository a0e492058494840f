// The input node types of the graph, added to the node registry.
#pragma once

#include "fq/base/error.h"
#include "fq/graph/registry.h"

namespace fq::graph::inputs {

Result<void> Register(NodeRegistry& nodes);

}  // namespace fq::graph::inputs
