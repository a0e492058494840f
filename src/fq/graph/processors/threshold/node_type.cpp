/*
 * Describes the "threshold" node for the registry. ParseThreshold checks the settings,
 * MakeThreshold compiles them into a processor, and ThresholdForm supplies the input form.
 * ThresholdNodeType joins these with the catalogue listing, metrics in and signals out, and with
 * the default for `consecutive`.
 */
#include "fq/graph/processors/threshold/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/threshold/threshold.h"

namespace fq::graph::processors {
namespace {

Result<config::v3::Node> ParseThreshold(const config::v3::Node& node) {
  return CheckedNode(node, &config::v3::rules::ValidateThresholdNode);
}

auto MakeThreshold(const frame::ProcessorView& view, const config::v3::Node& node) {
  const auto& t = node.Threshold;
  // Bad filter or condition expressions surface here, as they are compiled during construction;
  // the message adds the node's name to the cause.
  return NamedCreate(NewThreshold(view, node.Name, t.Filter, t.Condition, t.Consecutive),
                     "failed to create threshold processor for: %s, err: %v", node.Name);
}

nodespec::Component ThresholdForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Threshold", "Raises a signal when metrics cross a condition.", false);
  return f::Rows(b, f::RowsOf<config::v3::Threshold>(
                        {{.name = "filter",
                          .type = "expression",
                          .marks = f::kRequired,
                          .help = "Metrics the threshold checks."},
                         {.name = "condition",
                          .type = "expression",
                          .marks = f::kRequired,
                          .help = "Condition that raises the signal."},
                         {.name = "consecutive",
                          .marks = f::kHidden,
                          .help = "Times in a row the condition must hold."}}))
      .Done();
}

}  // namespace

NodeType ThresholdNodeType() {
  // A `consecutive` of 1 means that a single matching item raises the signal. ParseThreshold and
  // Checked share one rule, so a change to it affects both.
  return MakeNodeType("threshold", Kind::kProcessor, ParseThreshold, MakeThreshold)
      .Listed({.subcategories = {"analytics", "optimizations"},
               .in = {"metric"},
               .out = {"signal"},
               .release = "beta"})
      .WithForm(ThresholdForm)
      .Defaulted({{.key = "consecutive", .value = "1"}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateThresholdNode>);
}

}  // namespace fq::graph::processors
