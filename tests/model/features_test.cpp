/*
 * Checks how a comma-separated feature text becomes a set of feature kinds. One table drives the
 * two readers, NewFeatures and NewFeaturesV3, through defaults, aliases, group names and errors,
 * with options for agent mode and configuration version. The remaining cases cover partial reads,
 * merging and the options kept in the result.
 */
#include "fq/model/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fq::model {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(Features, ReadsFeatureTexts) {
  // An empty error means the read must succeed and give exactly these kinds. v3_reader picks the
  // function to call and is separate from the config version option, which changes how a single
  // name expands.
  struct Case {
    std::string_view name;
    std::string_view text;
    bool v3_reader;
    std::vector<FeaturesOption> options;
    std::vector<std::string> kinds;
    std::string_view error;
  };
  const std::vector<std::string> v2_default = {"metric", "fqac", "cluster_pattern"};
  const std::vector<std::string> v3_default = {
      "metric", "fqac", "cluster_pattern", "cluster_sample", "cluster_pattern_and_sample", "log",
      "alert",  "topk"};
  // An empty text means the default set, but an empty piece between or after commas is an unknown
  // type, so its message ends in a blank. The processor mode filters after expansion: the default
  // metric, fqac, cluster_pattern shrinks to metric, fqac.
  const Case cases[] = {
      {"ALL", "ALL", false, {}, v2_default, ""},
      {"empty", "", false, {}, v2_default, ""},
      {"v3 ALL", "ALL", true, {}, v3_default, ""},
      {"v3 empty", "", true, {}, v3_default, ""},
      {"blanks and case", " Metric , Log ", false, {}, {"metric", "log"}, ""},
      {"empty piece", "metric,,log", false, {}, {}, "unknown feature type "},
      {"trailing comma", "metric,", false, {}, {}, "unknown feature type "},
      {"unknown", "metric,logs", false, {}, {}, "unknown feature type logs"},
      {"context is fqac", "context", false, {}, {"fqac"}, ""},
      {"fqac", "fqac", false, {}, {"fqac"}, ""},
      {"cluster",
       "cluster",
       false,
       {},
       {"cluster_pattern", "cluster_sample", "cluster_pattern_and_sample"},
       ""},
      {"pattern without v3", "cluster_pattern", false, {}, {"cluster_pattern"}, ""},
      {"pattern with v3",
       "cluster_pattern",
       false,
       {WithConfigVersion("v3")},
       {"cluster_pattern", "cluster_pattern_and_sample"},
       ""},
      {"sample with v3",
       "cluster_sample",
       false,
       {WithConfigVersion("v3")},
       {"cluster_sample", "cluster_pattern_and_sample"},
       ""},
      {"processor keeps metric only",
       "metric,alert,topk",
       false,
       {WithAgentMode("processor")},
       {"metric"},
       ""},
      {"processor default", "", false, {WithAgentMode("processor")}, {"metric", "fqac"}, ""},
      {"every single kind",
       "event,health,heartbeat,archive",
       false,
       {},
       {"event", "health", "heartbeat", "archive"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.v3_reader ? NewFeaturesV3(c.text, c.options) : NewFeatures(c.text, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Compared without order, so the tests do not depend on how the set is stored.
      EXPECT_THAT(got->ToList(), UnorderedElementsAreArray(c.kinds));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Features, PartialReadKeepsWhatCameBeforeTheUnknownItem) {
  // Returns the features and the error together. Reading stops at "bogus", so metric is in the set
  // and log, which follows it, is not.
  auto [features, err] = NewFeaturesPartial("metric,bogus,log", {});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(features.Contains("metric"));
  EXPECT_FALSE(features.Contains("log"));
}

TEST(Features, ZeroValueContainsNothingAndMergeMakesTheSet) {
  Features zero;
  // A default-constructed value answers false even for the empty name, and can be asked before
  // anything was merged into it.
  for (std::string_view kind : {"metric", "fqac", "log", ""}) EXPECT_FALSE(zero.Contains(kind));
  auto other = NewFeatures("log,alert");
  ASSERT_TRUE(other);
  zero.Merge(*other);
  EXPECT_THAT(zero.ToList(), UnorderedElementsAreArray({"log", "alert"}));

  Features empty_merge;
  // Merging two empty values must work and leave an empty list.
  empty_merge.Merge(Features{});
  EXPECT_TRUE(empty_merge.ToList().empty());
}

TEST(Features, OptionsAreKept) {
  const FeaturesOption options[] = {WithAgentMode("aggregator"), WithConfigVersion("v3")};
  auto got = NewFeatures("metric", options);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->agent_mode(), "aggregator");
  EXPECT_EQ(got->config_version(), "v3");
}

}  // namespace
}  // namespace fq::model
