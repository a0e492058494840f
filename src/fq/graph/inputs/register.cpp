#include "fq/graph/inputs/register.h"

#include "fq/graph/inputs/nodes.h"

namespace fq::graph::inputs {

Result<void> RegisterNodes(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // One RegisterNodeType line per node type of this area.
  if (auto r = RegisterFileInput(registry, catalogue); !r) return r;
  if (auto r = RegisterMemoryInput(registry, catalogue); !r) return r;
  return {};
}

}  // namespace fq::graph::inputs
