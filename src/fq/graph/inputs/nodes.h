// The input node types of this area, each with its source definition and smallest valid node.
#pragma once

#include "fq/base/error.h"
#include "fq/graph/registry.h"

namespace fq::graph::inputs {

// The source definition constructor every input type shares: GetSourceDef over the run's
// settings and memory inputs.
SourceDefCtor InputSourceDef();

Result<void> RegisterFileInput(NodeRegistry& registry, nodespec::Manager& catalogue);
Result<void> RegisterMemoryInput(NodeRegistry& registry, nodespec::Manager& catalogue);

}  // namespace fq::graph::inputs
