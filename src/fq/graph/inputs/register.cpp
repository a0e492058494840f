#include "fq/graph/inputs/register.h"

#include "fq/graph/inputs/nodes.h"

namespace fq::graph::inputs {

Result<void> RegisterNodes(NodeRegistry& nodes) {
  // One line per node type of this area.
  return nodes.Add({
      FileInputNodeType(),
      MemoryInputNodeType(),
      KubernetesInputNodeType(),
      K8sTrafficInputNodeType(),
      DockerInputNodeType(),
      DemoInputNodeType(),
      ExecInputNodeType(),
  });
}

}  // namespace fq::graph::inputs
