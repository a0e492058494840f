/*
 * Builds the node type for the registered "openmetrics_output" destination, which takes metrics
 * and heartbeats only. The form is built on demand by OpenMetricsForm, while the check is the
 * shared one for outputs with an endpoint and custom tags.
 */
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/streaming/nodes.h"

namespace fq::graph::outputs::streaming {
namespace {

// The form has no buffer block, though StreamingDefaults still states the buffer and TLS defaults
// for this node type. The endpoint is marked required here and is also listed as required in
// ValidateEndpointAndTags; keep the two in step.
nodespec::Component OpenMetricsForm() {
  namespace f = nodespec::forms;
  return f::Output("OpenMetrics Output", "openmetrics_output", false,
                   "Sends metrics in the OpenMetrics text format.")
      .Field(
          f::Plain("endpoint", "text", f::kNoOrder | f::kRequired, "http://localhost:9090/metrics"))
      .Field(f::Row{.name = "use_legacy_formatting",
                    .type = "bool",
                    .marks = f::kNoOrder | f::kHidden,
                    .help = "Sends records in the earlier format."})
      .Field(f::kCustomTags)
      .Add(f::GetStreamFeatures("openmetrics"))
      .Done();
}

}  // namespace

Result<NodeType> OpenMetricsOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "openmetrics_output");
  if (!t) return t;
  return std::move(*t)
      .Listed({.subcategories = {"streaming"}, .in = {"metric", "heartbeat"}, .release = "beta"})
      .WithForm(OpenMetricsForm)
      .Defaulted(StreamingDefaults())
      .Checked(config::v3::NodeOnly<ValidateEndpointAndTags>);
}

}  // namespace fq::graph::outputs::streaming
