// The four node kinds: the general node around a processor, the input node an input feeds, the
// buffer node whose processor's output leaves later through Flush, and the output node around a
// destination's processor. Each meters its traffic and reports it to the diagnostics manager.
//
//   node::NodeView rt = node::NodeView::From(graph_services);
//   auto parse = node::NewNode(rt, "parse", processor, diagnostics, spec);
//   graph::NewGraph("fq-agent", nodes, links, logger);   // installs the real fan-out
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/types.h"
#include "fq/item/runtime_view.h"
#include "fq/model/health.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::graph::node {

// What nodes take from the run.
struct NodeView {
  std::shared_ptr<model::HealthManager> health_manager;
  std::string tag;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();

  std::shared_ptr<model::HealthManager> GetHealthManager() const { return health_manager; }
  const std::string& GetTag() const { return tag; }
  const std::shared_ptr<item::Factory>& ItemFactory() const { return item_factory; }
  const std::shared_ptr<runtime::Logger>& Logger() const { return logger; }

  static NodeView From(const item::GraphServices& services);
};

std::shared_ptr<Node> NewNode(const NodeView& runtime, std::string name,
                              std::shared_ptr<processors::Processor> processor,
                              std::shared_ptr<diagnostic::Manager> diagnostics,
                              nodespec::NodeSpec spec);

std::shared_ptr<InputNode> NewInputNode(const NodeView& runtime, std::string name,
                                        std::shared_ptr<WatchMaster> watch_master,
                                        std::shared_ptr<diagnostic::Manager> diagnostics,
                                        nodespec::NodeSpec spec, model::SourceDef source);

std::shared_ptr<BufferNode> NewBufferNode(const NodeView& runtime, std::string name,
                                          std::shared_ptr<processors::BufferProcessor> processor,
                                          std::shared_ptr<diagnostic::Manager> diagnostics,
                                          nodespec::NodeSpec spec);

std::shared_ptr<Node> NewOutputNode(const NodeView& runtime, std::string name,
                                    std::shared_ptr<processors::Processor> processor,
                                    std::shared_ptr<diagnostic::Manager> diagnostics,
                                    nodespec::NodeSpec spec);

// The fan-out of a node no link leaves: delivers nothing, counts no links.
class NoOpOutgoingDataHandler final : public OutgoingDataHandler {
 public:
  explicit NoOpOutgoingDataHandler(Node* from);  // no links: DefaultLinks is 0 without a call
  void Add(const Context&, item::Item&, std::string_view) override {}
  void AddBatch(const Context&, ItemSpan, std::string_view) override {}
  Taken AddOwned(const Context&, item::Items&, std::string_view) override { return {}; }
  void AddLink(std::shared_ptr<Link>) override {}
  Node* From() const override { return from_; }
  fq::Health Health() override { return LifecycleHealth("outgoing_data_handler", true); }
  std::string Name() const override { return name_; }
  int NumberOfLinks(std::string_view) const override { return 0; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }

 private:
  std::string name_;
  Node* from_;
};

}  // namespace fq::graph::node
