#include "fq/stats/health/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fq/codec/record.h"
#include "stats/health_support.h"

namespace fq::stats::health {
namespace {

using ::testing::HasSubstr;

model::Health Make(std::initializer_list<std::pair<std::string, Value>> metrics,
                   std::string status = "ok") {
  model::Health h;
  h.Status = std::move(status);
  for (const auto& [k, v] : metrics) h.Metrics.Set(k, v);
  return h;
}

TEST(EntryBuilder, PropertiesAndCounts) {
  struct Case {
    const char* name;
    bool onboarding;
    model::Health health;
    std::string properties;
    double error_count;
  };
  const Case cases[] = {
      {"sorted keys, onboarding, reserved keys left out", true,
       Make({{"component", Value("tailer")},
             {"running", Value(true)},
             {"error.count", Value(2.0)},
             {"source", Value("/var/log/a.log")}}),
       R"({"error.count":2,"onboarding":true,"source":"/var/log/a.log"})", 2},
      {"html characters escaped", false, Make({{"q", Value("<a href=\"x\">&</a>")}}),
       R"({"q":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})", 0},
      {"a metric named onboarding is replaced", true, Make({{"onboarding", Value("no")}}),
       R"({"onboarding":true})", 0},
      {"counts that are not 64-bit floats read as 0", false,
       Make({{"error.count", Value::Int64(7)}, {"component", Value::Int64(3)}}),
       R"({"error.count":7})", 0},
      {"unencodable value gives an empty object", false,
       Make({{"lag", Value(std::numeric_limits<double>::quiet_NaN())}}), "{}", 0},
      {"no metrics", false, Make({}), "{}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLogger log;
    EntryBuilder b({"org", "conf", "tag", "host", c.onboarding}, *log.logger);
    std::string_view type;
    if (const Value* t = c.health.Metrics.Find("component")) type = t->AsText().value_or("");
    auto e = b.Build(c.health, "comp-1", type, true, 1'700'000'000'000);
    EXPECT_EQ(e.Properties, c.properties);
    EXPECT_EQ(e.ErrorCount, c.error_count);
    EXPECT_EQ(e.Type, "agentComponentHealth");
    EXPECT_EQ(e.Timestamp, 1'700'000'000'000);
    if (std::string(c.name).starts_with("unencodable")) {
      EXPECT_EQ(log.lines->Count("Failed to marshaling properties, component: comp-1, "
                                 "propertiesMap: map[lag:NaN], err: "),
                1u);
    } else {
      EXPECT_EQ(log.lines->Count("ERROR"), 0u);
    }
  }
}

TEST(EntryBuilder, EntryFieldsAndJson) {
  testing::TestLogger log;
  EntryBuilder b({"org", "conf", "tag", "host", false}, *log.logger);
  auto h = Make({{"component", Value("router")},
                 {"error.count", Value(1.5)},
                 {"error.count.ten_minutes", Value(0.5)},
                 {"success.count", Value(10.0)},
                 {"success.count.ten_minutes", Value(4.0)}},
                "nok");
  auto e = b.Build(h, "router-1", "router", false, 1000);
  EXPECT_EQ(e.SuccessCount, 10);
  EXPECT_EQ(e.SuccessCountTenMinutes, 4);
  EXPECT_EQ(e.ErrorCountTenMinutes, 0.5);
  auto json = codec::EncodeJson(e);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"org_id":"org","conf_id":"conf","tag":"tag","host":"host",)"
                   R"("type":"agentComponentHealth","name":"router-1","component":"router",)"
                   R"("status":"nok","error_count":1.5,"error_count_ten_minutes":0.5,)"
                   R"("success_count":10,"success_count_ten_minutes":4,)"
                   R"("properties":"{\"error.count\":1.5,\"error.count.ten_minutes\":0.5,)"
                   R"(\"success.count\":10,\"success.count.ten_minutes\":4}","timestamp":1000})");
  EXPECT_EQ(e.UnixTimestamp(), 1);
}

}  // namespace
}  // namespace fq::stats::health
