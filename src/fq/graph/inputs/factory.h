// The graph input factory: the input of one source of one input node. Sources the graph has an
// input of its own for (the memory input, Docker containers, the Kubernetes traffic input) get
// it; every other source type is served by the first-generation input of its type, fed through
// the input node decorator, and the pair is wrapped in a TailerConsumerV2 so that both look like
// one input.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fq/base/registry.h"
#include "fq/graph/decorators/input_node.h"
#include "fq/graph/inputs/input_node_manager.h"
#include "fq/ingest/factory.h"
#include "fq/ingest/tailer.h"

namespace fq::graph::inputs {

// A first-generation input and the decorator it delivers into.
class TailerConsumerV2 final : public ingest::Tailer {
 public:
  TailerConsumerV2(std::shared_ptr<ingest::Tailer> tailer,
                   std::shared_ptr<decorators::InputNodeIngester> ingester);
  // The wrapped input's name.
  std::string Name() const override { return tailer_->Name(); }
  // The decorator first, then the input.
  Result<void> Start(const Context& ctx) override;
  // The input first, then the decorator.
  Result<void> Stop(const Context& ctx) override;
  fq::Health Health() override { return tailer_->Health(); }

  ingest::Tailer& tailer() { return *tailer_; }

 private:
  std::shared_ptr<ingest::Tailer> tailer_;
  std::shared_ptr<decorators::InputNodeIngester> ingester_;
};

// The source types the graph serves with inputs of its own.
bool IsGraphOwnInputType(std::string_view source_type);

// What the maker of a graph-own input gets: the run, the input node, the source's attributes and
// its definition.
struct GraphInputRequest {
  const InputsView& runtime;
  std::shared_ptr<graph::InputNode> node;
  const AttributeMap& attributes;
  const model::SourceDef& source;
};

// An empty table of graph-own inputs; a graph-own type without an entry fails with
// "unsupported source type: %s".
std::unique_ptr<GraphInputRegistry> NewGraphInputRegistry();
// Adds the graph-own inputs this build has.
Result<void> Register(GraphInputRegistry& sources);

// The run's tables (`runtime.types`) serve the lookups; NewTailerWith takes the first-generation
// table from `types` instead.
Result<std::shared_ptr<ingest::Tailer>> NewTailer(const InputsView& runtime,
                                                  std::shared_ptr<graph::InputNode> node,
                                                  const AttributeMap& attributes,
                                                  std::shared_ptr<ingest::cursor::Provider> cursors,
                                                  const TailerOptions& options,
                                                  const model::SourceDef& source);
Result<std::shared_ptr<ingest::Tailer>> NewTailerWith(
    const ingest::TailerRegistry& types, const InputsView& runtime,
    std::shared_ptr<graph::InputNode> node, const AttributeMap& attributes,
    std::shared_ptr<ingest::cursor::Provider> cursors, const TailerOptions& options,
    const model::SourceDef& source);

}  // namespace fq::graph::inputs
