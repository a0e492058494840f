// The input node types of this area. An input type's create makes the source definition the
// input node hands to the watch master; the tailer of the source's type reads it.
#pragma once

#include <memory>

#include "fq/base/error.h"
#include "fq/graph/adaptor/source_def.h"
#include "fq/graph/registry.h"

namespace fq::graph::inputs {

// What an input type's create takes of the run: the settings its source definition follows and
// the run's memory input producers (none when the run lends none).
struct SourceView {
  adaptor::SourceDefRuntime settings;
  std::shared_ptr<const adaptor::MemoryInputsView> memory_inputs;

  static SourceView From(const FlowServices& services);
};

// The create every input type shares: GetSourceDef over the view.
Result<model::SourceDef> InputSourceDef(const SourceView& view, const config::v3::Node& node);

NodeType FileInputNodeType();
NodeType MemoryInputNodeType();
NodeType KubernetesInputNodeType();
NodeType K8sTrafficInputNodeType();
// "fq_agent_stats_input", "fq_system_stats_input" and the other statistics inputs.
NodeType StatsInputNodeType(std::string_view type);
// The network listeners: "tcp_input", "udp_input", "http_input", "fluentd_input" and
// "splunk_hec_input".
NodeType TcpInputNodeType();
NodeType UdpInputNodeType();
NodeType HttpInputNodeType();
NodeType FluentdInputNodeType();
NodeType SplunkHecInputNodeType();
// A configuration the backend sent over a connection whose certificate is not verified may
// not run commands: its "exec_input" nodes are refused, naming the setting.
Result<void> RefuseUnverifiedCommands(const config::v3::Config& config, bool from_backend,
                                      bool tls_verification_off);

NodeType DockerInputNodeType();
NodeType DemoInputNodeType();
NodeType ExecInputNodeType();

}  // namespace fq::graph::inputs
