// The "route" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
NodeType RouteNodeType();
}  // namespace fq::graph::processors
