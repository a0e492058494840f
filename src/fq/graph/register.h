// Every node type of the graph, one registration record each ({type, kind, parse, create},
// graph/registry.h): the inputs, the outputs (one for every registered destination type) and
// the processors, buffers and incoming statistics, in that order. Each area's register.cpp lists
// its types, one line per type.
//
//   graph::NodeRegistry nodes;
//   if (auto r = graph::Register(nodes); !r) return r;
#pragma once

#include "fq/base/error.h"
#include "fq/graph/registry.h"

namespace fq::graph {

Result<void> Register(NodeRegistry& nodes);

// The records of this build's node types, registered once into a registry of their own: what
// the built-in catalogue, the forms, the kind sets and validation without a run read.
const NodeRegistry& BuiltInNodeTypes();

}  // namespace fq::graph
