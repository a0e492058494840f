/*
 * Builds the node type for the registered "elastic_output" destination: its form, the shared
 * streaming defaults and a check taken from the config rules. It is the one streaming output that
 * sets incoming_mutates, so that flag must survive any tidying of these near-identical chains.
 */
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/streaming/nodes.h"

namespace fq::graph::outputs::streaming {
namespace {

// No field is marked f::kRequired here; what a node must set is left to ValidateElasticOutputNode,
// which ElasticOutputNodeType attaches.
nodespec::Component ElasticForm() {
  namespace f = nodespec::forms;
  return f::Output("Elastic Output", "elastic_output")
      .Field(f::Plain("index", "text", 0, "index name"))
      .Field(f::Static("cloud_id", "text", "cloud id"))
      .Field(f::Static("user", "text", "username"))
      .Field(f::Static("password", "password", "password"))
      .Field(f::Static("token", "password", "api key"))
      .Field(f::Static("address", "[]text", "backend address"))
      .Field(f::Static("region", "text", "aws region for elastic search (opensearch) service"))
      .Field(f::Static("role_arn", "text", "arn:aws:iam::<ACCOUNT_ID>:role/<ROLE_NAME>"))
      .Field(f::Static("external_id", "text", "external id"))
      .Add(f::BufferBlock(11))
      .Add(f::GetStreamFeatures("elastic"))
      .Done();
}

}  // namespace

Result<NodeType> ElasticOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "elastic_output");
  // When the destination type is not registered, the lookup error goes back to Register, which
  // stops there; *t may be read only past this line.
  if (!t) return t;
  return std::move(*t)
      .Listed({.subcategories = {"streaming"},
               .in = WideDataTypes(),
               .release = "beta",
               .incoming_mutates = true})
      .WithForm(ElasticForm)
      .Defaulted(StreamingDefaults())
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateElasticOutputNode>);
}

}  // namespace fq::graph::outputs::streaming
