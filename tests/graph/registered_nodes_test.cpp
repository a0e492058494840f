// The node registry: every smallest node (node_samples.h) names a registered type, and what the
// registry refuses. The lifecycle of every registered type is the component contract test's
// (tests/agent/component_contract_test.cpp), which builds each from its smallest node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "fq/graph/inputs/register.h"
#include "fq/graph/nodespec/lookup.h"
#include "fq/graph/processors/register.h"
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

struct NoView {
  static NoView From(const FlowServices&) { return {}; }
};
Result<model::SourceDef> NoSource(const NoView&, const config::v3::Node&) {
  return model::SourceDef{};
}
Result<std::shared_ptr<processors::Processor>> NoProcessor(const NoView&, const config::v3::Node&) {
  return nullptr;
}

// A registry without a catalogue of its own takes each record's entry: it refuses a record
// without one or whose entry names another type, and its catalogue lists the records by
// category (inputs, processors, outputs) in the order added, each with its form.
TEST(NodeRecords, AreTheCatalogueOfARegistryWithoutOne) {
  NodeRegistry nodes;
  struct Refused {
    const char* name;
    NodeType type;
    const char* error;
  };
  Refused refused[] = {
      {"no entry", MakeNodeType("bare_input", Kind::kInput, KeepNode, NoSource),
       "is not in the node catalogue"},
      {"another type's entry",
       [] {
         auto t = MakeNodeType("one_input", Kind::kInput, KeepNode, NoSource).Listed({});
         t.entry->NodeType = "other_input";
         return t;
       }(),
       R"(is listed in the node catalogue as "other_input")"},
  };
  for (auto& c : refused) {
    auto r = nodes.Add(std::move(c.type));
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.error)) << c.name;
  }

  auto form = [] {
    nodespec::Component c;
    c.DisplayName = "Second";
    return c;
  };
  ASSERT_TRUE(nodes.Add({
      MakeNodeType("b_processor", Kind::kProcessor, KeepNode, NoProcessor)
          .Listed({.out = {"log"}})
          .WithForm(form),
      MakeNodeType("z_input", Kind::kInput, KeepNode, NoSource).Listed({.out = {"log"}}),
      MakeNodeType("a_processor", Kind::kProcessor, KeepNode, NoProcessor).Listed({.in = {"log"}}),
  }));
  auto catalogue = nodes.Catalogue();
  std::vector<std::string> order;
  for (const auto& s : catalogue->GetNodeSpecCollection().Specs) {
    order.push_back(s.NodeCategory + ":" + s.NodeType);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("input:z_input", "processor:b_processor",
                                            "processor:a_processor"));
  auto [configured, without_form] = catalogue->Configure();
  ASSERT_EQ(configured.Specs.size(), 3u);
  ASSERT_TRUE(configured.Specs[1].Config.Features);
  EXPECT_EQ(configured.Specs[1].Config.Features->DisplayName, "Second");
  EXPECT_EQ(without_form.size(), 2u);
}

// Every input and processor type's record carries its own entry, form and checks: a registry
// without a catalogue takes both areas whole, and its catalogue lists their types in the order
// registered, with a form for every visible one; every input record makes its source definition.
TEST(NodeRecords, OfTheInputAndProcessorAreasAreTheirCatalogue) {
  NodeRegistry nodes;
  auto in = inputs::Register(nodes);
  ASSERT_TRUE(in) << in.error().message();
  auto procs = processors::Register(nodes);
  ASSERT_TRUE(procs) << procs.error().message();

  auto catalogue = nodes.Catalogue();
  std::vector<std::string> listed;
  for (const auto& s : catalogue->GetNodeSpecCollection().Specs) listed.push_back(s.NodeType);
  std::vector<std::string> registered;
  for (const auto& t : nodes.Records()) registered.push_back(t->type);
  EXPECT_EQ(listed, registered);
  auto [configured, without_form] = catalogue->Configure();
  for (const auto& s : without_form) ADD_FAILURE() << s.NodeType << " is shown without a form";

  size_t inputs = 0, processors = 0;
  for (const auto& t : nodes.Records()) {
    SCOPED_TRACE(t->type);
    ASSERT_TRUE(t->entry);
    if (t->kind == Kind::kInput) {
      ++inputs;
      EXPECT_EQ(t->entry->NodeCategory, "input");
      EXPECT_TRUE(t->source_def) << "an input record makes its own source definition";
    } else {
      ++processors;
      EXPECT_EQ(t->entry->NodeCategory, "processor");
      EXPECT_FALSE(t->source_def);
    }
  }
  EXPECT_EQ(inputs, 19u);
  EXPECT_EQ(processors, 22u);
}

// Validation over a registry's records runs each record's own check, and nothing more for a
// record without one.
TEST(NodeRecords, CarryTheChecksValidationRuns) {
  auto nodes = std::make_shared<NodeRegistry>();
  ASSERT_TRUE(nodes->Add({
      MakeNodeType("checked_input", Kind::kInput, KeepNode, NoSource)
          .Listed({.out = {"log"}, .at_most_once = true})
          .Checked([](const config::v3::Node& n, config::v3::ValidationError& r,
                      const config::v3::FQSetting&) {
            if (n.Port == 0) r.AddNodeError(n.Name, "port", "is required");
          }),
      MakeNodeType("plain_input", Kind::kInput, KeepNode, NoSource).Listed({.out = {"log"}}),
  }));
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"the record's check",
       "nodes:\n  - {name: a, type: checked_input}\n",
       {"port is required (line 2)"}},
      {"a check that passes", "nodes:\n  - {name: a, type: checked_input, port: 80}\n", {}},
      {"no check", "nodes:\n  - {name: a, type: plain_input}\n", {}},
  };
  for (const auto& c : cases) {
    auto doc = config::v3::Unmarshal(c.yaml);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    config::v3::ValidationError report;
    (void)config::v3::ValidateConfigV3(
        *doc, report, {.catalogue = NodeSpecLookupOf(nodes), .runs_node_type = {}});
    std::vector<std::string> got;
    if (auto it = report.Nodes().find("a"); it != report.Nodes().end()) got = it->second;
    EXPECT_EQ(got, c.errors) << c.name;
    EXPECT_TRUE(report.Graph().empty()) << c.name << ": " << report.Error();
  }
}

}  // namespace
}  // namespace fq::graph
