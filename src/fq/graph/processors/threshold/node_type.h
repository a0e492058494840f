// The "threshold" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
NodeType ThresholdNodeType();
}  // namespace fq::graph::processors
