// The Kubernetes traffic input: the traffic between the cluster's pods.
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

Result<model::SourceDef> TrafficSourceDef(const adaptor::SourceDefRuntime& runtime,
                                          const adaptor::MemoryInputSources&,
                                          const config::v3::Node& node) {
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "K8sTraffic";
  def.Pods.Include = adaptor::ConvertK8sSourceSelectionFilterToV2(node.Input.Include);
  def.Pods.Exclude = adaptor::ConvertK8sSourceSelectionFilterToV2(node.Input.Exclude);
  return def;
}

nodespec::Component TrafficInputForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Kubernetes Traffic Input", "Reads the traffic between the cluster's pods.",
                        true)
      .Field({.name = "include",
              .type = "[]text",
              .marks = f::kInSample,
              .placeholder = "k8s_namespace=.*",
              .help = "Pods whose traffic is read."})
      .Field({.name = "exclude",
              .type = "[]text",
              .marks = f::kInSample,
              .placeholder = "k8s_namespace=kube-system",
              .help = "Pods whose traffic is not read."})
      .Done();
}

void ValidateTrafficInput(const config::v3::Node& n, config::v3::ValidationError& r,
                          const config::v3::FQSetting&) {
  config::v3::rules::ValidateIncludeExcludeFilters(n, "K8sTraffic", r);
}

}  // namespace

NodeType K8sTrafficInputNodeType() {
  return InputNodeType("k8s_traffic_input", TrafficSourceDef)
      .Listed(StandardInput({"metric"}, "", "hidden"))
      .WithForm(TrafficInputForm)
      .Defaulted({{.key = "include", .words = "every pod of the node"}})
      .Checked(ValidateTrafficInput);
}

}  // namespace fq::graph::inputs
