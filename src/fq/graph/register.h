// The graph module's registrations: its long-lived components for the shared contract test, the
// node types of every sub-area, and the catalogue look-up that configuration validation uses.
#pragma once

#include <functional>
#include <memory>

#include "fq/base/component.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/registry.h"

namespace fq::graph {

Result<void> RegisterComponents(ComponentRegistry& registry);

// Every node type of the inputs, outputs and processors, in that order.
Result<void> RegisterNodeTypes(NodeRegistry& registry, nodespec::Manager& catalogue);

// Lets configuration validation look node types up in a fresh catalogue from `make`.
void InstallNodeSpecLookup(std::function<std::unique_ptr<nodespec::Manager>()> make);

}  // namespace fq::graph
