/*
 * Gathers one record per node type by calling the type functions declared in the included headers,
 * and hands the whole list to the node registry in a single Add call. No state is kept between
 * calls, and the outcome of Add is the outcome of the registration, so an error reaches whoever
 * asked for it.
 */
#include "fq/graph/processors/register.h"

#include "fq/graph/processors/archive_buffer/archive_buffer.h"
#include "fq/graph/processors/decoders/decoders.h"
#include "fq/graph/processors/enrichment/enrichment.h"
#include "fq/graph/processors/incoming_stats.h"
#include "fq/graph/processors/item_buffer.h"
#include "fq/graph/processors/log_to_metric/node.h"
#include "fq/graph/processors/log_to_pattern/log_to_pattern.h"
#include "fq/graph/processors/observer/node_type.h"
#include "fq/graph/processors/opentsdb/opentsdb.h"
#include "fq/graph/processors/patterns/patterns.h"
#include "fq/graph/processors/ratio.h"
#include "fq/graph/processors/router/node_type.h"
#include "fq/graph/processors/source_manipulator/node_type.h"
#include "fq/graph/processors/split/node_type.h"
#include "fq/graph/processors/threshold/node_type.h"
#include "fq/graph/processors/topk.h"
#include "fq/graph/processors/transform/node_type.h"

namespace fq::graph::processors {

// The records are built in the order listed and handed over together, so a type whose function is
// not called here is not added by this function. An error from Add is passed on as it stands, with
// no second try.
Result<void> Register(NodeRegistry& nodes) {
  // One line per node type of this area, in catalogue order.
  return nodes.Add({
      RouteNodeType(),
      patterns::RegexFilterNodeType(),
      patterns::MaskNodeType(),
      TopKNodeType(),
      patterns::LogLevelDetectorNodeType(),
      log_to_metric::LogToMetricNodeType(),
      LogToPatternNodeType(),
      SplitWithDelimiterNodeType(),
      decoders::Base64DecodeNodeType(),
      decoders::GzipDecompressNodeType(),
      enrichment::EnrichNodeType(),
      decoders::ExtractJsonFieldNodeType(),
      ThresholdNodeType(),
      SourceManipulateNodeType(),
      opentsdb::OpenTSDBParseNodeType(),
      RatioNodeType(),
      LogTransformNodeType(),
      OutputTransformNodeType(),
      ArchiveBufferNodeType(),
      ItemBufferNodeType(),
      IncomingStatsNodeType(),
      ObserverNodeType(),
  });
}

}  // namespace fq::graph::processors
