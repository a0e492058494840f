// One sample per registered node type, built from its smallest node (node_samples.h). A
// configured type runs as the one node of a graph the execution flow makes over the real
// catalogue; the types the engine inserts itself (buffers, incoming statistics) are built from
// their records and run in the node of their kind. Start and Stop are the graph's (or that
// node's), the health is the node's.
#include <memory>
#include <string>
#include <variant>

#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/node/node.h"
#include "fq/graph/register.h"
#include "samples/graph/node_run.h"
#include "samples/graph/node_samples.h"
#include "samples/samples.h"
#include "support/watch_master.h"

namespace fq::graph {
namespace {

using testing::NodeRun;

Result<config::v3::Node> SampleOf(const std::string& type) {
  auto sample = testing::MinimalNodes().find(type);
  if (sample == testing::MinimalNodes().end()) {
    return Errorf("node type %s has no sample in tests/samples/graph/node_samples.h", type);
  }
  auto cfg = config::v3::Unmarshal("nodes:\n  - " + sample->second + "\n");
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->Nodes.size() != 1 || cfg->Nodes[0].Name != "n") {
    return Errorf("the sample of %s must be one node named n", type);
  }
  return cfg->Nodes[0];
}

// The node of a type and what runs it: the graph it is the one node of, or itself.
class NodeSample final : public Component {
 public:
  NodeSample(std::unique_ptr<NodeRun> run, std::unique_ptr<Graph> graph, std::shared_ptr<Node> node)
      : run_(std::move(run)), graph_(std::move(graph)), node_(std::move(node)) {}
  ~NodeSample() override { (void)Runner().Stop(Background()); }
  std::string Name() const override { return node_->Name(); }
  Result<void> Start(const Context& ctx) override { return Runner().Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return Runner().Stop(deadline); }
  fq::Health Health() override { return node_->Health(); }

 private:
  Component& Runner() { return graph_ ? static_cast<Component&>(*graph_) : *node_; }

  std::unique_ptr<NodeRun> run_;
  std::unique_ptr<Graph> graph_;
  std::shared_ptr<Node> node_;
};

// A node of an engine-inserted type, from its record, in the node of its kind.
Result<std::shared_ptr<Node>> EngineNode(const NodeRun& r, const NodeType& type,
                                         const config::v3::Node& cfg) {
  auto made = type.Make(r.rt, cfg);
  if (!made) return std::unexpected(made.error());
  auto processor = std::get<std::shared_ptr<processors::Processor>>(*made);
  auto spec = r.rt.node_specs->MustGetNodeSpecOfType(type.type);
  if (!spec) return Errorf("no node spec for %s", type.type);
  if (type.kind == Kind::kBuffer) {
    auto buffer = std::dynamic_pointer_cast<processors::BufferProcessor>(processor);
    if (!buffer) return Errorf("%s makes no buffer processor", type.type);
    return std::shared_ptr<Node>(
        node::NewBufferNode(r.rt.node, "n", buffer, r.rt.diagnostics, *spec));
  }
  return node::NewNode(r.rt.node, "n", processor, r.rt.diagnostics, *spec);
}

Result<std::unique_ptr<Component>> MakeNodeSample(const std::string& type) {
  auto run = std::make_unique<NodeRun>();
  if (!run->registered) return std::unexpected(run->registered.error());
  auto reg = run->registry->Find(type);
  if (!reg) return std::unexpected(reg.error());
  auto cfg = SampleOf(type);
  if (!cfg) return std::unexpected(cfg.error());

  if ((*reg)->kind == Kind::kBuffer || type == executionflow::kIncomingStatsType) {
    auto n = EngineNode(*run, **reg, *cfg);
    if (!n) return std::unexpected(n.error());
    return std::make_unique<NodeSample>(std::move(run), nullptr, std::move(*n));
  }

  run->doc.Nodes.push_back(*cfg);
  executionflow::FlowInputs in;
  in.watch_master = std::make_shared<test::FakeWatchMaster>();
  in.config = &run->doc;
  in.registry = run->registry.get();
  in.backend_enabled = false;
  in.graph_options.vars = &run->vars;
  auto g = executionflow::CreateExecutionFlow(Background(), run->rt, in);
  if (!g) return std::unexpected(g.error());
  auto node = (*g)->Nodes().find("n");
  if (node == (*g)->Nodes().end()) return Errorf("the minimal node of %s must be named n", type);
  std::shared_ptr<Node> n = node->second;
  return std::make_unique<NodeSample>(std::move(run), std::move(*g), std::move(n));
}

}  // namespace

Result<void> RegisterNodeSamples(ComponentRegistry& registry) {
  NodeRun names;
  if (!names.registered) return names.registered;
  for (const auto& type : names.registry->Names()) {
    if (auto r = registry.Register(type, {.minimal = [type] { return MakeNodeSample(type); }});
        !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace fq::graph
