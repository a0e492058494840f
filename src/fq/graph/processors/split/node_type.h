// The "split_with_delimiter" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
NodeType SplitWithDelimiterNodeType();
}  // namespace fq::graph::processors
