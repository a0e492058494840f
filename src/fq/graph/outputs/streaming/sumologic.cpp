/*
 * Builds the node type for the registered "sumologic_output" destination, with an endpoint as its
 * one required form field and the shared endpoint and custom tag check.
 */
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/streaming/nodes.h"

namespace fq::graph::outputs::streaming {
namespace {

nodespec::Component SumologicForm() {
  namespace f = nodespec::forms;
  return f::Output("SumoLogic Output", "sumologic_output")
      .Field(f::Plain("endpoint", "text", f::kRequired))
      .Field(f::kLegacyFormatting)
      .Field(f::kCustomTags)
      .Add(f::GetStreamFeatures("sumologic"))
      .Done();
}

}  // namespace

Result<NodeType> SumologicOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "sumologic_output");
  if (!t) return t;
  // The list equals WideDataTypes plus "heartbeat". It is a separate copy, so a type added to the
  // shared list does not reach this output by itself.
  return std::move(*t)
      .Listed({.subcategories = {"streaming"},
               .in = {"cluster_pattern_and_sample", "fqac", "health", "heartbeat", "log", "metric",
                      "signal"},
               .release = "beta"})
      .WithForm(SumologicForm)
      .Defaulted(StreamingDefaults())
      .Checked(config::v3::NodeOnly<ValidateEndpointAndTags>);
}

}  // namespace fq::graph::outputs::streaming
