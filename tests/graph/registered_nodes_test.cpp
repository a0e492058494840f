// The node registry: every smallest node (node_samples.h) names a registered type, and what the
// registry refuses. The lifecycle of every registered type is the component contract test's
// (tests/agent/component_contract_test.cpp), which builds each from its smallest node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/graph/register.h"
#include "samples/graph/node_run.h"
#include "samples/graph/node_samples.h"

namespace fq::graph {
namespace {

struct Registered : ::testing::Test, testing::NodeRun {};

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
