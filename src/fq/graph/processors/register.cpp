#include "fq/graph/processors/register.h"

namespace fq::graph::processors {

Result<void> RegisterNodes(NodeRegistry&, nodespec::Manager&) {
  // One RegisterNodeType line per node type of this area.
  return {};
}

}  // namespace fq::graph::processors
