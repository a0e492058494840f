/*
 * Runs a rule over one node with a fresh report and turns a report holding errors into a single
 * error naming the node; a node without errors comes back as a copy.
 */
#include "fq/graph/processors/node_settings.h"

#include "fq/base/format.h"

namespace fq::graph::processors {

Result<void> CheckNodeSettings(const config::v3::Node& node, NodeRule rule) {
  config::v3::ValidationError report;
  rule(node, report);
  if (!report.HasErrors()) return {};
  return Errorf("invalid settings of node: %s, err: %s", node.Name, report.Error());
}

Result<config::v3::Node> CheckedNode(const config::v3::Node& node, NodeRule rule) {
  if (auto ok = CheckNodeSettings(node, rule); !ok) return std::unexpected(ok.error());
  return node;
}

}  // namespace fq::graph::processors
