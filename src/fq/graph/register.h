// Every node type of the graph: the inputs, the outputs (one for every registered destination
// type) and the processors, in that order.
//
//   graph::NodeRegistry nodes(catalogue);
//   if (auto r = graph::RegisterNodes(nodes); !r) return r;
#pragma once

#include <memory>

#include "fq/base/error.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/registry.h"

namespace fq::graph {

Result<void> RegisterNodes(NodeRegistry& nodes);

// What configuration validation looks node types up in: the catalogue `catalogue`, or the
// built-in one when it is null.
//
//   config::v3::ValidateConfigV3(cfg, report, {.catalogue = graph::NodeSpecLookupOf()});
std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<nodespec::Manager> catalogue = nullptr);

}  // namespace fq::graph
