#include "fq/graph/processors/threshold/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/threshold/threshold.h"

namespace fq::graph::processors {
namespace {

Result<config::v3::Node> ParseThreshold(const config::v3::Node& node) {
  return CheckedNode(node, &config::v3::rules::ValidateThresholdNode);
}

auto MakeThreshold(const frame::ProcessorView& view, const config::v3::Node& node) {
  const auto& t = node.Threshold;
  return NamedCreate(NewThreshold(view, node.Name, t.Filter, t.Condition, t.Consecutive),
                     "failed to create threshold processor for: %s, err: %v", node.Name);
}

}  // namespace

NodeType ThresholdNodeType() {
  return MakeNodeType("threshold", Kind::kProcessor, ParseThreshold, MakeThreshold);
}

}  // namespace fq::graph::processors
