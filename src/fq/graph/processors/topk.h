// The top-K processor ("top_k" nodes): joins the capture groups of a pattern into a record key,
// counts the keys of every group of sources during an interval and, at the end of each
// interval, emits one log item "<key>=<count>" for each of the K most frequent keys of every
// group.
//
// Counting happens on the input's task under the processor's lock only. The interval's results
// leave through a bounded hand-off queue that a reporter task drains outside every lock of the
// processor: a slow or stalled flusher never holds up the inputs. A group whose previous
// results are still waiting in the queue has them replaced by the latest ones; a group that
// finds the queue full loses its results; both are counted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/rpc/aggregator.h"
#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/registry.h"
#include "fq/item/factory.h"
#include "fq/runtime/logger.h"
#include "fq/text/patterns/pattern_manager.h"

namespace fq::graph::processors {

inline constexpr Duration kTopKEvictionCheckInterval = std::chrono::seconds(15);
inline constexpr Duration kTopKEvictionAge = std::chrono::seconds(300);
inline constexpr size_t kTopKHandOffCapacity = 1024;

struct TopKProcessorDef {
  std::shared_ptr<const text::patterns::PatternManager> Pattern;
  int64_t K = 0;
  Duration Interval{0};
  // A key is emitted only when its count is strictly greater.
  int64_t LowerLimit = 0;
  // "," when empty.
  std::string Separator;
  bool ExcludeCaptureNames = false;
  std::vector<std::string> GroupBy;
};

// What the processor takes of the run.
struct TopKRuntime {
  std::string agent_mode;
  std::string tag;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();
  // Aggregator agents: the processors' bundles and records arrive as its events.
  std::shared_ptr<model::EventManager> event_manager{};
  std::shared_ptr<model::HealthManager> health_manager{};
  // Processor agents: the link to the aggregator; the no-op client when null.
  std::shared_ptr<rpc::v2::Aggregator> aggregator_client{};

  static TopKRuntime From(const FlowServices& rt);
};

// Named "<node>-topk". Fails for a missing pattern, a negative K or a non-positive interval
// ("invalid top_k processor def"), or a group-by expression that does not compile.
Result<std::shared_ptr<BufferProcessor>> NewTopKProcessor(TopKRuntime runtime,
                                                          const std::string& node_name,
                                                          TopKProcessorDef def);

// The definition of a configured "top_k" node: the pattern compiled, the interval (0: the
// recording interval, FQ_RECORDING_INTERVAL or 60 s), names left out when the pattern has
// unnamed groups.
Result<TopKProcessorDef> TopKDefFromNode(const config::v3::Node& node);

NodeType TopKNodeType();

}  // namespace fq::graph::processors
