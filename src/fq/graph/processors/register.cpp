#include "fq/graph/processors/register.h"

#include "fq/graph/processors/log_to_pattern/log_to_pattern.h"

namespace fq::graph::processors {

Result<void> RegisterNodes(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // One RegisterNodeType line per node type of this area.
  if (auto r = RegisterLogToPattern(registry, catalogue); !r) return r;
  return {};
}

}  // namespace fq::graph::processors
