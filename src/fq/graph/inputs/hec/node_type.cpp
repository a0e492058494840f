// The HTTP event collector input.
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

Result<model::SourceDef> HecSourceDef(const adaptor::SourceDefRuntime& runtime,
                                      const adaptor::MemoryInputSources&,
                                      const config::v3::Node& node) {
  // The listen address and read timeout come from the input's port part, while the port number and
  // TLS settings belong to the node itself.
  const auto& port = node.Input.InputPort;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "SplunkHEC";
  def.TLS = adaptor::ConvertTLS(node.TLS);
  def.Port = node.Port;
  def.Listen = port.Listen;
  // Taken from node.TLS like the TLS settings above, so that the two agree: NewTailer refuses
  // "https" when the definition has no TLS settings.
  def.Protocol = node.TLS ? "https" : "http";
  def.ReadTimeout = port.ReadTimeout;
  // The node-level "token" key: the shared secret a sender must present.
  def.SharedKey = node.Output.Token;
  return def;
}

// Keeps the rows of the "splunk_hec_input" entry in InputForms(). Listen is first, so the port is
// at 2 and the TLS block at 4.
nodespec::Component HecInputForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Splunk HEC Input",
                        "Listens for events of the HTTP event collector protocol.", true)
      .WithDocLink("splunk_hec_input")
      .Field(f::kListen)
      .Add(f::PortField(2))
      .Field(f::kReadTimeout)
      .Add(f::GetTLSConfigTemplate(4))
      .Done();
}

}  // namespace

// Having no read timeout is the default, so it is stated in words instead of as a value.
NodeType SplunkHecInputNodeType() {
  return InputNodeType("splunk_hec_input", HecSourceDef)
      .Listed(StandardInput({"log"}, "", "hidden"))
      .WithForm(HecInputForm)
      .Defaulted(TlsDefaults())
      .Defaulted(
          {ListenDefault(), {.key = "read_timeout", .words = "none: a connection may stay idle"}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateListenerNode>);
}

}  // namespace fq::graph::inputs
