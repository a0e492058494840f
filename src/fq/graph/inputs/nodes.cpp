#include "fq/graph/inputs/nodes.h"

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
