#include "fq/graph/inputs/register.h"

#include "fq/graph/inputs/nodes.h"

namespace fq::graph::inputs {

Result<void> Register(NodeRegistry& nodes) {
  // One line per node type of this area, in catalogue order.
  return nodes.Add({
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
      AgentStatsInputNodeType(),
      SystemStatsInputNodeType(),
      ContainerStatsInputNodeType(),
      PipelineIOStatsInputNodeType(),
      K8sMetricsInputNodeType(),
      ComponentHealthInputNodeType(),
      NodeHealthInputNodeType(),
      MemoryInputNodeType(),
  });
}

}  // namespace fq::graph::inputs
