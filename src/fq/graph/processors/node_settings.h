// Checks a configured node against its type's configuration rules once, when its processor is
// built, so a processor never runs on settings the document's validation would refuse.
#pragma once

#include <string_view>

#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"

namespace fq::graph::processors {

using NodeRule = void (*)(const config::v3::Node&, config::v3::ValidationError&);

// "invalid settings of node: <name>, err: <report>" naming every refused key; nothing when the
// node passes.
Result<void> CheckNodeSettings(const config::v3::Node& node, NodeRule rule);
// The node itself once it passes, as a node type's parse returns it.
Result<config::v3::Node> CheckedNode(const config::v3::Node& node, NodeRule rule);

}  // namespace fq::graph::processors
