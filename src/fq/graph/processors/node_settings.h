// Checks a configured node against its type's configuration rules once, when its processor is
// built, so a processor never runs on settings the document's validation would refuse.
#pragma once

#include <string_view>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"

namespace fq::graph::processors {

using NodeRule = void (*)(const config::v3::Node&, config::v3::ValidationError&);

// "invalid settings of node: <name>, err: <report>" naming every refused key; nothing when the
// node passes.
Result<void> CheckNodeSettings(const config::v3::Node& node, NodeRule rule);
// The node itself once it passes, as a node type's parse returns it.
Result<config::v3::Node> CheckedNode(const config::v3::Node& node, NodeRule rule);

// A constructor's failure worded for the node: `format` names the kind (its %s the node, its %v
// the cause), so a refused configuration says which node and which kind failed.
template <class T>
Result<T> NamedCreate(Result<T> made, std::string_view format, const std::string& node_name) {
  if (!made) return Errorf(format, node_name, made.error());
  return made;
}

}  // namespace fq::graph::processors
