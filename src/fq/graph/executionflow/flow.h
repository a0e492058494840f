// Turns a graph configuration into a Graph ready to start: builds the graph nodes each
// configured node stands for (an input with its incoming-statistics node, a destination with its
// buffer nodes, ...), resolves the configured links by data types and output paths, and
// assembles the graph. Nothing is started here.
#pragma once

#include <memory>
#include <string>

#include "fq/base/context.h"
#include "fq/config/v3/config.h"
#include "fq/graph/graph.h"
#include "fq/graph/registry.h"

namespace fq::graph::executionflow {

inline constexpr std::string_view kIncomingStatsType = "incoming_stats_processor";
inline constexpr std::string_view kItemBufferType = "item_buffered";
inline constexpr std::string_view kArchiveBufferType = "archive_buffered";

struct FlowInputs {
  std::string name = "fq-agent";
  std::shared_ptr<WatchMaster> watch_master;
  const config::v3::Config* config = nullptr;
  const NodeRegistry* registry = nullptr;
  bool backend_enabled = true;
  bool async_links = false;
  // Every link made from a configured link copies shared items.
  bool always_copy_links = false;
  GraphOptions graph_options;
};

// The always-copy input as the run reads it: FQ_V3_ALWAYS_COPY_LINK exactly "1".
bool AlwaysCopyLinksFromVars(const runtime::Vars& vars);

Result<std::unique_ptr<Graph>> CreateExecutionFlow(const Context& ctx,
                                                   const FlowServices& runtime,
                                                   const FlowInputs& inputs);

}  // namespace fq::graph::executionflow
