#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/graph/nodespec/manager.h"

namespace fq::graph::nodespec {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Names(const std::vector<DataType>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(t.Name);
  return out;
}

TEST(Catalogue, LookUps) {
  auto m = NewManager();
  auto file = m->MustGetNodeSpecOfType("file_input");
  ASSERT_TRUE(file);
  EXPECT_THAT(Names(file->OutgoingDataTypes), ElementsAre("log"));
  EXPECT_EQ(file->InputDisplayString, "");
  EXPECT_FALSE(m->MustGetNodeSpecOfType("File_input"));
  EXPECT_FALSE(m->MustGetNodeSpecOfType(""));

  auto observer = m->MustGetNodeSpecOfType("observer");
  ASSERT_TRUE(observer);
  EXPECT_EQ(observer->IncomingDataTypes.size(), 14u);
  EXPECT_EQ(observer->OutgoingDataTypes.size(), 14u);
  EXPECT_EQ(observer->InputDisplayString, "mixed");
  EXPECT_EQ(observer->OutputDisplayString, "mixed");

  auto s3 = m->MustGetNodeSpecOfType("s3_output");
  ASSERT_TRUE(s3);
  EXPECT_THAT(Names(s3->IncomingDataTypes), ElementsAre("log"));
  EXPECT_THAT(Names(s3->GetInternalIncomingDataTypes()), ElementsAre("archive"));

  auto health = m->MustGetNodeSpecOfType("fq_node_health_input");
  ASSERT_TRUE(health);
  EXPECT_THAT(Names(health->OutgoingDataTypes), ElementsAre("health"));
  EXPECT_EQ(health->Config.Visibility, "advanced");
  EXPECT_TRUE(health->Config.AtMostOnce);
  EXPECT_EQ(health->OutputDisplayString, "health");

  auto l2p = m->MustGetNodeSpecOfType("log_to_pattern");
  EXPECT_EQ(l2p->InputDisplayString, "log");
  EXPECT_EQ(l2p->OutputDisplayString, "pattern & sample");
  EXPECT_EQ(m->MustGetNodeSpecOfType("openmetrics_output")->InputDisplayString, "mixed");
  EXPECT_EQ(m->MustGetNodeSpecOfType("route")->PredefinedPaths,
            (std::vector<Path>{{"unmatched", "success"}}));
  EXPECT_EQ(m->MustGetNodeSpecOfType("base64_decode")->PredefinedPaths,
            (std::vector<Path>{{"", "success"}, {"failure", "failure"}}));
  EXPECT_TRUE(m->MustGetNodeSpecOfType("mask")->MutatesOutgoing());
  EXPECT_FALSE(m->MustGetNodeSpecOfType("regex_filter")->MutatesOutgoing());
  auto memory = m->MustGetNodeSpecOfType("memory_input");
  EXPECT_TRUE(memory->NodeSubcategories.empty());
  EXPECT_TRUE(memory->Config.NotVisible);
}

TEST(Catalogue, RowCountsInCatalogueOrder) {
  EXPECT_EQ(GetInputs().size(), 19u);
  EXPECT_EQ(GetProcessors().size(), 22u);
  EXPECT_EQ(GetOutputs().size(), 23u);
  auto all = NewManager()->GetNodeSpecCollection().Specs;
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().NodeType, "file_input");
  EXPECT_EQ(all[19].NodeType, "route");
  EXPECT_EQ(all[41].NodeType, "elastic_output");
  EXPECT_EQ(all.back().NodeType, "webhook_output");
}

TEST(Catalogue, NoOpManagerAnswersNothing) {
  NoOpManager m;
  EXPECT_FALSE(m.MustGetNodeSpecOfType("file_input"));
  EXPECT_TRUE(m.GetNodeSpecCollection().Specs.empty());
  auto [collection, without_form] = m.Configure();
  EXPECT_TRUE(collection.Specs.empty());
  EXPECT_TRUE(without_form.empty());
}

}  // namespace
}  // namespace fq::graph::nodespec

#include "fq/graph/nodespec/records.h"

namespace fq::graph::nodespec {
namespace {

TEST(Catalogue, JsonOfOneSpecFollowsTheOmissionRules) {
  auto memory = NewManager()->MustGetNodeSpecOfType("memory_input");
  ASSERT_TRUE(memory);
  auto json = codec::EncodeJson(*memory);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("node_category":"input")"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("subcategories":)"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("node_type":"memory_input")"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("outputDisplayString":"log")"));
  EXPECT_THAT(*json, ::testing::Not(::testing::HasSubstr("inputDisplayString")));
  EXPECT_THAT(*json, ::testing::Not(::testing::HasSubstr("predefined_paths")));
}

}  // namespace
}  // namespace fq::graph::nodespec
