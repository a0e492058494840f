#include "fq/graph/inputs/register.h"

#include "fq/graph/inputs/nodes.h"

namespace fq::graph::inputs {

Result<void> Register(NodeRegistry& nodes) {
  // One line per node type of this area, in catalogue order.
  return nodes.Add(Described({
      FileInputNodeType(),
      KubernetesInputNodeType(),
      DemoInputNodeType(),
      ExecInputNodeType(),
      TcpInputNodeType(),
      UdpInputNodeType(),
      HttpInputNodeType(),
      FluentdInputNodeType(),
      SplunkHecInputNodeType(),
      K8sTrafficInputNodeType(),
      DockerInputNodeType(),
      StatsInputNodeType("fq_agent_stats_input"),
      StatsInputNodeType("fq_system_stats_input"),
      StatsInputNodeType("fq_container_stats_input"),
      StatsInputNodeType("fq_pipeline_io_stats_input"),
      StatsInputNodeType("fq_k8s_metrics_input"),
      StatsInputNodeType("fq_component_health_input"),
      StatsInputNodeType("fq_node_health_input"),
      MemoryInputNodeType(),
  }));
}

}  // namespace fq::graph::inputs
