// The "log_transform" and "output_transform" node types.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
NodeType LogTransformNodeType();
NodeType OutputTransformNodeType();
}  // namespace fq::graph::processors
