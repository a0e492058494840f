/*
 * Builds the node type for the registered "datadog_output" destination. DatadogOutputNodeType
 * looks the destination up, then chains the catalogue entry, form, defaults and check onto the
 * result; the form and the check are handed over as functions. The outputs' Register adds the node
 * type to the registry and gives up at the first one that failed.
 */
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/streaming/nodes.h"

namespace fq::graph::outputs::streaming {
namespace {

nodespec::Component DatadogForm() {
  namespace f = nodespec::forms;
  return f::Output("Datadog Output", "datadog_output")
      .Field(f::Static("metric_host", "text", "https://metrics.example.com"))
      .Field(f::Static("log_host", "text", "https://logs.example.com"))
      .Field(f::Static("event_host", "text", "https://events.example.com"))
      .Field(f::Static("api_key", "password", "api key", f::kRequired))
      .Field(f::Plain("alert_as_log", "bool"))
      .Add(f::BufferBlock(7))
      .Add(f::GetStreamFeatures("datadog"))
      .Done();
}

// Only the API key is listed: the three hosts have defaults stated in DatadogOutputNodeType. A key
// added to kKeys belongs under f::kRequired in DatadogForm too, so that form and check agree.
void ValidateDatadog(const config::v3::Node& n, config::v3::ValidationError& r) {
  static constexpr config::v3::rules::RequiredKey kKeys[] = {
      {"api_key", &config::v3::Output::APIKey}};
  config::v3::rules::ValidateRequired(n, r, kKeys);
}

}  // namespace

Result<NodeType> DatadogOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "datadog_output");
  if (!t) return t;
  // The data types are spelled out because they differ from WideDataTypes: "heartbeat" is added
  // and "fqac" is left out.
  return std::move(*t)
      .Listed(
          {.subcategories = {"streaming"},
           .in = {"cluster_pattern_and_sample", "health", "heartbeat", "log", "metric", "signal"},
           .release = "beta"})
      .WithForm(DatadogForm)
      .Defaulted(StreamingDefaults())
      .Defaulted(
          {{.key = "log_host", .words = "the Datadog log intake, `http-intake.logs.datadoghq.com`"},
           {.key = "metric_host", .words = "the Datadog API, `api.datadoghq.com`"},
           {.key = "event_host", .words = "the Datadog API, `api.datadoghq.com`"}})
      .Checked(config::v3::NodeOnly<ValidateDatadog>);
}

}  // namespace fq::graph::outputs::streaming
