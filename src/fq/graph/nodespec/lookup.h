// What configuration validation looks node types up in: the node catalogue.
#pragma once

#include <memory>

#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/manager.h"

namespace fq::graph {

// The look-up over `catalogue`, or over the built-in catalogue when it is null.
//
//   config::v3::ValidateConfigV3(cfg, report, {.catalogue = graph::NodeSpecLookupOf()});
std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<nodespec::Manager> catalogue = nullptr);

}  // namespace fq::graph
