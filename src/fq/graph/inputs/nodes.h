// The input node types of this area. An input type's create makes the source definition the
// input node hands to the watch master; the tailer of the source's type reads it. Each type's
// record (entry, form, checks, source definition) lives with the type's own code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The record of an input type whose source definition `def` makes: its create makes the same
// definition over the run's view, and the record carries `def` itself.
NodeType InputNodeType(std::string type, adaptor::SourceDefOf def);

// The catalogue entry of a standard input, and of a diagnostics input (one per graph).
nodespec::Listing StandardInput(std::vector<std::string> out, std::string release,
                                std::string visibility = {});
nodespec::Listing DiagnosticsInput(std::vector<std::string> out, std::string visibility);

NodeType FileInputNodeType();
NodeType MemoryInputNodeType();
NodeType KubernetesInputNodeType();
NodeType K8sTrafficInputNodeType();
// The statistics and health inputs: "fq_agent_stats_input", "fq_system_stats_input",
// "fq_container_stats_input", "fq_pipeline_io_stats_input", "fq_component_health_input" and
// "fq_node_health_input".
NodeType AgentStatsInputNodeType();
NodeType SystemStatsInputNodeType();
NodeType ContainerStatsInputNodeType();
NodeType PipelineIOStatsInputNodeType();
NodeType ComponentHealthInputNodeType();
NodeType NodeHealthInputNodeType();
NodeType K8sMetricsInputNodeType();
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
