// The memory input's node type: a source fed by a producer the run lends, under the node's name.
#include "fq/graph/inputs/nodes.h"

namespace fq::graph::inputs {
namespace {

Result<model::SourceDef> MemorySourceDef(const adaptor::SourceDefRuntime& runtime,
                                         const adaptor::MemoryInputSources& memory_inputs,
                                         const config::v3::Node& node) {
  const adaptor::MemoryInputSource* found = nullptr;
  for (const auto& m : memory_inputs) {
    if (m.name == node.Name) {
      found = &m;
      break;
    }
  }
  if (!found) return Errorf("failed to find memory input source for MemoryInput %q", node.Name);
  model::SourceDef def;
  def.Tag = runtime.tag;
  def.Host = node.Output.Host.empty() ? "FQ_TEST" : node.Output.Host;
  def.Type = "MemoryInput";
  def.InputChannel = found->input;
  def.InputAcknowledged = found->acknowledged;
  def.Attributes = {{"replaced_node_type", node.Input.ReplacedNodeType}};
  return def;
}

}  // namespace

NodeType MemoryInputNodeType() {
  return InputNodeType("memory_input", MemorySourceDef)
      .Listed(
          {.out = {"log"}, .release = "experimental", .visibility = "hidden", .not_visible = true});
}

}  // namespace fq::graph::inputs
