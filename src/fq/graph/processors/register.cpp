#include "fq/graph/processors/register.h"

#include "fq/graph/processors/incoming_stats.h"
#include "fq/graph/processors/item_buffer.h"
#include "fq/graph/processors/ratio.h"
#include "fq/graph/processors/topk.h"

namespace fq::graph::processors {

Result<void> RegisterNodes(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // One RegisterNodeType line per node type of this area.
  if (auto r = RegisterItemBuffer(registry, catalogue); !r) return r;
  if (auto r = RegisterIncomingStats(registry, catalogue); !r) return r;
  if (auto r = RegisterTopK(registry, catalogue); !r) return r;
  if (auto r = RegisterRatio(registry, catalogue); !r) return r;
  return {};
}

}  // namespace fq::graph::processors
