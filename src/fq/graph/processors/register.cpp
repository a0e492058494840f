#include "fq/graph/processors/register.h"

#include "fq/graph/processors/decoders/decoders.h"
#include "fq/graph/processors/enrichment/enrichment.h"
#include "fq/graph/processors/incoming_stats.h"
#include "fq/graph/processors/item_buffer.h"
#include "fq/graph/processors/log_to_metric/node.h"
#include "fq/graph/processors/log_to_pattern/log_to_pattern.h"
#include "fq/graph/processors/observer/register.h"
#include "fq/graph/processors/opentsdb/opentsdb.h"
#include "fq/graph/processors/patterns/patterns.h"
#include "fq/graph/processors/ratio.h"
#include "fq/graph/processors/router/register.h"
#include "fq/graph/processors/source_manipulator/register.h"
#include "fq/graph/processors/split/register.h"
#include "fq/graph/processors/threshold/register.h"
#include "fq/graph/processors/topk.h"
#include "fq/graph/processors/transform/register.h"

namespace fq::graph::processors {

Result<void> RegisterNodes(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // One RegisterNodeType line per node type of this area.
  if (auto r = RegisterRouter(registry, catalogue); !r) return r;
  if (auto r = RegisterSourceManipulator(registry, catalogue); !r) return r;
  if (auto r = RegisterSplitWithDelimiter(registry, catalogue); !r) return r;
  if (auto r = RegisterThreshold(registry, catalogue); !r) return r;
  if (auto r = RegisterTransforms(registry, catalogue); !r) return r;
  if (auto r = RegisterObserver(registry, catalogue); !r) return r;
  if (auto r = log_to_metric::RegisterLogToMetric(registry, catalogue); !r) return r;
  if (auto r = RegisterLogToPattern(registry, catalogue); !r) return r;
  if (auto r = RegisterItemBuffer(registry, catalogue); !r) return r;
  if (auto r = RegisterIncomingStats(registry, catalogue); !r) return r;
  if (auto r = RegisterTopK(registry, catalogue); !r) return r;
  if (auto r = RegisterRatio(registry, catalogue); !r) return r;
  if (auto r = decoders::RegisterDecoders(registry, catalogue); !r) return r;
  if (auto r = patterns::RegisterPatternProcessors(registry, catalogue); !r) return r;
  if (auto r = opentsdb::RegisterOpenTSDB(registry, catalogue); !r) return r;
  if (auto r = enrichment::RegisterEnrichment(registry, catalogue); !r) return r;
  return {};
}

}  // namespace fq::graph::processors
