// What a workflow run takes from the backend before it starts: the organisation's data
// preferences with the document's section merged in and "log" removed, and the onboarding
// decision with its source interval and rate limiter.
#include "fq/agent/workflow_backend.h"

#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;

class ScriptedBackend final : public test::ForwardingAdminClient {
 public:
  Result<model::DataPreferences> GetDataPreferences(const Context&) override {
    ++calls;
    if (fail) return Errorf("backend unreachable");
    return prefs;
  }
  Result<std::optional<model::OrgState>> GetOrgState(const Context&) override {
    return state;
  }
  model::DataPreferences prefs;
  std::optional<model::OrgState> state;
  bool fail = false;
  int calls = 0;
};

TEST(WorkflowBackendStart, DataPreferencesFromTheBackendWithTheSectionMergedIn) {
  ScriptedBackend backend;
  backend.prefs.Toggles = std::map<model::DataSetType, model::DataSetToggles>{
      {"metric", {.Ingest = true, .FrontEnd = false}}, {"log", {.Ingest = true, .FrontEnd = true}}};
  backend.prefs.ClusterReportFrequency = 5min;
  test::CaptureLogger log;
  config::v2::DataPreferences section;
  section.ClusterPattern = false;
  section.Metrics = true;

  WorkflowBackendRequest disabled{.admin = &backend, .data_preferences = section};
  auto off = PrepareWorkflowBackend(Background(), log, disabled);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->data_preferences.Toggles) << "no preferences without the backend";
  EXPECT_EQ(backend.calls, 0);

  WorkflowBackendRequest enabled{.enabled = true, .admin = &backend, .data_preferences = section};
  auto on = PrepareWorkflowBackend(Background(), log, enabled);
  ASSERT_TRUE(on) << on.error().message();
  const auto& toggles = *on->data_preferences.Toggles;
  EXPECT_EQ(toggles.at("metric"), (model::DataSetToggles{true, true})) << "both switches set";
  EXPECT_EQ(toggles.at("cluster_pattern"), (model::DataSetToggles{false, false}));
  EXPECT_FALSE(toggles.contains("log")) << "the backend pusher never forwards logs";
  EXPECT_TRUE(log.Has("Found 'log' type in data preferences."));
  EXPECT_EQ(on->data_preferences.ClusterReportFrequency, 5min);
  EXPECT_FALSE(on->onboarding);
  EXPECT_FALSE(on->rate_limiter);

  backend.fail = true;
  auto failed = PrepareWorkflowBackend(Background(), log, enabled);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to get data preferences of the org, err: backend unreachable");
}

TEST(WorkflowBackendStart, OnboardingDecision) {
  FakeClock clock;
  const std::string just_now = "2024-01-01T00:00:00.000Z";  // the fake clock's start
  struct Case {
    std::string name;
    std::string mode = "standalone";
    bool disable = false;
    std::string wait;
    std::optional<std::string> activated;
    bool onboarding;
    Duration interval = 10s;
  };
  const Case cases[] = {
      {.name = "activated just now", .activated = just_now, .onboarding = true},
      {.name = "own wait", .wait = "30", .activated = just_now, .onboarding = true,
       .interval = 30s},
      {.name = "wait not a number", .wait = "3x", .activated = just_now, .onboarding = true},
      {.name = "switched off", .disable = true, .activated = just_now, .onboarding = false},
      {.name = "processor", .mode = "processor", .activated = just_now, .onboarding = false},
      {.name = "long ago", .activated = "2023-01-01T00:00:00.000Z", .onboarding = false},
      {.name = "no state", .onboarding = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend;
    if (c.activated) backend.state = model::OrgState{.FirstAgentActivationDate = *c.activated};
    runtime::Vars vars;
    if (!c.wait.empty()) vars.Set("FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS", c.wait);
    test::CaptureLogger log;
    auto got = PrepareWorkflowBackend(Background(), log,
                                      {.enabled = true, .disable_onboarding = c.disable,
                                       .admin = &backend, .agent_mode = c.mode, .vars = &vars,
                                       .clock = &clock});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->onboarding, c.onboarding);
    EXPECT_EQ(static_cast<bool>(got->rate_limiter), c.onboarding);
    if (c.onboarding) {
      EXPECT_EQ(got->onboarding_source_interval, c.interval);
      EXPECT_TRUE(log.Has("Agent is in onboarding state."));
    }
  }
}

}  // namespace
}  // namespace fq::agent
