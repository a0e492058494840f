// The "source_manipulate" node type.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::processors {
NodeType SourceManipulateNodeType();
}  // namespace fq::graph::processors
