#include "fq/graph/inputs/register.h"

namespace fq::graph::inputs {

Result<void> RegisterNodes(NodeRegistry&, nodespec::Manager&) {
  // One RegisterNodeType line per node type of this area.
  return {};
}

}  // namespace fq::graph::inputs
