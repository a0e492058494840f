// The node registry: every smallest node (node_samples.h) names a registered type, and what the
// registry refuses. The lifecycle of every registered type is the component contract test's
// (tests/agent/component_contract_test.cpp), which builds each from its smallest node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "fq/graph/adaptor/source_def.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/register.h"
#include "model/fake_run.h"
#include "samples/graph/node_samples.h"
#include "support/recording_pusher.h"

namespace fq::graph {
namespace {

struct Registered : ::testing::Test {
  Registered() {
    std::shared_ptr<nodespec::Manager> specs = nodespec::NewManager();
    registry = std::make_unique<NodeRegistry>(specs);
    registered = Register(*registry);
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

  model::testing::FakeRun run;
  std::unique_ptr<NodeRegistry> registry;
  Result<void> registered;
  FlowServices rt;
};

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
  auto twice = Register(*registry);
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
