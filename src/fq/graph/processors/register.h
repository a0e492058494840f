// The processor, buffer and statistics node types of the graph, added to the node registry.
#pragma once

#include <vector>

#include "fq/base/error.h"
#include "fq/graph/registry.h"

namespace fq::graph::processors {

// Each type's record carries its catalogue entry, form and checks; its line in register.cpp
// adds it.
Result<void> Register(NodeRegistry& nodes);

}  // namespace fq::graph::processors
