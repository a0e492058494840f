// The Kubernetes input: reads the logs of the cluster's pods.
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

Result<model::SourceDef> KubernetesSourceDef(const adaptor::SourceDefRuntime& runtime,
                                             const adaptor::MemoryInputSources&,
                                             const config::v3::Node& node) {
  const auto& in = node.Input;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "K8s";
  def.Pods.Include = adaptor::ConvertK8sSourceSelectionFilterToV2(in.Include);
  def.Pods.Exclude = adaptor::ConvertK8sSourceSelectionFilterToV2(in.Exclude);
  def.LinePattern = in.LinePattern;
  def.DockerMode = true;
  def.AutoDetectLinePattern = in.AutoDetectLinePattern;
  def.EnableStackTrace = in.EnableStackTrace;
  def.EnablePersistingCursor = in.EnablePersistingCursor;
  def.PreserveOriginalTimestamp = in.KubernetesPod.PreserveOriginalTimestamp;
  def.Attributes = runtime.custom_attributes;
  adaptor::ApplyOnboarding(runtime, def);
  return def;
}

nodespec::Component KubernetesInputForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Kubernetes Input", "Reads the logs of the cluster's pods.", true)
      .WithDocLink("kubernetes_input")
      .Field({.name = "include",
              .type = "[]text",
              .marks = f::kInSample,
              .placeholder = "k8s_namespace=.*",
              .help = "Pods to read, by namespace, pod, container or controller."})
      .Field({.name = "exclude",
              .type = "[]text",
              .marks = f::kInSample,
              .placeholder = "k8s_namespace=kube-system,k8s_namespace=kube-public,"
                             "k8s_namespace=kube-node-lease,k8s_pod_name=fernquill,"
                             "k8s_pod_name=prometheus,k8s_pod_name=promtail,"
                             "k8s_pod_name=node-exporter",
              .help = "Pods not to read."})
      .Field(f::kLinePattern)
      .Field(f::kAutoDetect)
      .Field(f::kBoostStacktrace)
      .Field({.name = "preserve_original_timestamp",
              .type = "bool",
              .marks = f::kHidden,
              .help = "Keeps the time the container engine gave each line."})
      .Field(f::kPersistCursor)
      .Done();
}

void ValidateKubernetesInput(const config::v3::Node& n, config::v3::ValidationError& r,
                             const config::v3::FQSetting&) {
  config::v3::rules::ValidateIncludeExcludeFilters(n, "K8s", r);
}

}  // namespace

NodeType KubernetesInputNodeType() {
  return InputNodeType("kubernetes_input", KubernetesSourceDef)
      .Listed(StandardInput({"log"}, "beta"))
      .WithForm(KubernetesInputForm)
      .Defaulted({{.key = "include", .words = "every pod of the node"}})
      .Checked(ValidateKubernetesInput);
}

}  // namespace fq::graph::inputs
