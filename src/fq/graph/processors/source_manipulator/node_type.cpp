#include "fq/graph/processors/source_manipulator/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/source_manipulator/manipulator.h"

namespace fq::graph::processors {
namespace {

Result<config::v3::Node> ParseManipulator(const config::v3::Node& node) {
  return CheckedNode(node, &config::v3::rules::ValidateSourceManipulatorNode);
}

auto MakeManipulator(const frame::ProcessorView& view, const config::v3::Node& node) {
  const auto& s = node.SourceManipulate;
  return NamedCreate(NewManipulator(view, node.Name, s.TargetSourceType, s.SourceFieldOverrides),
                     "failed to create source manipulate processor for: %s, err: %v", node.Name);
}

}  // namespace

NodeType SourceManipulateNodeType() {
  return MakeNodeType("source_manipulate", Kind::kProcessor, ParseManipulator, MakeManipulator);
}

}  // namespace fq::graph::processors
