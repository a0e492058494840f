// Processor nodes from configured nodes: the type's registered constructor builds the
// processor, which becomes a plain node or, for the aggregating kinds, a buffer node whose
// results leave later through its flusher.
#pragma once

#include <memory>

#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/registry.h"
#include "fq/graph/types.h"

namespace fq::graph::adaptor {

// The node-spec check comes first ("failed to find nodespec for node type: %s"); a type
// without a processor constructor, and the types the engine inserts itself, give
// "given node: %s is not supported" with the node's name. A constructor's error is returned as
// it is: each type words its own.
Result<std::shared_ptr<Node>> CreateProcessorNode(const FlowServices& runtime,
                                                  const NodeRegistry& registry,
                                                  const config::v3::Node& node);

// "failed to craft node: %s, err: %v" when the node cannot be made.
Result<std::shared_ptr<Node>> CreateNode(const FlowServices& runtime,
                                         const std::string& name,
                                         std::shared_ptr<processors::Processor> processor,
                                         const nodespec::NodeSpec& spec);
// "failed to craft buffer node: %s, err: %v" when the node cannot be made.
Result<std::shared_ptr<Node>> CreateBufferNode(
    const FlowServices& runtime, const std::string& name,
    std::shared_ptr<processors::BufferProcessor> processor, const nodespec::NodeSpec& spec);

}  // namespace fq::graph::adaptor
