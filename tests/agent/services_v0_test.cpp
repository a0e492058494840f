// The workflow generation's data preferences and backend pusher operations.
#include <gtest/gtest.h>

#include <algorithm>

#include "fq/agent/services/backend_v0.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"

namespace fq::agent {
namespace {

using Toggles = std::map<model::DataSetType, model::DataSetToggles>;

class PreferencesAdmin final : public test::ForwardingAdminClient {
 public:
  Result<model::DataPreferences> GetDataPreferences(const Context&) override {
    if (err) return std::unexpected(*err);
    return prefs;
  }
  model::DataPreferences prefs;
  std::optional<Error> err;
};

TEST(InitDataPreferencesV0, TheSectionIsMergedAndLogIsAlwaysTurnedOff) {
  struct Case {
    std::string name;
    std::optional<Toggles> backend;
    std::optional<config::v2::DataPreferences> section;
    std::optional<Toggles> want;
    bool warned;
  };
  config::v2::DataPreferences log_on;
  log_on.Log = true;
  config::v2::DataPreferences metrics_off;
  metrics_off.Metrics = false;
  const Case cases[] = {
      {"a configured log is removed", Toggles{{"metric", {true, true}}}, log_on,
       Toggles{{"metric", {true, true}}}, true},
      {"metrics off turns both switches off", Toggles{{"metric", {true, true}}}, metrics_off,
       Toggles{{"metric", {false, false}}}, false},
      {"no backend toggles: the section's kinds only", std::nullopt, metrics_off,
       Toggles{{"metric", {false, false}}}, false},
      {"the backend's log is removed too", Toggles{{"log", {true, true}}, {"health", {true, false}}},
       std::nullopt, Toggles{{"health", {true, false}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CaptureLogger log;
    PreferencesAdmin admin;
    admin.prefs.Toggles = c.backend;
    auto got = InitDataPreferencesV0(Background(), log, true, admin, c.section);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Toggles, c.want);
    EXPECT_EQ(log.Has("Found 'log' type in data preferences."), c.warned);
  }
}

TEST(InitDataPreferencesV0, DisabledAsksNothingAndAFailureIsNamed) {
  test::CaptureLogger log;
  PreferencesAdmin admin;
  admin.err = Error("backend unavailable");
  auto off = InitDataPreferencesV0(Background(), log, false, admin, std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Toggles);
  auto failed = InitDataPreferencesV0(Background(), log, true, admin, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to get data preferences of the org, err: backend unavailable");
}

TEST(InitPusherV0, OnlyWhenEnabledAndCustomLabelsOnlyForExactlyOne) {
  test::CaptureLogger log;
  auto stoppers = runtime::NewStopRegister("test", std::chrono::seconds(5), log);
  model::DataPreferences prefs;
  prefs.Toggles = Toggles{{"cluster_pattern", {true, true}}, {"metric", {false, true}}};
  auto view = [&] {
    backend::pusher::PusherView rt;
    rt.admin = std::make_shared<test::ForwardingAdminClient>();
    rt.throttle = std::make_shared<model::NoOpThrottleManager>();
    rt.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
    rt.logger = log.logger;
    rt.org_id = "org-1";
    rt.host = "h";
    return rt;
  };
  runtime::Vars vars;
  auto none = InitPusherV0(Background(), false, prefs, nullptr, *stoppers, nullptr, view(), vars);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  model::ObservationAttributes a;
  a.LogType = "cluster_pattern";
  model::Observation o;
  o.StringValue = "x";
  o.Tags = {{"pattern_count", "1"}, {"team", "a"}};
  for (const auto& [value, labels] :
       std::vector<std::pair<std::string, bool>>{{"true", false}, {"1", true}}) {
    SCOPED_TRACE(value);
    vars.Set("FQ_ENABLE_CUSTOM_LABELS", value);
    auto p = InitPusherV0(Background(), true, prefs, nullptr, *stoppers, nullptr, view(), vars);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(*p);
    EXPECT_TRUE((*p)->Running());
    EXPECT_TRUE((*p)->Features().Contains("cluster_pattern"));
    EXPECT_FALSE((*p)->Features().Contains("metric"));
    EXPECT_EQ((*p)->CreateLog(a, o)->CustomLabels.contains("team"), labels);
  }
  // The register stops the pushers it was given.
  ASSERT_TRUE(stoppers->Stop(Background()));
  auto messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Fernquill-Backend-Pusher stopped"), 2);
}

}  // namespace
}  // namespace fq::agent
