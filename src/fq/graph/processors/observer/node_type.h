// The "observer" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
NodeType ObserverNodeType();
}  // namespace fq::graph::processors
