#include "fq/metrics/stats_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fq/metrics/internal/stats_server_state.h"

namespace fq::metrics::exp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PromMetric, SampleLines) {
  struct Case {
    PromMetric m;
    bool ts, lf;
    std::string want;
  };
  const Case cases[] = {
      {{"a.b-c", {{"z", "1"}, {"a", "x\"y"}}, 2, 0},
       true,
       true,
       "a_b_c{a=\"x\\\"y\",z=\"1\"} 2.000000\n"},
      {{"n", {}, 1.5, 0}, true, true, "n{} 1.500000\n"},
      {{"n", {{"l", "a\nb\\c"}}, 0, 0}, false, false, "n{l=\"a\\nb\\\\c\"} 0.000000"},
      {{"n/x", {{"label.one", "v"}}, -3.25, 1700000000000},
       true,
       false,
       "n_x{label_one=\"v\"} -3.250000 1700000000000"},
      {{"n", {}, 1, 1700000000000}, false, true, "n{} 1.000000\n"},
      // Outside names cannot break the line.
      {{"9lives:x y{z}", {{"a b=\"c", "v"}, {"1st:l", "w"}}, 1, 0},
       false,
       false,
       "_9lives:x_y_z_{_1st_l=\"w\",a_b__c=\"v\"} 1.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.m.String(c.ts, c.lf), c.want);
  }
}

class StatsServerState : public ::testing::Test {
 protected:
  void SetUp() override { internal::SetStartedForTesting(false); }
  void TearDown() override { internal::SetStartedForTesting(false); }
};

TEST_F(StatsServerState, PublishingBeforeTheStartIsDropped) {
  EXPECT_FALSE(Enabled());
  Publish("early", [] { return Value("x"); });
  internal::SetStartedForTesting(true);
  EXPECT_TRUE(Enabled());
  EXPECT_THAT(DebugVarsDocument(), Not(HasSubstr("early")));
  Publish("late", [] { return Value::Int64(3); });
  Publish("late", [] { return Value::Int64(4); });  // replaces
  EXPECT_THAT(DebugVarsDocument(), HasSubstr("\"fq\": {\"late\":4}"));
  UnPublish("late");
  EXPECT_THAT(DebugVarsDocument(), HasSubstr("\"fq\": {}"));
}

TEST_F(StatsServerState, DocumentMembersInNameOrder) {
  internal::SetStartedForTesting(true);
  PublishHealth("h", [] { return Value(true); });
  const std::string doc = DebugVarsDocument();
  const auto cmdline = doc.find("\"cmdline\"");
  const auto fq = doc.find("\"fq\"");
  const auto health = doc.find("\"health\": {\"h\":true}");
  const auto memstats = doc.find("\"memstats\"");
  ASSERT_NE(cmdline, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(cmdline, fq);
  EXPECT_LT(fq, health);
  EXPECT_LT(health, memstats);
  auto indented = IndentJson(doc);
  ASSERT_TRUE(indented) << indented.error().message();
  EXPECT_THAT(*indented, HasSubstr("\n    \"health\": {\n        \"h\": true\n    }"));
}

TEST_F(StatsServerState, HealthThatCannotBeEncodedBecomesOneErrorMember) {
  internal::SetStartedForTesting(true);
  PublishHealth("good", [] { return Value("ok"); });
  PublishHealth("bad", [] { return Value(ValueMap{{"ratio", Value(std::nan(""))}}); });
  const std::string doc = DebugVarsDocument();
  EXPECT_THAT(doc, HasSubstr("\"health\": {\"health_error\":\"json: unsupported value: NaN\"}"));
  UnPublishHealth("bad");
  EXPECT_THAT(DebugVarsDocument(), HasSubstr("\"health\": {\"good\":\"ok\"}"));
}

TEST_F(StatsServerState, MetricsBodyWritesEverySample) {
  internal::SetStartedForTesting(true);
  PublishProm("store", [] {
    return std::vector<PromMetric>{{"m.one", {{"k", "v"}}, 1, 0}, {"m.two", {}, 2, 5}};
  });
  EXPECT_EQ(MetricsBody(), "m_one{k=\"v\"} 1.000000\nm_two{} 2.000000 5\n");
  UnPublishProm("store");
  EXPECT_EQ(MetricsBody(), "");
}

TEST(IndentJson, RefusesBrokenDocuments) { EXPECT_FALSE(IndentJson("{\"a\":")); }

}  // namespace
}  // namespace fq::metrics::exp
