#include "fq/model/core.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "fq/codec/record.h"
#include "fq/model/records.h"

namespace fq::model {
namespace {

TEST(DeploymentMode, TableWithAFakeEnvironment) {
  struct Case {
    std::optional<std::string> fq_mode;  // nullopt: unset
    std::string mode;
    std::optional<std::string> line;  // the info line, when one is written
  };
  const Case cases[] = {
      {std::nullopt, "prod", std::nullopt},
      {"", "prod", std::nullopt},
      {"production", "prod", "backend deployment mode: production"},
      {"PROD ", "prod", "backend deployment mode: prod"},
      {"Unknown", "prod", "backend deployment mode: unknown"},
      {" Staging", "staging", "backend deployment mode: staging"},
      {"local", "local", "backend deployment mode: local"},
      {"dev", "prod", "backend deployment mode: dev"},
      {"   ", "prod", "backend deployment mode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fq_mode.value_or("<unset>"));
    std::optional<std::string> logged;
    auto getenv = [&](std::string_view name) {
      EXPECT_EQ(name, "FQ_MODE");
      return c.fq_mode.value_or("");
    };
    const std::string parsed = ParseMode(getenv, [&](const std::string& l) { logged = l; });
    EXPECT_EQ(ModeFor(parsed), c.mode);
    EXPECT_EQ(logged, c.line);
  }
}

TEST(DeploymentMode, IsComputedOnceForTheProcess) {
  const std::string& first = GetMode();
  EXPECT_EQ(&first, &GetMode());
  EXPECT_TRUE(first == "prod" || first == "staging" || first == "local");
}

TEST(RecordingInterval, ReadsTheSettingAndSaysSo) {
  using Line = RecordingIntervalReading::Line;
  struct Case {
    std::string_view value;
    Duration interval;
    Line line;
    std::string_view message;
  };
  const Case cases[] = {
      {"", std::chrono::seconds(60), Line::kNone, ""},
      {"30s", std::chrono::seconds(30), Line::kInfo,
       "Agent will use custom recording interval 30s as specified by FQ_RECORDING_INTERVAL env "
       "var"},
      {"30", std::chrono::seconds(60), Line::kWarn,
       "Invalid FQ_RECORDING_INTERVAL=\"30\" so agent will use default recording interval 1m0s"},
      {"1m30s", std::chrono::seconds(90), Line::kInfo,
       "Agent will use custom recording interval 1m30s as specified by FQ_RECORDING_INTERVAL env "
       "var"},
      {"0s", Duration(0), Line::kInfo,
       "Agent will use custom recording interval 0s as specified by FQ_RECORDING_INTERVAL env "
       "var"},
      {"-5s", std::chrono::seconds(-5), Line::kInfo,
       "Agent will use custom recording interval -5s as specified by FQ_RECORDING_INTERVAL env "
       "var"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ReadRecordingInterval(c.value, kDefaultRecordingInterval, kRecordingIntervalVar);
    EXPECT_EQ(r.interval, c.interval);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(SharedTables, EssentialMetricsLookUpTheNameBeforeTheFirstPoint) {
  EXPECT_TRUE(IsEssentialMetric("incoming_lines.count"));
  EXPECT_TRUE(IsEssentialMetric("heartbeat"));
  EXPECT_FALSE(IsEssentialMetric("incoming.lines"));
  EXPECT_EQ(EssentialMetrics().size(), 6u);
}

TEST(SharedTables, FixedContents) {
  EXPECT_TRUE(IncomingOutgoingMetricNames().contains("outgoing_bytes.sum"));
  EXPECT_FALSE(IncomingOutgoingMetricNames().contains("outgoing_bytes.count"));
  EXPECT_EQ(IncomingOutgoingMetricNames().size(), 7u);
  EXPECT_EQ(IncomingStatMetrics().size(), 2u);
  EXPECT_EQ(HealthComponents().size(), 16u);
  EXPECT_EQ(QueryFieldAliases().at("fq.cluster.name"), "fq.tag");
  EXPECT_FALSE(QueryFieldAliases().contains("source_type"));
  EXPECT_EQ(ResourceStatNames().size(), 17u);
  EXPECT_EQ(ProcessorDataSets().size(), 5u);
  EXPECT_EQ(LeadingDigits("15Minute"), "15");
  EXPECT_EQ(LeadingDigits("Minute"), "");
}

TEST(SmallRecords, LabelGroupMap) {
  using Groups = std::map<std::string, std::set<std::string>>;
  struct Case {
    std::map<std::string, std::vector<std::string>> grouping;
    Groups want;
  };
  const Case cases[] = {
      {{{"g1", {"a", "b", "c"}}}, {{"a", {"b", "c"}}, {"b", {"a", "c"}}, {"c", {"a", "b"}}}},
      {{{"g", {"a"}}}, {}},
      {{{"g", {"a", "a"}}}, {{"a", {"a"}}}},
      {{{"g1", {"a", "b"}}, {"g2", {"a", "c"}}}, {{"a", {"b", "c"}}, {"b", {"a"}}, {"c", {"a"}}}},
  };
  for (const auto& c : cases) {
    CaptureFlushCustom custom;
    custom.LabelGrouping = c.grouping;
    custom.FallbackMode = "local_all";
    EXPECT_EQ(custom.LabelGroupMap(), c.want);
  }
}

TEST(SmallRecords, EventHubConnectionString) {
  struct Case {
    std::string_view conn;
    std::string endpoint;
    std::string path;
  };
  const Case cases[] = {
      {"Endpoint=E1;EntityPath=hub", "E1", "hub"},
      {"Endpoint=sb://x/;SharedAccessKey=abc=;EntityPath=hub", "sb://x/", "hub"},
      {"endpoint=x;EntityPath=", "", ""},
      {";;Endpoint=a;Endpoint=b;", "b", ""},
      {"Endpoint=a=b", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto hub = ParseEventHubConnStr(c.conn);
    EXPECT_EQ(hub.Endpoint, c.endpoint);
    EXPECT_EQ(hub.EntityPath, c.path);
  }
}

}  // namespace
}  // namespace fq::model

#include "support/capture_logger.h"

namespace fq::model {
namespace {

TEST(RecordingInterval, WritesItsLinesToTheLogger) {
  struct Case {
    const char* value;
    Duration want;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"30s",
       std::chrono::seconds(30),
       {"INFO Agent will use custom recording interval 30s as specified by "
        "FQ_RECORDING_INTERVAL env var"}},
      {"30",
       std::chrono::seconds(60),
       {"WARN Invalid FQ_RECORDING_INTERVAL=\"30\" so agent will use default recording "
        "interval 1m0s"}},
      {nullptr, std::chrono::seconds(60), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    runtime::Vars vars;
    if (c.value) vars.Set("FQ_RECORDING_INTERVAL", c.value);
    fq::test::CaptureLogger log;
    EXPECT_EQ(
        RecordingInterval(kDefaultRecordingInterval, kRecordingIntervalVar, vars, *log.logger),
        c.want);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

}  // namespace
}  // namespace fq::model

#include "fq/model/platform_paths.h"

namespace fq::model {
namespace {

TEST(PlatformPaths, LinuxFormsLiveUnderTheUsualPlaces) {
#ifndef _WIN32
  EXPECT_EQ(kDefaultDataDir, "/var/lib/fernquill");
  EXPECT_EQ(kServiceAccountDir, "/var/run/secrets/kubernetes.io/serviceaccount");
  EXPECT_EQ(kPodLogGlob, "/var/log/pods/*/*/*.log");
  EXPECT_EQ(kPathSeparator, '/');
#endif
  EXPECT_EQ(kDefaultCursorFileName, "cursor.json");
}

}  // namespace
}  // namespace fq::model

namespace fq::model {
namespace {

TEST(SmallRecords, TLSKeepsItsKeysAndMasksThePassword) {
  TLS tls;
  tls.CAFile = "/etc/ca.pem";
  tls.KeyPassword = "hunter2";
  auto json = codec::EncodeJson(tls);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, R"({"ca_file":"/etc/ca.pem","key_password":"hunter2"})");
  const std::string text = Sprintf("%+v", tls);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("KeyPassword:********"), std::string::npos) << text;
}

}  // namespace
}  // namespace fq::model
