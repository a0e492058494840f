/*
 * Checks the JSON form of the health records: which keys are omitted, that a nested configuration
 * survives decoding and encoding, and how a type error names its place.
 */
#include "fq/model/health_records.h"

#include <gtest/gtest.h>

#include "fq/codec/json.h"
#include "fq/codec/record.h"

namespace fq::model {
namespace {

using namespace std::chrono_literals;

TEST(HealthRecords, EmptyKeysAreLeftOut) {
  EXPECT_EQ(codec::EncodeJson(HealthEntry{}).value(), "{}");
  EXPECT_EQ(codec::EncodeJson(HealthReportConfiguration{}).value(), "{}");
  HealthEntry e;
  e.Name = "n";
  // A negative value is kept in the JSON because it is not zero. Converted to seconds, -999 gives
  // 0 and not -1, so the fraction is cut toward zero.
  e.Timestamp = -999;
  EXPECT_EQ(codec::EncodeJson(e).value(), R"({"name":"n","timestamp":-999})");
  EXPECT_EQ(e.UnixTimestamp(), 0);
}

TEST(HealthRecords, ReportConfigurationRoundTrip) {
  // Intervals are whole nanoseconds: 10000000000 is read as 10s and 60000000000 as 60s. The text
  // is also the expected output further down, so its keys must stand in the encoder's order.
  const std::string text =
      R"({"components":["a"],"allowed_hosts":["h1"],"enabled_until":"2024-05-01T10:00:00Z",)"
      R"("clusters":{"*":{"enabled_until":"2024-05-01T11:00:00Z","sample_rate":0.25,)"
      R"("allowed_hosts":["h2"],"components":["tail"],"report_interval":10000000000,)"
      R"("report_all_interval":600000000000,"override_hosts":{"h3":{"components":["x"],)"
      R"("report_interval":5000000000,"report_all_interval":60000000000}}}},)"
      R"("health_s3_upload":true})";
  auto conf = codec::DecodeJson<HealthReportConfiguration>(text);
  ASSERT_TRUE(conf) << conf.error().message();
  const auto& cluster = conf->Clusters.at("*");
  EXPECT_EQ(cluster.SampleRate, 0.25);
  EXPECT_EQ(cluster.ReportInterval, 10s);
  EXPECT_EQ(cluster.OverrideHosts.at("h3").ReportAllInterval, 60s);
  EXPECT_EQ(cluster.EnabledUntil, codec::ParseTime("2024-05-01T11:00:00Z").value());
  EXPECT_TRUE(conf->UseS3Upload);
  EXPECT_EQ(codec::EncodeJson(*conf).value(), text);

  auto changed = *conf;
  EXPECT_TRUE(codec::RecordEqual(*conf, changed));
  // The change sits three levels down, in a copy, so the comparison has to descend through both
  // maps to see it.
  changed.Clusters["*"].OverrideHosts["h3"].Components.push_back("y");
  EXPECT_FALSE(codec::RecordEqual(*conf, changed));

  auto bad =
      codec::DecodeJson<HealthReportConfiguration>(R"({"clusters":{"*":{"sample_rate":"x"}}})");
  ASSERT_FALSE(bad);
  // The path in the message uses the C++ field names and the map key, not the JSON names.
  EXPECT_NE(bad.error().message().find("Clusters[*].SampleRate"), std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace fq::model
