// The run as the execution flow holds it while it builds the graph's nodes. Node constructors
// never receive it: each takes the narrow view named for it, which the view makes from these
// services with its `static From(const FlowServices&)` (see registry.h). What a later part of
// the run lends to some node types is a named member here, so a view that asks for something
// the run does not carry fails to compile rather than at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fq/base/duration.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/node/node.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/types.h"
#include "fq/item/runtime_view.h"

namespace fq::graph {

namespace adaptor {
struct MemoryInputsView;
}
namespace processors {
struct IncomingStatsView;
struct ArchiveServicesView;
}
namespace processors::enrichment {
struct EnrichmentView;
}
namespace processors::reporters {
struct MetricServicesView;
}

struct FlowServices {
  // What every node body takes (health manager, tag, item factory, logger, clock).
  node::NodeView node;
  // The run's services (logger, event and health managers, settings, clock, item factory).
  item::GraphServices services;
  std::shared_ptr<diagnostic::Manager> diagnostics;
  std::shared_ptr<nodespec::Manager> node_specs;
  std::string agent_mode;
  int64_t item_buffer_max_bytes = 0;
  Duration item_buffer_flush_interval{0};
  // The run's shared backend pusher, behind the backend outputs.
  std::shared_ptr<StoppableItemPusher> fq_pusher;

  // Lent by the run to the node types that use them; each may be absent, and each type says
  // what it does without (no memory producer, no pod found, the run's default interval).
  std::shared_ptr<const adaptor::MemoryInputsView> memory_inputs;
  std::shared_ptr<const processors::IncomingStatsView> incoming_stats;
  std::shared_ptr<const processors::enrichment::EnrichmentView> enrichment;
  std::shared_ptr<const processors::reporters::MetricServicesView> metric_services;
  std::shared_ptr<const processors::ArchiveServicesView> archive;

  const std::string& GetAgentMode() const { return agent_mode; }
  const std::shared_ptr<nodespec::Manager>& GetNodeSpecsManager() const { return node_specs; }
  const std::shared_ptr<diagnostic::Manager>& GetDiagnosticManager() const { return diagnostics; }
  const std::shared_ptr<runtime::Logger>& Logger() const { return node.logger; }
};

}  // namespace fq::graph
