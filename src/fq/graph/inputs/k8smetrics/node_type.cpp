// The Kubernetes metrics input: the cluster's metrics, one input per graph.
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/stats/collectors.h"

namespace fq::graph::inputs {
namespace {

// The type string must equal the key under which RegisterMetricsInput registers its maker,
// "K8sMetrics"; change one and the other must follow.
Result<model::SourceDef> K8sMetricsSourceDef(const adaptor::SourceDefRuntime& runtime,
                                             const adaptor::MemoryInputSources&,
                                             const config::v3::Node& node) {
  const auto& exclude = node.Input.Exclude;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "K8sMetrics";
  // The set drops repeated names. NewTailer skips a collector for each name found here, so an
  // empty list keeps all three.
  def.K8sMetricsExclude = std::set<model::K8sMetricType>(exclude.begin(), exclude.end());
  adaptor::SetStatInterval(node, def);
  return def;
}

// The three "exclude" options are the very names NewTailer looks up in K8sMetricsExclude; an
// option spelled otherwise would exclude nothing.
nodespec::Component K8sMetricsInputForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("FQ K8s Metrics Input", "Reports the cluster's metrics.", true)
      .Field(f::kReportInterval)
      .Field({.name = "exclude",
              .type = "option",
              .marks = f::kAdvanced,
              .help = "Metric sources not to read.",
              .options = {"cadvisor", "node_exporter", "kubelet"}})
      .Done();
}

}  // namespace

NodeType K8sMetricsInputNodeType() {
  // K8sMetricsSourceDef turns a configured node into its source, while the default below fills
  // "report_interval" when the config leaves it out.
  return InputNodeType("fq_k8s_metrics_input", K8sMetricsSourceDef)
      .Listed(DiagnosticsInput({"metric"}, "hidden"))
      .WithForm(K8sMetricsInputForm)
      .Defaulted({{.key = "report_interval",
                   .value = DurationValue(fq::stats::kDefaultCollectionInterval)}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateInputFQK8sMetricsNode>);
}

}  // namespace fq::graph::inputs
