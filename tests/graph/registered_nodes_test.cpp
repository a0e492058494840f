// Every node type the modules register, built from its minimal node through the execution flow
// over the real catalogue, starts, reports its diagnostics and stops twice.
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "fq/graph/adaptor/source_def.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/register.h"
#include "model/fake_run.h"
#include "support/watch_master.h"

namespace fq::graph {
namespace {

class CountingPusher final : public StoppablePusher {
 public:
  Result<void> BatchPush(const std::vector<item::Item*>&, const model::PushOptions&) override {
    return {};
  }
  model::Features Features() const override { return *model::NewFeaturesV3("metric"); }
  int64_t TotalBytes() const override { return 0; }
  std::string Name() const override { return "counting"; }
  Result<void> Stop(const Context&) override { return {}; }
};

using OkWatchMaster = fq::test::FakeWatchMaster;

TEST(RegisteredNodes, EveryTypeFollowsTheNodeLifecycle) {
  model::testing::FakeRun run;
  auto catalogue = nodespec::NewManager();
  NodeRegistry registry{"node"};
  ASSERT_TRUE(RegisterNodeTypes(registry, *catalogue));

  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<nodespec::Manager> specs = std::move(catalogue);
  ExecutionFlowRuntime rt;
  rt.node = node::Runtime{run.health, "tag", factory, run.log.logger, &run.clock};
  rt.services = item::GraphServices{run.Services(), factory};
  rt.diagnostics = std::make_shared<diagnostic::NoOpManager>();
  rt.node_specs = specs;
  rt.fq_pusher = std::make_shared<CountingPusher>();
  // A memory input needs its producer under the node's name.
  rt.views.Put(std::make_shared<adaptor::MemoryInputsView>(
      adaptor::MemoryInputsView{{{"n", std::make_shared<Channel<std::string>>(0),
                                  std::make_shared<Channel<std::string>>(0)}}}));
  runtime::Vars vars;

  for (const auto& type : registry.Names()) {
    auto reg = registry.Find(type);
    ASSERT_TRUE(reg);
    if ((*reg)->kind == Kind::kBuffer || type == executionflow::kIncomingStatsType) continue;
    SCOPED_TRACE(type);
    ASSERT_FALSE((*reg)->minimal_node.empty()) << "registered without a minimal node";
    auto cfg = config::v3::Unmarshal("nodes:\n  - " + (*reg)->minimal_node + "\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    executionflow::FlowInputs in;
    in.watch_master = std::make_shared<OkWatchMaster>();
    in.config = &*cfg;
    in.registry = &registry;
    in.backend_enabled = false;
    in.graph_options.vars = &vars;
    auto g = executionflow::CreateExecutionFlow(Background(), rt, in);
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_TRUE((*g)->Start(Background()));
    ASSERT_TRUE((*g)->Nodes().contains("n")) << "the minimal node must be named n";
    auto d = (*g)->Nodes().at("n")->Health();
    EXPECT_EQ(d.Status, "ok");
    ASSERT_NE(d.Metrics.Find("component"), nullptr);
    EXPECT_EQ(*d.Metrics.Find("component"), Value(type));
    ASSERT_TRUE((*g)->Stop(Background()));
    ASSERT_TRUE((*g)->Stop(Background()));
  }
}

}  // namespace
}  // namespace fq::graph
