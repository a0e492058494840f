// The entry's leader election start: off unless enabled, never in aggregator mode, the lease in
// the agent's resource namespace, and an engine whose start timed out kept for later.
#include "fq/agent/runner/leader_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/kubernetes/fake_api_server.h"
#include "support/capture_logger.h"

namespace fq::agent {
namespace {

namespace kube = platform::kubernetes;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::kubernetes::FakeApiServer;
using ::testing::HasSubstr;

class LeaderStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.Start();
    vars.Set("FQ_LEADER_ELECTION_ENABLED", "1");
    vars.Set("FQ_K8S_RESOURCE_NAMESPACE", "observability");
  }
  std::vector<kube::LeaderOption> Extra() {
    return {kube::WithHolderIdentity("agent-a"), kube::WithInClusterOptions(api.InCluster()),
            kube::WithClock(clock), kube::WithLeaderLog([](std::string_view) {})};
  }
  // Starts in a task and lets the start's once-a-second look pass on the fake clock.
  std::shared_ptr<kube::K8sLeaderEngine> StartAndTick(Duration advance, size_t armed) {
    auto started = std::async(std::launch::async, [&] {
      return InitLeaderEngineIfEnabled(log, vars, "processor", Extra());
    });
    EXPECT_TRUE(clock.WaitForArmed(armed));
    clock.Advance(advance);
    return started.get();
  }

  test::CaptureLogger log;
  FakeClock clock;
  FakeApiServer api;
  runtime::Vars vars;
};

TEST_F(LeaderStartTest, OffUnlessEnabledAndNeverInAggregatorMode) {
  runtime::Vars off;
  EXPECT_EQ(InitLeaderEngineIfEnabled(log, off, "processor", Extra()), nullptr);
  EXPECT_TRUE(log.Has("Leader election is not enabled because FQ_LEADER_ELECTION_ENABLED is not '1'"));
  vars.Set("FQ_LEADER_ELECTION_ENABLED", "true");  // only "1" turns it on
  EXPECT_EQ(InitLeaderEngineIfEnabled(log, vars, "processor", Extra()), nullptr);
  vars.Set("FQ_LEADER_ELECTION_ENABLED", "1");
  EXPECT_EQ(InitLeaderEngineIfEnabled(log, vars, "aggregator", Extra()), nullptr);
  EXPECT_TRUE(log.Has("Leader election is not enabled because agent is running in 'aggregator' mode"));
  EXPECT_EQ(api.Requests("POST", "leases"), 0u);
}

TEST_F(LeaderStartTest, LeadsWithTheLeaseInTheResourceNamespace) {
  auto engine = StartAndTick(seconds(1), 3);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->LeaseNamespace(), "observability");
  EXPECT_TRUE(api.Object("leases", "observability", "leader-election-lease").has_value());
  EXPECT_TRUE(engine->IsLeader());
  EXPECT_FALSE(log.Has("Failed to start leader election process"));
  StopLeaderEngine(log, engine);
  StopLeaderEngine(log, engine);  // a second stop is a warning
  EXPECT_TRUE(log.Has("Failed to stop leader election engine, err: "));
  StopLeaderEngine(log, nullptr);
}

TEST_F(LeaderStartTest, AStartThatTimedOutKeepsTheEngine) {
  api.SetInterceptor([](const net::ServerRequest& req, net::ServerResponse& resp) {
    if (req.method != "PUT" || req.path.find("/leases/") == std::string::npos) return false;
    resp.status = 500;
    return true;
  });
  auto engine = StartAndTick(kube::kLeaderStartTimeout, 3);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->IsLeader());
  EXPECT_THAT(log.Messages().back(),
              HasSubstr("Failed to start leader election process. Agent will continue running "
                        "but some functionality might be broken such as k8s event tailing, err: "
                        "leader check timed out after 15s"));
  StopLeaderEngine(log, engine);
  EXPECT_FALSE(log.Has("Failed to stop leader election engine"));
}

// The entry hands the engine the namespace the engine itself would choose from the same
// environment: FQ_K8S_RESOURCE_NAMESPACE first, then K8S_RESOURCE_NAMESPACE.
TEST_F(LeaderStartTest, TheEntryAndTheEngineReadTheSameNamespaceSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> fq, plain;
    std::string want;
  };
  const Case cases[] = {
      {"the agent's setting", "fq-ns", std::nullopt, "fq-ns"},
      {"the engine's own name", std::nullopt, "plain-ns", "plain-ns"},
      {"both: the agent's wins", "fq-ns", "plain-ns", "fq-ns"},
      {"an empty agent's setting counts as unset", "", "plain-ns", "plain-ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Vars env_vars;
    if (c.fq) env_vars.Set(kube::kResourceNamespaceVar, *c.fq);
    auto getenv = [&c](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == kube::kResourceNamespaceVar) return c.fq;
      if (std::string_view(name) == kube::kLeaseNamespaceVar) return c.plain;
      return std::nullopt;
    };
    EXPECT_EQ(LeaseNamespace(log, env_vars, getenv), c.want);
    auto options = Extra();
    options.push_back(kube::WithGetenv(getenv));
    auto engine = kube::K8sLeaderEngine::New(std::move(options));
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ((*engine)->LeaseNamespace(), c.want);
  }
}

TEST_F(LeaderStartTest, AnEngineThatCannotBeMadeIsNone) {
  test::TempDir empty("k8s-sa");
  auto extra = Extra();
  extra.push_back(kube::WithInClusterOptions(
      {[](const char*) -> std::optional<std::string> { return std::nullopt; },
       empty.path().string()}));
  extra.push_back(kube::WithInitBudget(seconds(1)));
  auto made = std::async(std::launch::async, [&] {
    return InitLeaderEngineIfEnabled(log, vars, "processor", std::move(extra));
  });
  // The pauses between attempts pass on the fake clock until the start gives up; a pause armed
  // only after an advance is caught by the next round, so the start never waits on a clock that
  // no longer moves.
  for (int round = 0;
       round < 60 && made.wait_for(milliseconds(0)) != std::future_status::ready; ++round) {
    if (clock.WaitForArmed(1, seconds(1))) clock.Advance(seconds(2));
  }
  ASSERT_EQ(made.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(made.get(), nullptr);
  EXPECT_TRUE(log.Has("Failed to obtain leader engine. Agent will continue running but some "
                      "functionality might be broken such as k8s event tailing, err: "));
}

}  // namespace
}  // namespace fq::agent
