#include "fq/graph/processors/register.h"

#include "fq/graph/processors/decoders/decoders.h"
#include "fq/graph/processors/enrichment/enrichment.h"
#include "fq/graph/processors/opentsdb/opentsdb.h"
#include "fq/graph/processors/patterns/patterns.h"

namespace fq::graph::processors {

Result<void> RegisterNodes(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // One RegisterNodeType line per node type of this area.
  if (auto r = decoders::RegisterDecoders(registry, catalogue); !r) return r;
  if (auto r = patterns::RegisterPatternProcessors(registry, catalogue); !r) return r;
  if (auto r = opentsdb::RegisterOpenTSDB(registry, catalogue); !r) return r;
  if (auto r = enrichment::RegisterEnrichment(registry, catalogue); !r) return r;
  return {};
}

}  // namespace fq::graph::processors
