// What configuration validation looks node types up in: the node catalogue, and the checks of
// the node records.
#pragma once

#include <memory>

#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/manager.h"

namespace fq::graph {

class NodeRegistry;

// The look-up over `catalogue`, or over the built-in catalogue when it is null, with the checks
// of this build's node records.
//
//   config::v3::ValidateConfigV3(cfg, report, {.catalogue = graph::NodeSpecLookupOf()});
std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<nodespec::Manager> catalogue = nullptr);

// The look-up over the records of `nodes`: their catalogue entries and their checks.
std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<const NodeRegistry> nodes);

}  // namespace fq::graph
