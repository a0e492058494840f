// Building the routing, splitting, threshold, transform, observer and source nodes from
// configured nodes: settings the document's rules refuse fail the node's creation, naming the
// node and the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fq/config/v3/config.h"
#include "fq/graph/register.h"
#include "model/fake_run.h"

namespace fq::graph {
namespace {

using ::testing::HasSubstr;

// Each case's YAML is decoded into a one-node config, its type is looked up in the registry, and
// the registration's Make either builds the node or returns an error. One registry, item factory
// and FlowServices serve every case in turn. Decoding has to succeed even for refused settings, so
// the failure under test comes from Make and not from the parser.
TEST(StreamingNodeTypes, RefusedSettingsFailCreationNamingNodeAndKey) {
  struct Case {
    std::string yaml;
    // Otherwise a part of the error text: usually the refused key, but for log_transform without
    // transformations it is the node's own name, l1.
    std::string want;  // "" for a node that builds
  };
  const Case cases[] = {
      {"{name: r1, type: route, paths: [{path: a, condition: 'true', exit_if_matched: true}]}", ""},
      {"{name: r1, type: route, paths: [{path: a, condition: ''}]}", "paths.0.condition"},
      {"{name: r1, type: route, paths: [{path: a, condition: 'item.x =='}]}",
       "failed to create expression manager for path: a"},
      {"{name: s1, type: split_with_delimiter}", "delimiter"},
      {"{name: t1, type: threshold, filter: 'true', condition: 'true'}", "condition"},
      {"{name: t1, type: threshold, condition: 'value > 1.0'}", "filter"},
      {"{name: m1, type: source_manipulate, target_source_type: kafka}", "target_source_type"},
      {"{name: m1, type: source_manipulate, target_source_type: file, source_field_overrides: "
       "[{field: file_path, expression: '\"a\"'}]}",
       "file_glob_path"},
      {"{name: l1, type: log_transform}", "l1"},
      {"{name: l1, type: log_transform, transformations: [{field_path: _raw, operation: "
       "delete}]}",
       "_raw"},
      {"{name: o1, type: output_transform, transformations: [{field_path: a, operation: "
       "rename}]}",
       "rename"},
      {"{name: o1, type: output_transform, transformations: [{field_path: a, operation: "
       "upsert, value: 'item.b =='}]}",
       "couldn't start expression manager for field name: a"},
      {"{name: ob, type: observer, observation_path: x}", ""},
  };
  model::testing::FakeRun run;
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  FlowServices rt;
  rt.node = node::NodeView{run.health, "tag", factory, run.log.logger, &run.clock};
  rt.services = item::GraphServices{run.Services(), factory};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The case text becomes the single entry of the nodes list, which is why Nodes.at(0) below is
    // the node under test.
    auto cfg = config::v3::Unmarshal("nodes:\n  - " + c.yaml + "\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    const auto& node = cfg->Nodes.at(0);
    auto reg = registry.Find(node.Type);
    ASSERT_TRUE(reg);
    auto made = (*reg)->Make(rt, node);
    if (c.want.empty()) {
      EXPECT_TRUE(made) << made.error().message();
      // A node that was built carries no error, so the message checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message(), HasSubstr(c.want));
    // Messages with any other opening are held to want alone.
    if (made.error().message().starts_with("invalid settings")) {
      EXPECT_THAT(made.error().message(), HasSubstr("of node: " + node.Name));
    }
  }
}

}  // namespace
}  // namespace fq::graph
