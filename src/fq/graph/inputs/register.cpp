#include "fq/graph/inputs/register.h"

#include "fq/graph/inputs/nodes.h"

namespace fq::graph::inputs {

Result<void> Register(NodeRegistry& nodes) {
  // One line per node type of this area.
  return nodes.Add({
      FileInputNodeType(),
      MemoryInputNodeType(),
      KubernetesInputNodeType(),
      K8sTrafficInputNodeType(),
      StatsInputNodeType("fq_agent_stats_input"),
      StatsInputNodeType("fq_system_stats_input"),
      StatsInputNodeType("fq_container_stats_input"),
      StatsInputNodeType("fq_pipeline_io_stats_input"),
      StatsInputNodeType("fq_component_health_input"),
      StatsInputNodeType("fq_node_health_input"),
      StatsInputNodeType("fq_k8s_metrics_input"),
      TcpInputNodeType(),
      UdpInputNodeType(),
      HttpInputNodeType(),
      FluentdInputNodeType(),
      SplunkHecInputNodeType(),
      DockerInputNodeType(),
      DemoInputNodeType(),
      ExecInputNodeType(),
  });
}

}  // namespace fq::graph::inputs
