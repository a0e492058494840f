// The contract of every registered node type: built from its smallest node (node_samples.h), it
// starts, starts again without effect, reports its traffic under its own type, stops and stops
// again without effect. Configured types are built through the execution flow over the real
// catalogue; the types the engine inserts itself (buffers, incoming statistics) are built from
// their records and run in the node of their kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "fq/config/v3/config.h"
#include "fq/graph/adaptor/source_def.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/node/node.h"
#include "fq/graph/register.h"
#include "graph/node_samples.h"
#include "model/fake_run.h"
#include "support/recording_pusher.h"
#include "support/watch_master.h"

namespace fq::graph {
namespace {

using OkWatchMaster = fq::test::FakeWatchMaster;

struct Registered : ::testing::Test {
  Registered() {
    std::shared_ptr<nodespec::Manager> specs = nodespec::NewManager();
    registry = std::make_unique<NodeRegistry>(specs);
    registered = RegisterNodes(*registry);
    auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
    rt.node = node::NodeView{run.health, "tag", factory, run.log.logger, &run.clock};
    rt.services = item::GraphServices{run.Services(), factory};
    rt.diagnostics = std::make_shared<diagnostic::NoOpManager>();
    rt.node_specs = specs;
    rt.fq_pusher = std::make_shared<test::RecordingPusher>("metric", "counting");
    // A memory input needs its producer under the node's name.
    rt.memory_inputs = std::make_shared<const adaptor::MemoryInputsView>(
        adaptor::MemoryInputsView{{{"n", std::make_shared<Channel<std::string>>(0),
                                    std::make_shared<Channel<std::string>>(0)}}});
  }

  static Result<config::v3::Node> SampleOf(const std::string& type) {
    auto sample = testing::MinimalNodes().find(type);
    if (sample == testing::MinimalNodes().end()) {
      return Errorf("node type %s has no sample in tests/graph/node_samples.h", type);
    }
    auto cfg = config::v3::Unmarshal("nodes:\n  - " + sample->second + "\n");
    if (!cfg) return std::unexpected(cfg.error());
    if (cfg->Nodes.size() != 1 || cfg->Nodes[0].Name != "n") {
      return Errorf("the sample of %s must be one node named n", type);
    }
    return cfg->Nodes[0];
  }

  // A node of an engine-inserted type, from its record, in the node of its kind.
  Result<std::shared_ptr<Node>> EngineNode(const NodeType& type, const config::v3::Node& cfg) {
    auto made = type.Make(rt, cfg);
    if (!made) return std::unexpected(made.error());
    auto processor = std::get<std::shared_ptr<processors::Processor>>(*made);
    auto spec = rt.node_specs->MustGetNodeSpecOfType(type.type);
    if (!spec) return Errorf("no node spec for %s", type.type);
    if (type.kind == Kind::kBuffer) {
      auto buffer = std::dynamic_pointer_cast<processors::BufferProcessor>(processor);
      if (!buffer) return Errorf("%s makes no buffer processor", type.type);
      return std::shared_ptr<Node>(
          node::NewBufferNode(rt.node, "n", buffer, rt.diagnostics, *spec));
    }
    return node::NewNode(rt.node, "n", processor, rt.diagnostics, *spec);
  }

  model::testing::FakeRun run;
  std::unique_ptr<NodeRegistry> registry;
  Result<void> registered;
  FlowServices rt;
  runtime::Vars vars;
};

void ExpectRunningAs(Node& n, const std::string& type) {
  auto d = n.Health();
  EXPECT_EQ(d.Status, "ok");
  ASSERT_NE(d.Metrics.Find("component"), nullptr);
  EXPECT_EQ(*d.Metrics.Find("component"), Value(type));
}

TEST_F(Registered, EveryTypeFollowsTheNodeLifecycle) {
  ASSERT_TRUE(registered) << registered.error().message();
  for (const auto& type : registry->Names()) {
    SCOPED_TRACE(type);
    auto reg = registry->Find(type);
    ASSERT_TRUE(reg);
    auto cfg = SampleOf(type);
    ASSERT_TRUE(cfg) << cfg.error().message();

    if ((*reg)->kind == Kind::kBuffer || type == executionflow::kIncomingStatsType) {
      auto n = EngineNode(**reg, *cfg);
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_TRUE((*n)->Start(Background()));
      EXPECT_TRUE((*n)->Start(Background())) << "a second Start does nothing";
      ExpectRunningAs(**n, type);
      ASSERT_TRUE((*n)->Stop(Background()));
      ASSERT_TRUE((*n)->Stop(Background()));
      EXPECT_EQ((*n)->Health().Status, "nok");
      continue;
    }

    config::v3::Config doc;
    doc.Nodes.push_back(*cfg);
    executionflow::FlowInputs in;
    in.watch_master = std::make_shared<OkWatchMaster>();
    in.config = &doc;
    in.registry = registry.get();
    in.backend_enabled = false;
    in.graph_options.vars = &vars;
    auto g = executionflow::CreateExecutionFlow(Background(), rt, in);
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_TRUE((*g)->Start(Background()));
    ASSERT_TRUE((*g)->Nodes().contains("n")) << "the minimal node must be named n";
    ExpectRunningAs(*(*g)->Nodes().at("n"), type);
    ASSERT_TRUE((*g)->Stop(Background()));
    ASSERT_TRUE((*g)->Stop(Background()));
  }
}

TEST_F(Registered, EverySampleNamesARegisteredType) {
  ASSERT_TRUE(registered) << registered.error().message();
  for (const auto& [type, yaml] : testing::MinimalNodes()) {
    EXPECT_TRUE(registry->Contains(type)) << type << " has a sample but is not registered";
  }
}

// What the registry refuses when a type is added: a second registration, a type the catalogue
// lacks, and a record whose product does not fit its kind.
TEST_F(Registered, RefusesDuplicatesUnknownTypesAndMismatchedKinds) {
  ASSERT_TRUE(registered) << registered.error().message();
  auto twice = RegisterNodes(*registry);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), ::testing::HasSubstr("is already registered"));

  struct NoView {
    static NoView From(const FlowServices&) { return {}; }
  };
  auto source = [](const NoView&, const config::v3::Node&) -> Result<model::SourceDef> {
    return model::SourceDef{};
  };
  auto unknown = registry->Add(MakeNodeType("no_such_input", Kind::kInput, KeepNode, source));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), ::testing::HasSubstr("is not in the node catalogue"));

  NodeRegistry fresh(rt.node_specs);
  auto mismatched = fresh.Add(MakeNodeType("mask", Kind::kProcessor, KeepNode, source));
  ASSERT_FALSE(mismatched);
  EXPECT_THAT(mismatched.error().message(), ::testing::HasSubstr("creates no processor"));
}

}  // namespace
}  // namespace fq::graph
