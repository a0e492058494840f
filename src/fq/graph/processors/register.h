// The processor, buffer and statistics node types of the graph, added to the node registry.
#pragma once

#include "fq/base/error.h"
#include "fq/graph/registry.h"

namespace fq::graph::processors {

Result<void> Register(NodeRegistry& nodes);

}  // namespace fq::graph::processors
