// The node types of the port destination: "tcp_output", "http_output" and "fluentd_output".
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/streaming/nodes.h"

namespace fq::graph::outputs::streaming {
namespace {

namespace f = nodespec::forms;

// Host and port carry no required mark; the node's check is ValidateTCPOrFluentdOutputNode. The
// pool size is hidden and shows "5", which TcpOutputNodeType repeats as the default, so change
// both together.
nodespec::Component TcpForm() {
  return f::Output("TCP Output", "tcp_output", false)
      .Field(f::Plain("host", "text", 0, "host"))
      .Field(f::Plain("port", "int", 0, "port"))
      .Field(f::Plain("pool_size", "int", f::kHidden, "5"))
      .Field(f::kEncoder)
      .Add(f::BufferBlock(6))
      .Done();
}

// The endpoint is unmarked in the form, yet ValidateEndpointAndTags lists it as required for this
// node type.
nodespec::Component HttpForm() {
  return f::Output("HTTP Output", "http_output", false)
      .Field(f::Plain("endpoint", "text", 0, "endpoint"))
      .Field(f::kEncoder)
      .Add(f::BufferBlock(4))
      .Done();
}

// Unlike the TCP form this one has no encoder field, and FluentdOutputNodeType accordingly states
// no encoder default. The hidden pool size of "5" is again repeated there.
nodespec::Component FluentdForm() {
  return f::Output("FluentD Output", "fluentd_output", false)
      .Field(f::Plain("host", "text", 0, "host"))
      .Field(f::Plain("port", "int", 0, "port"))
      .Field(f::Plain("pool_size", "int", f::kHidden, "5"))
      .Add(f::BufferBlock(5))
      .Done();
}

// Without an encoder, items go out as the JSON lines of the port protocol.
KeyDefault JsonLines() { return {.key = "encoder", .words = "`json`: one JSON object a line"}; }

}  // namespace

Result<NodeType> TcpOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "tcp_output");
  if (!t) return t;
  // Two sets of defaults are chained: the ones all streaming outputs share, then the pool size and
  // encoder that are particular to this output.
  return std::move(*t)
      .Listed({.subcategories = {"streaming"}, .in = WideDataTypes(), .visibility = "hidden"})
      .WithForm(TcpForm)
      .Defaulted(StreamingDefaults())
      .Defaulted({{.key = "pool_size", .value = "5"}, JsonLines()})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateTCPOrFluentdOutputNode>);
}

Result<NodeType> HttpOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "http_output");
  if (!t) return t;
  // There is no pool size among the defaults, as HttpForm has no such field; the check is the one
  // shared with the OpenMetrics and Sumo Logic outputs.
  return std::move(*t)
      .Listed({.subcategories = {"streaming"}, .in = WideDataTypes(), .visibility = "hidden"})
      .WithForm(HttpForm)
      .Defaulted(StreamingDefaults())
      .Defaulted({JsonLines()})
      .Checked(config::v3::NodeOnly<ValidateEndpointAndTags>);
}

Result<NodeType> FluentdOutputNodeType(const Destinations& destinations) {
  auto t = DestinationNode(destinations, "fluentd_output");
  if (!t) return t;
  // Shares its check with the TCP output, so a change to that rule affects both. It is the only
  // one of the three port outputs with a release stage.
  return std::move(*t)
      .Listed({.subcategories = {"streaming"},
               .in = WideDataTypes(),
               .release = "experimental",
               .visibility = "hidden"})
      .WithForm(FluentdForm)
      .Defaulted(StreamingDefaults())
      .Defaulted({{.key = "pool_size", .value = "5"}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateTCPOrFluentdOutputNode>);
}

}  // namespace fq::graph::outputs::streaming
