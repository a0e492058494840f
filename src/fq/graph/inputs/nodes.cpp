#include "fq/graph/inputs/nodes.h"

#include "fq/base/format.h"
#include "fq/config/v3/config.h"

namespace fq::graph::inputs {

SourceView SourceView::From(const FlowServices& services) {
  SourceView view;
  if (services.services.run.settings) {
    view.settings = adaptor::SourceDefRuntime::From(*services.services.run.settings);
  }
  view.memory_inputs = services.memory_inputs;
  return view;
}

Result<model::SourceDef> InputSourceDef(const SourceView& view, const config::v3::Node& node) {
  static const adaptor::MemoryInputSources kNone;
  return adaptor::GetSourceDef(view.settings,
                               view.memory_inputs ? view.memory_inputs->sources : kNone, node);
}

NodeType FileInputNodeType() {
  return MakeNodeType("file_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType MemoryInputNodeType() {
  return MakeNodeType("memory_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType KubernetesInputNodeType() {
  return MakeNodeType("kubernetes_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType K8sTrafficInputNodeType() {
  return MakeNodeType("k8s_traffic_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType StatsInputNodeType(std::string_view type) {
  return MakeNodeType(std::string(type), Kind::kInput, KeepNode, InputSourceDef);
}

NodeType TcpInputNodeType() {
  return MakeNodeType("tcp_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType UdpInputNodeType() {
  return MakeNodeType("udp_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType HttpInputNodeType() {
  return MakeNodeType("http_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType FluentdInputNodeType() {
  return MakeNodeType("fluentd_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType SplunkHecInputNodeType() {
  return MakeNodeType("splunk_hec_input", Kind::kInput, KeepNode, InputSourceDef);
}

Result<void> RefuseUnverifiedCommands(const config::v3::Config& config, bool from_backend,
                                      bool tls_verification_off) {
  if (!from_backend || !tls_verification_off) return {};
  std::string names;
  for (const auto& node : config.Nodes) {
    if (node.Type != "exec_input") continue;
    names += (names.empty() ? "" : ", ") + node.Name;
  }
  if (names.empty()) return {};
  return Errorf(
      "exec_input nodes (%s) of a configuration fetched from the backend are refused while "
      "FQ_DISABLE_API_TLS_VERIFICATION=1",
      names);
}

NodeType DockerInputNodeType() {
  return MakeNodeType("docker_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType DemoInputNodeType() {
  return MakeNodeType("demo_input", Kind::kInput, KeepNode, InputSourceDef);
}

NodeType ExecInputNodeType() {
  return MakeNodeType("exec_input", Kind::kInput, KeepNode, InputSourceDef);
}

}  // namespace fq::graph::inputs
