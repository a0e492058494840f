// The item buffer: collects result items on their way to an output and hands them on in
// batches, one multi-item per data type, when the buffered size reaches its limit or its flush
// interval passes, and once more when it stops.
//
//   auto buffer = NewItemBufferProcessor(view, "fq-metrics", {.MaxSize = Size(1 << 20),
//                                                             .FlushInterval = 5s});
//   buffer->SetFlusher(&node);  buffer->Start(ctx);  ...  buffer->Stop(deadline);
//
// An item's share of the size limit is its full accounted size (its raw size when only that is
// known, one unit when it has neither), so items without a raw payload (metrics, patterns) are
// bounded as well as log lines.
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/registry.h"
#include "fq/runtime/logger.h"

namespace fq::graph::processors {

inline constexpr int64_t kDefaultItemBufferMaxBytes = 1 << 20;
inline constexpr Duration kDefaultItemBufferFlushInterval = std::chrono::seconds(60);

struct BufferProcessorDef {
  // 0 or less: 1 MiB.
  Size MaxSize;
  // 0 or less: 60 s.
  Duration FlushInterval{0};
};

// What the item buffer takes of the run.
struct ItemBufferRuntime {
  std::string tag;  // the counters' source attribute
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();

  static ItemBufferRuntime From(const FlowServices& rt);
};

// Named "<node>-item-buffer". Never fails.
std::shared_ptr<BufferProcessor> NewItemBufferProcessor(ItemBufferRuntime runtime,
                                                        const std::string& node_name,
                                                        BufferProcessorDef def);

// The definition the graph gives the buffer in front of a destination: the run's item-buffer
// limits.
BufferProcessorDef ItemBufferDefFrom(const FlowServices& rt);

// The "item_buffered" node type, which the execution flow puts in front of destinations; the
// node it is made from carries the destination's name.
NodeType ItemBufferNodeType();

}  // namespace fq::graph::processors
