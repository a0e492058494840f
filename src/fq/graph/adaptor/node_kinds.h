// The sets that decide what a configured node type becomes: an input, a processor, an output
// to a destination or to the backend, or a notifier, read from this build's node records.
// Membership compares whole texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fq/base/set.h"
#include "fq/graph/registry.h"

namespace fq::graph::adaptor {

using NodeTypeSet = Set<std::string>;

const NodeTypeSet& InputNodeTypes();
const NodeTypeSet& ProcessorNodeTypes();
// Destinations, notifiers and backend outputs.
const NodeTypeSet& OutputNodeTypes();
const NodeTypeSet& BackendOutputNodeTypes();
const NodeTypeSet& NotifierOutputNodeTypes();
// Source definition types ("File", "K8s", "Docker", "ECS") whose sources a watcher discovers.
const NodeTypeSet& WatchedSourceTypes();
// The processor types the engine inserts itself and never builds from a configured node.
const NodeTypeSet& EngineOnlyProcessorTypes();
// The aggregating processor types, whose results leave later through a buffer node.
const NodeTypeSet& BufferProcessorTypes();

// The kind a node type becomes; nullopt for a type in no set. `backend_outputs_by_engine`:
// the engine binds backend output types to the shared backend pusher itself.
std::optional<Kind> ClassifyNodeType(std::string_view type, bool backend_outputs_by_engine);

}  // namespace fq::graph::adaptor
