// Adds the "split_with_delimiter" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
Result<void> RegisterSplitWithDelimiter(NodeRegistry& registry, nodespec::Manager& catalogue);
}  // namespace fq::graph::processors
