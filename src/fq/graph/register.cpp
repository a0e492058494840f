#include "fq/graph/register.h"

#include "fq/graph/inputs/register.h"
#include "fq/graph/outputs/register.h"
#include "fq/graph/processors/register.h"

namespace fq::graph {

Result<void> Register(NodeRegistry& nodes) {
  // One line per area.
  if (auto r = inputs::Register(nodes); !r) return r;
  if (auto r = outputs::Register(nodes); !r) return r;
  return processors::Register(nodes);
}

const NodeRegistry& BuiltInNodeTypes() {
  static const NodeRegistry* const nodes = [] {
    auto* made = new NodeRegistry();
    // A type that fails to register is missing from the catalogue, where a run names it.
    (void)Register(*made);
    return made;
  }();
  return *nodes;
}

}  // namespace fq::graph
