#include "fq/graph/outputs/register.h"

namespace fq::graph::outputs {

Result<void> RegisterNodes(NodeRegistry&, nodespec::Manager&) {
  // One RegisterNodeType line per node type of this area.
  return {};
}

}  // namespace fq::graph::outputs
