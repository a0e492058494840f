/*
 * Builds the node type for the registered "splunk_output" destination. SplunkForm adjusts one
 * field after the form is finished, and ValidateSplunk names the keys a node must set.
 */
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/streaming/nodes.h"

namespace fq::graph::outputs::streaming {
namespace {

nodespec::Component SplunkForm() {
  namespace f = nodespec::forms;
  auto b = f::Output("Splunk Output", "splunk_output");
  b.Field(f::Static("endpoint", "text", "https://collector.example.com:8088/services/collector",
                    f::kRequired))
      .Field(f::Static("token", "password", "32-character GUID token", f::kRequired))
      .Field(f::Plain("index", "text", f::kRequired))
      .Add(f::GetTLSConfigTemplate(5))
      .Add(f::BufferBlock(14))
      .Add(f::GetStreamFeatures("splunk"));
  // The index value is set on the finished form by searching its fields by name. If the "index"
  // field is renamed above, the loop matches nothing and the form silently loses "main".
  auto form = b.Done();
  for (auto& field : form.Features) {
    if (field.Name == "index") field.PredefinedValues = Value("main");
  }
  return form;
}

// The three keys are the ones marked f::kRequired in SplunkForm. The "main" index is set on the
// form only, so the index is still listed here.
void ValidateSplunk(const config::v3::Node& n, config::v3::ValidationError& r) {
  using config::v3::Output;
  static constexpr config::v3::rules::RequiredKey kKeys[] = {
      {"endpoint", &Output::Endpoint}, {"token", &Output::Token}, {"index", &Output::Index}};
  config::v3::rules::ValidateRequired(n, r, kKeys);
}

}  // namespace

Result<NodeType> SplunkOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "splunk_output");
  if (!t) return t;
  // Compared with WideDataTypes, this list adds "heartbeat" and leaves out "signal".
  return std::move(*t)
      .Listed({.subcategories = {"streaming"},
               .in = {"cluster_pattern_and_sample", "fqac", "health", "heartbeat", "log", "metric"},
               .release = "beta"})
      .WithForm(SplunkForm)
      .Defaulted(StreamingDefaults())
      .Checked(config::v3::NodeOnly<ValidateSplunk>);
}

}  // namespace fq::graph::outputs::streaming
