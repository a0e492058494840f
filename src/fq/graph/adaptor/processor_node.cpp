/*
 * Turns a configured node into a graph node in steps that each end in an error result on failure:
 * find the spec, find the type's record, let the record make a processor, then wrap it.
 * CreateProcessorNode drives the steps and ends in CreateBufferNode or CreateNode, which take over
 * the processor. The order of the checks decides which error text a node with several problems
 * gets.
 */
#include "fq/graph/adaptor/processor_node.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/graph/adaptor/node_kinds.h"
#include "fq/graph/node/node.h"

namespace fq::graph::adaptor {

Result<std::shared_ptr<Node>> CreateNode(const FlowServices& runtime,
                                         const std::string& name,
                                         std::shared_ptr<processors::Processor> processor,
                                         const nodespec::NodeSpec& spec) {
  if (!processor) return Errorf("failed to craft node: %s, err: %v", name, "no processor");
  auto n = node::NewNode(runtime.node, name, std::move(processor), runtime.diagnostics, spec);
  if (!n) return Errorf("failed to craft node: %s, err: %v", name, "the node was not made");
  return n;
}

Result<std::shared_ptr<Node>> CreateBufferNode(
    const FlowServices& runtime, const std::string& name,
    std::shared_ptr<processors::BufferProcessor> processor, const nodespec::NodeSpec& spec) {
  if (!processor) {
    return Errorf("failed to craft buffer node: %s, err: %v", name, "no buffer processor");
  }
  auto n = node::NewBufferNode(runtime.node, name, std::move(processor), runtime.diagnostics, spec);
  if (!n) return Errorf("failed to craft buffer node: %s, err: %v", name, "the node was not made");
  return std::shared_ptr<Node>(std::move(n));
}

Result<std::shared_ptr<Node>> CreateProcessorNode(const FlowServices& runtime,
                                                  const NodeRegistry& registry,
                                                  const config::v3::Node& node) {
  std::optional<nodespec::NodeSpec> spec;
  // Without node_specs the optional stays empty, so the node fails with the nodespec error
  // whatever its type.
  if (runtime.node_specs) spec = runtime.node_specs->MustGetNodeSpecOfType(node.Type);
  if (!spec) return Errorf("failed to find nodespec for node type: %s", node.Type);
  if (EngineOnlyProcessorTypes().Has(node.Type)) {
    return Errorf("given node: %s is not supported", node.Name);
  }
  auto reg = registry.Find(node.Type);
  // Only kProcessor passes: a record of kind kBuffer is refused here although ProcessorNodeTypes
  // lists it.
  if (!reg || (*reg)->kind != Kind::kProcessor) {
    return Errorf("given node: %s is not supported", node.Name);
  }
  auto made = (*reg)->Make(runtime, node);
  if (!made) return std::unexpected(made.error());
  // Make can yield other alternatives than a processor; get_if turns those into a null pointer
  // instead of an exception.
  auto* processor = std::get_if<std::shared_ptr<processors::Processor>>(&*made);
  if (processor == nullptr) return Errorf("given node: %s is not supported", node.Name);
  if (BufferProcessorTypes().Has(node.Type)) {
    // The cast gives null when the made object does not implement BufferProcessor, even though its
    // record says the type aggregates.
    auto buffer = std::dynamic_pointer_cast<processors::BufferProcessor>(*processor);
    if (!buffer) {
      return Errorf("failed to craft buffer node: %s, err: %v", node.Name,
                    "the processor keeps no results for a flusher");
    }
    return CreateBufferNode(runtime, node.Name, std::move(buffer), *spec);
  }
  return CreateNode(runtime, node.Name, std::move(*processor), *spec);
}

}  // namespace fq::graph::adaptor
