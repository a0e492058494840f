// Loading, rendering and the operations of the graph document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/catalogue.h"
#include "fq/base/format.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"

namespace fq::config::v3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFixture(std::string_view name) {
  std::ifstream in(std::string(FQ_SOURCE_DIR) + "/tests/fixtures/config/" + std::string(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Beside its text, the error carries each problem as a person reads it: the line, the place in
// the document's own keys, what is wrong (and the nearest key for a misspelt one).
TEST(Unmarshal, StrictDecodingNamesEveryProblemWithItsLine) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
    std::vector<std::string> readable = {};
  };
  const Case cases[] = {
      {"misspelt node key",
       "version: v3\nnodes:\n  - name: a\n    type: mask\n    patern: x\n",
       "failed to unmarshal config content, err: yaml: line 5: field patern not found in type "
       "Node",
       {"line 5: nodes[0]: unknown key \"patern\"; did you mean \"pattern\"?"}},
      {"misspelt settings key",
       "version: v3\nsettings:\n  tagg: x\n",
       "failed to unmarshal config content, err: yaml: line 3: field tagg not found in type "
       "FQSetting",
       {"line 3: settings: unknown key \"tagg\"; did you mean \"tag\"?"}},
      {"repeated name", "nodes:\n  - name: a\n    name: b\n",
       "failed to unmarshal config content, err: yaml: line 3: mapping key \"name\" already "
       "defined at line 2"},
      {"two problems at once",
       "nodes:\n  - name: a\n    bogus: 1\n    port: x\n",
       "failed to unmarshal config content, err: yaml: unmarshal errors:\n  line 3: field bogus "
       "not found in type Node\n  line 4: cannot decode \"x\" into Nodes[0].Port (unsigned "
       "integer)",
       {"line 3: nodes[0]: unknown key \"bogus\"", "line 4: nodes[0].port: \"x\" is not a number"}},
      {"a negative port",
       "nodes:\n  - name: a\n    port: -5\n",
       "failed to unmarshal config content, err: yaml: line 3: cannot decode \"-5\" into "
       "Nodes[0].Port (unsigned integer)",
       {"line 3: nodes[0].port: \"-5\" is not a whole number of 0 or more in range"}},
      {"bad duration",
       "nodes:\n  - name: a\n    interval: soon\n",
       "failed to unmarshal config content, err: yaml: line 3: invalid duration for "
       "Nodes[0].RuleCommons.Interval: time: invalid duration \"soon\"",
       {"line 3: nodes[0].interval: \"soon\" is not a duration (time: invalid duration \"soon\"); "
        "write one such as 90s, 5m or 1h30m"}},
      {"a list where a list of mappings belongs",
       "nodes: {name: a}\n",
       "failed to unmarshal config content, err: yaml: line 1: cannot decode a mapping into Nodes "
       "(list)",
       {"line 1: nodes: a mapping is not a list"}},
      {"a secret of the wrong shape is not quoted",
       "nodes:\n  - name: h\n    type: http_output\n    headers: 'Authorization: Bearer s3cr3t'\n",
       "failed to unmarshal config content, err: yaml: line 4: cannot decode a secret value into "
       "Nodes[0].Output.Headers (map)",
       {"line 4: nodes[0].headers: a secret value is not a mapping of keys to values"}},
      {"more nodes than a graph may hold",
       "nodes:\n" +
           [] {
             std::string many;
             for (size_t i = 0; i <= kMaxNodes; ++i) many += "  - {name: n, type: mask}\n";
             return many;
           }(),
       "failed to unmarshal config content, err: yaml: line 10002: the graph has 10001 nodes, at "
       "most 10000 are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Unmarshal(c.text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.error);
    const auto* problems = cfg.error().Find<Problems>();
    EXPECT_EQ(problems ? problems->Lines() : std::vector<std::string>{}, c.readable);
  }
}

TEST(Unmarshal, ErrorsNeverCarryTheDocument) {
  auto cfg = Unmarshal(
      "nodes:\n  - name: s3\n    type: s3_output\n    aws_sec_key: top-secret\n    oops: 1\n");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().message(), Not(HasSubstr("top-secret")));
}

TEST(Render, WritesSectionsInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view rendered;
  };
  const Case cases[] = {
      {"version alone", "version: v3\n", "version: v3\n"},
      {"last_updated and org_id are read, never written",
       "version: v3\nlast_updated: 2024-05-01T10:00:00Z\norg_id: org-1\n", "version: v3\n"},
      {"TLS with only ca_file writes the seven always-written keys",
       "nodes:\n  - name: t\n    type: tcp_input\n    tls:\n      ca_file: /ca.pem\n",
       "nodes:\n  - name: t\n    type: tcp_input\n    tls:\n      ignore_certificate_check: "
       "false\n      ca_file: /ca.pem\n      ca_path: \"\"\n      crt_file: \"\"\n      key_file: "
       "\"\"\n      key_password: \"\"\n      client_auth_type: \"\"\n"},
      {"sections in order, an empty line between them",
       "nodes:\n  - name: a\n    type: memory_input\nlinks:\n  - from: a\n    to: b\nsettings:\n  "
       "tag: t\nversion: v3\n",
       "version: v3\n\nsettings:\n  tag: t\n\nlinks:\n  - from: a\n    to: b\n\nnodes:\n  - name: "
       "a\n    type: memory_input\n"},
      {"a set log record writes its level", "settings:\n  log:\n    secure_logging: true\n",
       "settings:\n  log:\n    level: \"\"\n    secure_logging: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Unmarshal(c.text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto text = cfg->GetConfigYmlContent();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.rendered);
  }
}

TEST(Render, DocumentsDifferingOnlyInLoadStampsRenderAlike) {
  auto a = Unmarshal("version: v3\nlast_updated: 2024-05-01T10:00:00Z\norg_id: a\n");
  auto b = Unmarshal("version: v3\norg_id: b\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->OrgID, "a");
  EXPECT_EQ(*a->GetConfigYmlContent(), *b->GetConfigYmlContent());
}

TEST(Fixture, EveryNodeTypeDecodesValidatesRendersAndMasksCredentials) {
  auto cfg = Unmarshal(ReadFixture("graph_all_nodes.yml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Nodes.size(), 61u);
  ValidationError report;
  auto valid = ValidateConfigV3(*cfg, report, testing::WithTestCatalogue());
  EXPECT_TRUE(valid) << valid.error().message();

  auto text = cfg->GetConfigYmlContent();
  ASSERT_TRUE(text) << text.error().message();
  auto again = Unmarshal(*text);
  ASSERT_TRUE(again) << again.error().message() << "\n" << *text;
  EXPECT_TRUE(codec::RecordEqual<Config>(*cfg, *again));
  EXPECT_EQ(*again->GetConfigYmlContent(), *text);

  // Custom fields keep document order.
  auto slack_it = std::find_if(cfg->Nodes.begin(), cfg->Nodes.end(),
                               [](const Node& n) { return n.Name == "slack"; });
  ASSERT_NE(slack_it, cfg->Nodes.end());
  const Node& slack = *slack_it;
  ASSERT_TRUE(slack.Output.NotifyContent);
  EXPECT_EQ(slack.Output.NotifyContent->CustomFields.entries.front().first, "zeta");

  std::string printed;
  for (const auto& n : cfg->Nodes) printed += Sprintf("%+v\n", n);
  EXPECT_THAT(printed, HasSubstr("Password:********"));
  EXPECT_THAT(printed, HasSubstr("https://hook.example"));
  EXPECT_THAT(printed, Not(HasSubstr("secret")));
}

TEST(Links, NamesCarryThePathAfterTheFromNode) {
  EXPECT_EQ(GetLinkName("a", "b", ""), "|from=a,to=b|");
  EXPECT_EQ(GetLinkName("a", "b", "failure"), "|from=a.failure,to=b|");
  EXPECT_EQ((Link{"a", "failure", "b"}.Name()), "|from=a.failure,to=b|");
}

TEST(NodeReferences, DiffAgainstAnotherDocumentOrNone) {
  auto doc = [](std::initializer_list<std::string_view> refs) {
    Config c;
    for (auto r : refs) {
      Node n;
      n.Output.NodeReference = r;
      c.Nodes.push_back(n);
    }
    c.Nodes.push_back(Node{});  // a node without a reference
    return c;
  };
  Config a = doc({"r1", "r2"});
  Config b = doc({"r2", "r3"});
  using Set = std::set<std::string>;
  EXPECT_EQ(a.GetNodeReferencesDiff(&b), std::make_pair(Set{"r1"}, Set{"r3"}));
  EXPECT_EQ(a.GetNodeReferencesDiff(nullptr), std::make_pair(Set{"r1", "r2"}, Set{}));
  EXPECT_TRUE(a.HasNodeReference());
  EXPECT_FALSE(Config{}.HasNodeReference());
}

TEST(Output, FeaturesAreReadAsDataSetKinds) {
  Output o;
  o.Features = "metric,log";
  auto f = o.GetFeatures();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->Contains("log"));
  EXPECT_FALSE(f->Contains("alert"));
  o.Features = "bogus";
  EXPECT_FALSE(o.GetFeatures());
}

class OtherConfig final : public model::IConfig {
 public:
  Result<std::string> GetConfigYmlContent() const override { return std::string(); }
  std::chrono::system_clock::time_point GetLastUpdated() const override { return {}; }
  std::string GetLogLevel() const override { return ""; }
  std::string GetOrgID() const override { return ""; }
  std::string GetTag() const override { return ""; }
  model::ConfigVersion GetVersion() const override { return "v2"; }
  void SetLastUpdated(std::chrono::system_clock::time_point) override {}
  void SetOrgID(std::string) override {}
  void SetTag(std::string) override {}
  Result<void> Validate() override { return Ok(); }
};

TEST(CastConfigToV3, ReturnsTheRecordOrNamesTheHeldType) {
  Config cfg;
  cfg.Version = "v3";
  const model::IConfig& held = cfg;
  auto got = CastConfigToV3(held);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, &cfg);
  auto other = CastConfigToV3(OtherConfig{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "this is not a v3 config type, config type is fq::config::v3::(anonymous "
            "namespace)::OtherConfig");
}

TEST(IConfig, SettersAndTag) {
  auto cfg = Unmarshal("version: v3\nsettings:\n  log:\n    level: debug\n");
  ASSERT_TRUE(cfg);
  cfg->SetOrgID("org");
  cfg->SetTag("mine");
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  cfg->SetLastUpdated(t);
  EXPECT_EQ(cfg->GetOrgID(), "org");
  EXPECT_EQ(cfg->GetLastUpdated(), t);
  EXPECT_EQ(cfg->GetLogLevel(), "debug");
  EXPECT_EQ(cfg->GetVersion(), "v3");
  unsetenv("FQ_TAG_OVERRIDE");
  EXPECT_EQ(cfg->GetTag(), "mine");
  setenv("FQ_TAG_OVERRIDE", "override", 1);
  EXPECT_EQ(cfg->GetTag(), "override");
  unsetenv("FQ_TAG_OVERRIDE");
  EXPECT_EQ(Config{}.GetTag(), "Brim");
}

}  // namespace
}  // namespace fq::config::v3
