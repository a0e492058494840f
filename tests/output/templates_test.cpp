#include "fq/output/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fq::output {
namespace {

using ::testing::HasSubstr;

model::ObservationGroup GroupWith(std::map<std::string, std::string> tags) {
  model::ObservationGroup g;
  g.Attributes = std::make_shared<model::ObservationAttributes>();
  g.Attributes->SourceName = "app.log";
  g.Attributes->CustomTags = std::move(tags);
  return g;
}

TEST(CustomTags, DelimitersMissingKeysAndTheIntegrationTag) {
  auto templates = ParseCustomTagTemplateMappings({
      {"square", "[[ .Source ]]-{{ .Tag }}"},
      {"curly", "{{ .CustomTags.team }}"},
      {"missing", "{{ .CustomTags.app }}"},
      {"half", "[[ {{ .Host }}"},
  });
  ASSERT_TRUE(templates) << templates.error().message();
  auto g = GroupWith({{"team", "core"}});
  model::Observation o;
  auto tags = FetchCustomTags(
      &g, &o, "prod", *templates, [] { return "h1"; }, "cfg", false);
  EXPECT_EQ(tags["square"], "app.log-{{ .Tag }}");
  EXPECT_EQ(tags["curly"], "core");
  EXPECT_FALSE(tags.contains("missing")) << "\"<no value>\" adds no tag";
  EXPECT_EQ(tags["half"], "[[ h1");
  EXPECT_FALSE(tags.contains("integration"));

  EXPECT_TRUE(FetchCustomTags(&g, &o, "prod", {}, nullptr, "cfg", true).empty())
      << "no templates, no tags, also with the integration tag asked for";
  auto with = FetchCustomTags(
      &g, &o, "prod", *templates, [] { return "h1"; }, "cfg", true);
  EXPECT_EQ(with["integration"], "fernquill");
}

TEST(CustomTags, AFailingTemplateNamesItsTag) {
  auto bad = ParseCustomTagTemplateMappings({{"broken", "{{ .Tag "}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to parse template for \"broken\", err: "));
}

}  // namespace
}  // namespace fq::output
