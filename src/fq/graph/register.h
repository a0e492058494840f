// Every node type of the graph: the inputs, the outputs (one for every registered destination
// type) and the processors, in that order.
//
//   graph::NodeRegistry nodes(catalogue);
//   if (auto r = graph::RegisterNodes(nodes); !r) return r;
#pragma once

#include <functional>
#include <memory>

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/registry.h"

namespace fq::graph {

Result<void> RegisterNodes(NodeRegistry& nodes);

Result<void> RegisterComponents(ComponentRegistry& registry);

// Lets configuration validation look node types up in a fresh catalogue from `make`.
void InstallNodeSpecLookup(std::function<std::unique_ptr<nodespec::Manager>()> make);

}  // namespace fq::graph
