// Node types that tests put in a registry in place of real ones: the create sees the flow's
// services whole and the configured node, and returns whatever the kind needs (a source, a
// processor, a buffer processor, a pusher, a notifier).
//
//   registry.Add(StandIn("mask", Kind::kProcessor,
//                        [](const FlowServices& rt, const config::v3::Node& n) { ... }));
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "fq/graph/registry.h"

namespace fq::graph::testing {

// The view of a stand-in: everything the flow carries.
struct WholeRun {
  FlowServices services;
  static WholeRun From(const FlowServices& s) { return {s}; }
};

template <class Create>
NodeType StandIn(std::string type, Kind kind, Create create) {
  using Made = ReturnOf<Create>;
  return MakeNodeType(std::move(type), kind, KeepNode,
                      [create = std::move(create)](const WholeRun& run,
                                                   const config::v3::Node& node) -> Made {
                        return create(run.services, node);
                      });
}

// The processor a node type made, or its failure.
inline Result<std::shared_ptr<processors::Processor>> ProcessorOf(Result<NodeProduct> made) {
  if (!made) return std::unexpected(made.error());
  auto* processor = std::get_if<std::shared_ptr<processors::Processor>>(&*made);
  if (processor == nullptr) return Errorf("the node type makes no processor");
  return *processor;
}

}  // namespace fq::graph::testing
