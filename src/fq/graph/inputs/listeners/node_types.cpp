// The network listeners: lines over TCP, UDP and HTTP, and records of the forward protocol.
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

namespace f = nodespec::forms;

Result<model::SourceDef> PortSourceDef(const adaptor::SourceDefRuntime& runtime,
                                       const adaptor::MemoryInputSources&,
                                       const config::v3::Node& node) {
  return adaptor::GetFQPortInputSourceDef(runtime, node);
}

Result<model::SourceDef> FluentdSourceDef(const adaptor::SourceDefRuntime& runtime,
                                          const adaptor::MemoryInputSources&,
                                          const config::v3::Node& node) {
  const auto& in = node.Input;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "fluentd";
  def.TLS = adaptor::ConvertTLS(node.TLS);
  def.Port = node.Port;
  def.Protocol = "tcp";
  def.Schema = "FluentdForward";
  def.SharedKey = in.InputFluentD.SharedKey;
  def.ReadSize = in.InputPort.ReadSize;
  def.Listen = in.InputPort.Listen;
  def.ReadTimeout = in.InputPort.ReadTimeout;
  def.LinePattern = in.LinePattern;
  def.AutoDetectLinePattern = in.AutoDetectLinePattern;
  def.AddIngestionTime = in.LogInputCommons.AddIngestionTime;
  def.SkipIngestionTimeOnFailure = in.LogInputCommons.SkipIngestionTimeOnFailure;
  adaptor::ApplyOnboarding(runtime, def);
  return def;
}

nodespec::Component TcpInputForm() {
  return f::FormBuilder("TCP Input", "Listens for lines over TCP.", true)
      .WithDocLink("tcp_input")
      .Add(f::PortField(1))
      .Field(f::kListen)
      .Field(f::kReadTimeout)
      .Field(f::kReadSize)
      .Add(f::GetTLSConfigTemplate(5))
      .Done();
}

nodespec::Component UdpInputForm() {
  return f::FormBuilder("UDP Input", "Listens for lines over UDP.", true)
      .WithDocLink("udp_input")
      .Add(f::PortField(1))
      .Field(f::kListen)
      .Field(f::kReadTimeout)
      .Field(f::kReadSize)
      .Done();
}

nodespec::Component HttpInputForm() {
  return f::FormBuilder("HTTP Input", "Listens for lines posted over HTTP.", true)
      .WithDocLink("http_input")
      .Add(f::PortField(1))
      .Field(f::kListen)
      .Field(f::kReadTimeout)
      .Add(f::GetTLSConfigTemplate(4))
      .Done();
}

nodespec::Component FluentdInputForm() {
  return f::FormBuilder("Fluentd Input", "Listens for records of the forward protocol.", true)
      .WithDocLink("fluentd_input")
      .Add(f::PortField(1))
      .Field({.name = "shared_key",
              .type = "text",
              .placeholder = "shared key",
              .help = "Key the senders authenticate with."})
      .Field(f::kListen)
      .Field(f::kReadTimeout)
      .Field(f::kForwardReadSize)
      .Field(f::Marked(f::kIngestionTime, f::kAdvanced))
      .Field(f::Marked(f::kSkipIngestionTime, f::kAdvanced))
      .Add(f::GetTLSConfigTemplate(8))
      .Add(f::GetStreamFeatures("fluentd"))
      .Done();
}

// The listeners' defaults: every address, no idle limit (but the forward protocol's minute), a
// line at a time for the line listeners.
std::vector<KeyDefault> ListenerDefaults(std::string_view type) {
  std::vector<KeyDefault> out = TlsDefaults();
  out.push_back(ListenDefault());
  if (type == "fluentd_input") {
    out.push_back({.key = "read_timeout", .value = "1m"});
  } else {
    out.push_back({.key = "read_timeout", .words = "none: a connection may stay idle"});
  }
  if (type == "tcp_input" || type == "udp_input") out.push_back({.key = "read_size", .value = "1"});
  return out;
}

NodeType ListenerNodeType(std::string type, adaptor::SourceDefOf def,
                          nodespec::Component (*form)()) {
  std::vector<KeyDefault> defaults = ListenerDefaults(type);
  return InputNodeType(std::move(type), std::move(def))
      .Listed(StandardInput({"log"}, "beta"))
      .WithForm(form)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateListenerNode>)
      .Defaulted(std::move(defaults));
}

}  // namespace

NodeType TcpInputNodeType() { return ListenerNodeType("tcp_input", PortSourceDef, TcpInputForm); }

NodeType UdpInputNodeType() { return ListenerNodeType("udp_input", PortSourceDef, UdpInputForm); }

NodeType HttpInputNodeType() {
  return ListenerNodeType("http_input", PortSourceDef, HttpInputForm);
}

NodeType FluentdInputNodeType() {
  return ListenerNodeType("fluentd_input", FluentdSourceDef, FluentdInputForm);
}

}  // namespace fq::graph::inputs
