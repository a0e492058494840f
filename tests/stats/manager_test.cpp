#include "fq/stats/health/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/metrics/internal/stats_server_state.h"
#include "fq/metrics/stats_server.h"
#include "fq/model/event/manager.h"
#include "fq/runtime/stop_register.h"
#include "stats/health_support.h"

namespace fq::stats::health {
namespace {

using namespace std::chrono_literals;
using model::HealthEntry;
using ::testing::ElementsAre;
using testing::FakeReporter;
using ::testing::HasSubstr;
using testing::Names;
using ::testing::Not;

using Conf = model::HealthReportConfiguration;
using Cluster = model::HealthReportConfigurationCluster;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : log(/*trace=*/true) {}
  ~ManagerTest() override {
    if (manager) (void)manager->Stop(Background());
  }

  static ManagerSettings Settings() {
    ManagerSettings s;
    s.OrgID = "org-1";
    s.ConfigID = "conf-1";
    s.Tag = "cluster-a";
    s.Host = "host-1";
    return s;
  }

  void Make(ManagerSettings settings = Settings()) {
    testing::TestRuntime rt(log.logger, events);
    auto m = NewManager(rt, forwarder, std::move(settings),
                        {WithClock(clock), WithRandomSource([this] { return Draw(); })});
    ASSERT_TRUE(m) << m.error().message();
    manager = *m;
  }
  void Start() {
    ASSERT_TRUE(manager->Start(Background()));
    ASSERT_TRUE(clock.WaitForArmed(1));
  }
  // Advances to the next tick and returns the report it made.
  std::vector<HealthEntry> Tick(Duration d) {
    clock.Advance(d);
    return events->WaitReport(++reports_);
  }
  // Advances to a tick that makes no report; waits for the line saying why.
  void SilentTick(Duration d, std::string_view line) {
    const size_t before = log.lines->Count(line);
    clock.Advance(d);
    ASSERT_TRUE(log.lines->WaitFor(line, before + 1));
  }
  void PassInitialPhase() {
    for (int i = 0; i < 8; ++i) Tick(15s);
  }
  std::shared_ptr<FakeReporter> Add(std::string name, std::string type, std::string status = "ok") {
    auto r = std::make_shared<FakeReporter>(std::move(type), std::move(status));
    manager->Register(name, r);
    return r;
  }
  void Configure(std::shared_ptr<Conf> conf) {
    auto payload = std::make_shared<model::AgentLogIngestResourcePayload>();
    payload->HealthReportConfiguration = std::move(conf);
    model::EventData e;
    e.Type = std::string(model::kAgentSelfConfigurationChangedEvent);
    e.Payload = payload;
    manager->ProcessEvent(e);
  }
  std::shared_ptr<Conf> ClusterConf(std::string key, Cluster cluster) {
    auto conf = std::make_shared<Conf>();
    conf->Clusters[key] = std::move(cluster);
    return conf;
  }
  double Draw() {
    if (draws.empty()) return 0.5;
    double d = draws[draw_index % draws.size()];
    ++draw_index;
    return d;
  }

  FakeClock clock;
  testing::TestLogger log;
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  std::shared_ptr<testing::RecordingForwarder> forwarder =
      std::make_shared<testing::RecordingForwarder>();
  std::shared_ptr<Manager> manager;
  std::vector<double> draws;
  size_t draw_index = 0;
  size_t reports_ = 0;
};

TEST_F(ManagerTest, InitialRegularAndFullReportSchedule) {
  Make();
  Add("tailer-1", "tailer");
  Add("router-1", "router");
  Add("pusher-x", "custom_thing");
  Start();
  const WallTime start = clock.Now();
  for (int i = 1; i <= 8; ++i) {
    auto report = Tick(15s);
    EXPECT_THAT(Names(report), ElementsAre("pusher-x", "router-1", "tailer-1")) << "tick " << i;
  }
  EXPECT_EQ(clock.Now() - start, 120s);
  EXPECT_TRUE(
      log.lines->WaitFor("HealthManager has switched to normal reporting mode with "
                         "interval 1m0s"));
  // Regular reports take only the default component types, until 3540 s have passed since the
  // last full report (the eighth initial one).
  for (int k = 1; k <= 59; ++k) {
    auto report = Tick(60s);
    ASSERT_THAT(Names(report), ElementsAre("router-1", "tailer-1")) << "regular tick " << k;
  }
  auto full = Tick(60s);
  EXPECT_THAT(Names(full), ElementsAre("pusher-x", "router-1", "tailer-1"));
  EXPECT_THAT(Names(Tick(60s)), ElementsAre("router-1", "tailer-1"));
  EXPECT_EQ(forwarder->Count(), events->Reports());
  EXPECT_TRUE(events->AllSync());

  const auto* e = testing::Find(full, "tailer-1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "agentComponentHealth");
  EXPECT_EQ(e->OrgID, "org-1");
  EXPECT_EQ(e->ConfID, "conf-1");
  EXPECT_EQ(e->Tag, "cluster-a");
  EXPECT_EQ(e->Host, "host-1");
  EXPECT_EQ(e->Component, "tailer");
  EXPECT_TRUE(e->Running);
  EXPECT_EQ(e->Timestamp % 1000, 0);
  EXPECT_EQ(e->Timestamp, std::chrono::duration_cast<std::chrono::milliseconds>(
                              (start + 120s + 60 * 60s).time_since_epoch())
                              .count());
}

// A report's entries are the subscribers' to keep: a later report is built apart from a list
// someone still holds, and the same entries come out whether or not anybody kept the last.
TEST_F(ManagerTest, AKeptReportIsNotOverwrittenByTheNext) {
  Make();
  Add("tailer-1", "tailer");
  Add("router-1", "router");
  Start();
  const auto first = Tick(15s);
  ASSERT_THAT(Names(first), ElementsAre("router-1", "tailer-1"));
  EXPECT_THAT(Names(Tick(15s)), ElementsAre("router-1", "tailer-1")) << "the list reused";
  events->KeepPayloads();
  const auto third = Tick(15s);
  manager->Deregister("router-1");
  const auto fourth = Tick(15s);
  EXPECT_THAT(Names(fourth), ElementsAre("router-1", "tailer-1")) << "reported once more";
  EXPECT_THAT(Names(Tick(15s)), ElementsAre("tailer-1"));
  EXPECT_THAT(Names(events->Kept(1)), ElementsAre("router-1", "tailer-1"));
  EXPECT_EQ(events->Kept(1)[0].Timestamp, third[0].Timestamp);
  EXPECT_NE(events->Kept(1)[0].Timestamp, fourth[0].Timestamp);
  EXPECT_THAT(Names(events->Kept(3)), ElementsAre("tailer-1"));
}

TEST_F(ManagerTest, SelectionOfRegularReports) {
  Make();
  manager->RegisterTemporarily("safe_env_vars", std::make_shared<FakeReporter>("env"));
  Start();
  auto first = Tick(15s);
  const auto* env = testing::Find(first, "safe_env_vars");
  ASSERT_NE(env, nullptr);
  EXPECT_FALSE(env->Running);
  EXPECT_EQ(testing::Find(Tick(15s), "safe_env_vars"), nullptr);
  for (int i = 0; i < 6; ++i) Tick(15s);

  Add("broken", "custom", "nok");
  Add("quiet", "custom");
  auto gone = Add("leaving", "custom");
  Add("twice", "custom");
  Add("twice", "tailer");  // the second registration replaces the first
  manager->Deregister("leaving");
  manager->Deregister("never-registered");
  auto report = Tick(60s);
  EXPECT_THAT(Names(report), ElementsAre("broken", "leaving", "twice"));
  EXPECT_FALSE(testing::Find(report, "leaving")->Running);
  EXPECT_TRUE(testing::Find(report, "broken")->Running);
  EXPECT_EQ(testing::Find(report, "twice")->Component, "tailer");
  EXPECT_THAT(Names(Tick(60s)), ElementsAre("broken", "twice"));
  EXPECT_EQ(gone.use_count(), 1) << "a dropped reporter is released";
  // Components registered after a dropped one are still found by name.
  manager->Deregister("twice");
  auto last = Tick(60s);
  ASSERT_THAT(Names(last), ElementsAre("broken", "twice"));
  EXPECT_FALSE(testing::Find(last, "twice")->Running);
  EXPECT_THAT(Names(Tick(60s)), ElementsAre("broken"));
  EXPECT_EQ(log.lines->Count("Component: never-registered marked"), 0u);
}

TEST_F(ManagerTest, ClusterOverrides) {
  struct Case {
    const char* name;
    const char* key;                // cluster entry key
    std::optional<Duration> until;  // from the time of the change; none: not set
    std::vector<std::string> components;
    std::vector<std::string> want;  // names in the first regular report after the change
  };
  const Case cases[] = {
      {"wildcard cluster, selection by substring", "*", 1h, {"tail"}, {"my-tailer"}},
      {"own cluster tag", "cluster-a", 1h, {"router"}, {"router-1"}},
      {"another cluster's entry clears the override", "cluster-b", 1h, {"tail"}, {"router-1"}},
      {"expired entry clears the override", "*", -1s, {"tail"}, {"router-1"}},
      {"missing enabled_until clears the override", "*", std::nullopt, {"tail"}, {"router-1"}},
      {"every component", "*", 1h, {"*"}, {"custom-1", "my-tailer", "router-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    reports_ = 0;
    events = std::make_shared<testing::RecordingEvents>();
    Make();
    Add("my-tailer", "custom");  // "tail" in the name, not a default type
    Add("router-1", "router");
    Add("custom-1", "custom");
    Start();
    PassInitialPhase();
    Cluster cluster;
    if (c.until) cluster.EnabledUntil = clock.Now() + *c.until;
    cluster.Components = c.components;
    Configure(ClusterConf(c.key, cluster));
    EXPECT_THAT(Names(Tick(60s)), ::testing::ElementsAreArray(c.want));
    (void)manager->Stop(Background());
  }
}

TEST_F(ManagerTest, AllComponentsMakesEveryReportFull) {
  Make();
  Add("custom-1", "custom");
  Start();
  PassInitialPhase();
  Cluster cluster;
  cluster.EnabledUntil = clock.Now() + 24h;
  cluster.Components = {"*"};
  // Without the override, the first full report would come 3540 s after the last one.
  cluster.ReportAllInterval = 0s;
  Configure(ClusterConf("*", cluster));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(Names(Tick(60s)), ElementsAre("custom-1"));
  EXPECT_GE(log.lines->Count("send all health: true"), 11u);
}

TEST_F(ManagerTest, SampleRate) {
  struct Case {
    double rate;
    std::vector<double> draws;
    std::vector<bool> sent;  // per regular tick
  };
  const Case cases[] = {
      {0, {0.99}, {true, true, true, true}},
      {-1, {0.99}, {true, true, true, true}},
      {2, {0.99}, {true, true, true, true}},
      {0.25, {0.1, 0.5, 0.7, 0.9}, {true, false, false, false, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    manager.reset();
    reports_ = 0;
    events = std::make_shared<testing::RecordingEvents>();
    draws = {0.0};
    Make();
    Add("router-1", "router");
    Start();
    PassInitialPhase();
    Cluster cluster;
    cluster.EnabledUntil = clock.Now() + 24h;
    cluster.SampleRate = c.rate;
    Configure(ClusterConf("*", cluster));
    draws = c.draws;
    draw_index = 0;
    for (bool sent : c.sent) {
      if (sent) {
        EXPECT_THAT(Names(Tick(60s)), ElementsAre("router-1"));
      } else {
        SilentTick(60s, "Health data was throttled at 0.25 rate");
      }
    }
    (void)manager->Stop(Background());
    EXPECT_EQ(events->Reports(), reports_);
  }
}

TEST_F(ManagerTest, HostOverrideIntervalAndItsExpiry) {
  Make();
  Add("router-1", "router");
  Start();
  PassInitialPhase();
  const WallTime now = clock.Now();  // start + 120 s
  Cluster cluster;
  cluster.EnabledUntil = now + 80s;
  cluster.AllowedHosts = {"some-other-host"};  // the host override wins over this
  model::HealthReportConfigurationOverrideHost host;
  host.ReportInterval = 10s;
  cluster.OverrideHosts["host-1"] = host;
  Configure(ClusterConf("cluster-a", cluster));
  Tick(60s);  // now + 60: the override interval takes effect here
  EXPECT_TRUE(log.lines->WaitFor("Reporting interval changed from 1m0s to 10s"));
  Tick(10s);  // now + 70
  Tick(10s);  // now + 80: still enabled (not before now)
  Tick(10s);  // now + 90: expired, back to the regular interval
  EXPECT_TRUE(log.lines->WaitFor("Reporting interval changed from 10s to 1m0s"));
  Tick(60s);  // a ticker still at 10 s would make more than this one report
  ASSERT_TRUE(manager->Stop(Background()));
  EXPECT_EQ(events->Reports(), reports_);
}

TEST_F(ManagerTest, HostNotAllowedReportsNothingUntilTheEntryExpires) {
  Make();
  Add("router-1", "router");
  Start();
  PassInitialPhase();
  Cluster cluster;
  cluster.EnabledUntil = clock.Now() + 150s;
  cluster.AllowedHosts = {"host-2", "host-3"};
  Configure(ClusterConf("*", cluster));
  SilentTick(60s, "Host: host-1 not allowed to report health data");
  Add("late", "tailer");  // registered while the host may not report
  SilentTick(60s, "Host: host-1 not allowed to report health data");
  EXPECT_EQ(events->Reports(), 8u);
  EXPECT_THAT(Names(Tick(60s)), ElementsAre("late", "router-1"));
}

TEST_F(ManagerTest, ClearingTheOverrideRestoresTheRegularInterval) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced by one without an interval" : "cleared");
    manager.reset();
    reports_ = 0;
    events = std::make_shared<testing::RecordingEvents>();
    Make();
    Add("router-1", "router");
    Start();
    PassInitialPhase();
    Cluster cluster;
    cluster.EnabledUntil = clock.Now() + 24h;
    cluster.ReportInterval = 10s;
    Configure(ClusterConf("*", cluster));
    Tick(60s);
    Tick(10s);
    if (replace) {
      cluster.ReportInterval = 0s;
      cluster.Components = {"router"};
      Configure(ClusterConf("*", cluster));
    } else {
      Configure(nullptr);
    }
    const size_t restored = log.lines->Count("Reporting interval changed from 10s to 1m0s");
    Tick(10s);  // the regular interval is restored at this tick, before its report
    EXPECT_EQ(log.lines->Count("Reporting interval changed from 10s to 1m0s"), restored + 1);
    Tick(60s);  // a ticker still at 10 s would make more than this one report
    ASSERT_TRUE(manager->Stop(Background()));
    EXPECT_EQ(events->Reports(), reports_);
  }
}

TEST_F(ManagerTest, SameConfigurationTwiceAndForeignPayloads) {
  Make();
  Start();
  Cluster cluster;
  cluster.EnabledUntil = clock.Now() + 24h;
  cluster.Components = {"x"};
  Configure(ClusterConf("*", cluster));
  Configure(ClusterConf("*", cluster));
  Tick(15s);
  EXPECT_EQ(log.lines->Count("received a health report configuration that has not changed"), 1u);

  model::EventData foreign;
  foreign.Type = std::string(model::kAgentSelfConfigurationChangedEvent);
  foreign.Payload = std::string("not a self-configuration");
  manager->ProcessEvent(foreign);
  foreign.Payload = std::shared_ptr<model::AgentLogIngestResourcePayload>();
  manager->ProcessEvent(foreign);
  EXPECT_EQ(log.lines->Count("with incompatible payload type"), 2u);
  model::EventData other;
  other.Type = "source-added";
  manager->ProcessEvent(other);
  EXPECT_EQ(log.lines->Count("with incompatible payload type"), 2u);
  // The override stayed: the same configuration is still "not changed".
  Configure(ClusterConf("*", cluster));
  Tick(15s);
  EXPECT_EQ(log.lines->Count("received a health report configuration that has not changed"), 2u);
}

TEST_F(ManagerTest, InitialSelfConfigurationAppliesAtCreation) {
  auto settings = Settings();
  auto payload = std::make_shared<model::AgentLogIngestResourcePayload>();
  Cluster cluster;
  cluster.EnabledUntil = clock.Now() + 24h;
  cluster.AllowedHosts = {"nobody"};
  payload->HealthReportConfiguration = ClusterConf("*", cluster);
  settings.SelfConfiguration = payload;
  Make(settings);
  Start();
  SilentTick(15s, "Host: host-1 not allowed to report health data");
  EXPECT_EQ(events->Reports(), 0u);
}

TEST_F(ManagerTest, NewManagerFailures) {
  testing::TestRuntime rt(log.logger, events);
  auto failing = NewManager(rt, forwarder, Settings(),
                            {[](ManagerOptions&) -> Result<void> { return Error("bad option"); }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "bad option");
  events->FailSubscriptions(model::ErrAlreadySubscribed());
  auto unsubscribed = NewManager(rt, forwarder, Settings());
  ASSERT_FALSE(unsubscribed);
  EXPECT_TRUE(unsubscribed.error().Is(model::ErrAlreadySubscribed()));
}

// The registrations are found by name after others have dropped out around them and moved up:
// a deregistration reaches the component it names, a second registration replaces the first in
// its place, and a name registered again after it dropped out is new.
TEST_F(ManagerTest, RegistrationsAreFoundByNameAsOthersDropOut) {
  Make();
  // A kind every report takes, initial or regular; 15 s apart for eight reports, then 60 s.
  int ticks = 0;
  auto report_all = [&] { return Tick(++ticks <= 8 ? 15s : 60s); };
  // Names of every length the index meets: empty, short, and paths longer than any inline text.
  std::vector<std::string> names = {"", "a", "seeker-/var/log/app/with/a/long/path/0.log"};
  for (int i = 0; i < 60; ++i) names.push_back(Sprintf("c%d-%s", i, std::string(i, 'x')));
  std::map<std::string, std::shared_ptr<FakeReporter>> reporters;
  for (const auto& n : names) reporters[n] = Add(n, "tailer");
  Start();
  std::vector<std::string> live(names.begin(), names.end());
  std::sort(live.begin(), live.end());
  ASSERT_EQ(Names(report_all()), live);

  auto named = [](std::vector<std::string> names) {
    return [names](const std::string& n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    };
  };
  auto numbered = [](int from, int to) {
    return [from, to](const std::string& n) {
      const int i = n.size() > 1 && n[0] == 'c' ? std::atoi(n.c_str() + 1) : -1;
      return i >= from && i < to;
    };
  };
  struct Round {
    const char* what;
    std::function<bool(const std::string&)> deregister;  // of the names registered
    std::vector<std::string> reregister;                 // new reporters under these names
  };
  const std::vector<Round> rounds = {
      {"a few, the empty name among them", named({"", "c2-xx", "c5-xxxxx", "c8-xxxxxxxx"}), {}},
      {"the first and the last left", named({"a", "c59-" + std::string(59, 'x')}), {}},
      {"a replacement in place", named({}), {"c9-xxxxxxxxx"}},
      {"one dropped out comes back", named({}), {"c2-xx"}},
      {"more", named({"c9-xxxxxxxxx", "c30-" + std::string(30, 'x'), "c2-xx"}), {}},
      {"most of them at once", numbered(10, 50), {}},
      {"after the places closed up",
       named({"c50-" + std::string(50, 'x'), "c7-xxxxxxx"}),
       {"c20-" + std::string(20, 'x')}},
      {"all but one", [](const std::string& n) { return n != "c20-" + std::string(20, 'x'); }, {}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::vector<std::string> gone;
    for (const auto& n : live) {
      if (round.deregister(n)) gone.push_back(n);
    }
    for (const auto& n : gone) manager->Deregister(n);
    for (const auto& n : round.reregister) {
      reporters[n] = Add(n, "tailer");
      if (std::find(live.begin(), live.end(), n) == live.end()) live.push_back(n);
    }
    std::sort(live.begin(), live.end());
    auto report = report_all();
    ASSERT_EQ(Names(report), live) << "the deregistered reported once more";
    for (const auto& e : report) {
      EXPECT_EQ(e.Running, std::find(gone.begin(), gone.end(), e.Name) == gone.end()) << e.Name;
    }
    for (const auto& n : gone) {
      live.erase(std::find(live.begin(), live.end(), n));
      EXPECT_EQ(reporters[n].use_count(), 1) << n << " released";
    }
  }
  EXPECT_THAT(live, ElementsAre("c20-" + std::string(20, 'x')));
  EXPECT_EQ(Names(report_all()), live);
  EXPECT_EQ(manager->Health().Metrics.Find("registered")->AsInt64(),
            static_cast<int64_t>(live.size()));
}

TEST_F(ManagerTest, PublishedHealthFollowsRegistration) {
  metrics::exp::internal::SetStartedForTesting(true);
  Make();
  auto r = Add("published-one", "custom");
  model::Health h;
  h.Status = "nok";
  h.Metrics.Set("component", Value("custom"));
  h.Metrics.Set("lag", Value(2.5));
  r->Set(h);
  Start();
  ASSERT_TRUE(log.lines->WaitFor("Component: published-one has successfully registered"));
  Tick(15s);
  const std::string doc = metrics::exp::DebugVarsDocument();
  EXPECT_THAT(doc, HasSubstr("\"published-one\":{\"component\":\"custom\",\"lag\":2.5,"
                             "\"since\":\"2024-01-01T00:00:00Z\",\"status\":\"nok\"}"));
  manager->Deregister("published-one");
  Tick(15s);
  EXPECT_THAT(metrics::exp::DebugVarsDocument(), Not(HasSubstr("published-one")));
  metrics::exp::internal::SetStartedForTesting(false);
}

TEST_F(ManagerTest, StopWithManyComponentsAndCallsAfterStop) {
  Make();
  Start();
  // Twice the queue's room: the task drains it while the registrations arrive.
  std::vector<std::shared_ptr<FakeReporter>> reporters;
  for (int i = 0; i < 2000; ++i) {
    reporters.push_back(std::make_shared<FakeReporter>("tailer"));
    manager->Register(Sprintf("c-%d", i), reporters.back());
  }
  EXPECT_EQ(Tick(15s).size(), 2000u);
  EXPECT_TRUE(events->Subscribed("agent-self-configuration-changed."));
  // The stop register waits 10 s (real time) for each blocking stopper.
  auto stoppers = runtime::NewStopRegister("RunConfig-Stopper", 10s, *log.logger);
  stoppers->AddBlocking(manager);
  ASSERT_TRUE(stoppers->Stop(Background()));
  auto [deadline, cancel] = WithTimeout(Background(), 10s);
  EXPECT_FALSE(events->Subscribed("agent-self-configuration-changed."));
  EXPECT_TRUE(manager->Stop(deadline));  // idempotent
  cancel();
  // Nobody drains the queue any more: these must not wait for room.
  for (int i = 0; i < 2000; ++i) {
    manager->Register(Sprintf("late-%d", i), reporters[0]);
    manager->Deregister(Sprintf("c-%d", i));
    Configure(nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    runtime::StopCompletion done;
    manager->Stop(done);
    EXPECT_TRUE(done.channel().TryReceive().has_value());
  }
  EXPECT_TRUE(manager->Start(Background()));  // a stopped manager stays stopped
  EXPECT_EQ(manager->Health().Metrics.Find("running")->AsBool(), false);
  EXPECT_EQ(log.lines->Count("HealthManager stopped"), 1u);
}

TEST_F(ManagerTest, StopBeforeStartReleasesWaitingCallers) {
  Make();
  std::atomic<bool> returned{false};
  auto reporter = std::make_shared<FakeReporter>("x");
  auto task = StartNamedTask("registrar", [&] {
    for (int i = 0; i < 1500; ++i) manager->Register(Sprintf("c-%d", i), reporter);
    returned = true;
  });
  ASSERT_TRUE(manager->Stop(Background()));
  task.Join();
  EXPECT_TRUE(returned);
}

// A component keeps the run, and so the manager, alive: a stopped manager lets go of it,
// whether its registration took effect, was withdrawn or was still queued. So it does of the
// forwarder, whose pushers hold the manager too (the backend pusher reports to it): a run
// replaced by a reload is freed.
TEST_F(ManagerTest, StopReleasesReportersThatHoldTheManager) {
  struct Holding final : model::Reporter {
    std::shared_ptr<Manager> manager;
    model::Health Health() override {
      model::Health h;
      h.Status = "ok";
      return h;
    }
  };
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "never started");
    Make();
    std::vector<std::weak_ptr<Holding>> held;
    for (int i = 0; i < 3; ++i) {
      auto r = std::make_shared<Holding>();
      r->manager = manager;
      held.push_back(r);
      manager->Register(Sprintf("holding-%d", i), r);
    }
    if (started) {
      Start();
      EXPECT_EQ(Tick(15s).size(), 3u);
      manager->Deregister("holding-0");
    }
    ASSERT_TRUE(manager->Stop(Background()));
    for (const auto& h : held) EXPECT_TRUE(h.expired());
    EXPECT_EQ(forwarder.use_count(), 1) << "the manager still holds the forwarder";
    EXPECT_EQ(manager->Health().Metrics.Find("registered")->AsInt64(), 0);
    std::weak_ptr<Manager> gone = manager;
    manager.reset();
    EXPECT_TRUE(gone.expired());
  }
}

// Records the reports of a bus subscriber.
class HealthInput final : public model::Subscriber {
 public:
  std::string Name() const override { return "component-health-input"; }
  void ProcessEvent(const model::EventData& event) override {
    const auto* entries = event.Payload.As<std::vector<HealthEntry>>();
    {
      std::lock_guard lock(mu_);
      reports_.push_back(entries ? *entries : std::vector<HealthEntry>{});
    }
    arrived_.notify_all();
  }
  std::vector<std::vector<HealthEntry>> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The bus hands events on from its own task: true once `n` reports have arrived.
  bool WaitReports(size_t n) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return reports_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<std::vector<HealthEntry>> reports_;
};

std::string EntryText(const HealthEntry& e) {
  return Sprintf("%s %s %s %v %v/%v/%v/%v %s %d", e.Name, e.Component, e.Status, e.Running,
                 e.ErrorCount, e.ErrorCountTenMinutes, e.SuccessCount, e.SuccessCountTenMinutes,
                 e.Properties, e.Timestamp);
}

// A report that nobody receives (the do-nothing forwarder and no subscriber of the event, as
// in the graph generation) is only counted, not built, and a component whose entry is not built
// is decided on its reporter's summary: the same components drop out at the same reports, and a
// subscriber that comes later gets exactly the entries a manager that always builds them from
// every reporter's full health emits, through new, changed, unchanged, removed, re-added and
// recovering components, a selection of kinds and the minute cadence after the initial reports.
// Only the components whose entries are built are asked for their health in full.
TEST(ManagerReceiversTest, AReportNobodyReceivesIsCountedAndTheNextBuiltAsAlways) {
  FakeClock clock;
  testing::TestLogger always_log, counted_log;
  auto recording = std::make_shared<testing::RecordingEvents>();
  auto bus = std::make_shared<model::event::Manager>(counted_log.logger);
  auto input = std::make_shared<HealthInput>();
  auto always =
      NewManager(testing::TestRuntime(always_log.logger, recording),
                 std::make_shared<testing::RecordingForwarder>(), {.Tag = "t"}, {WithClock(clock)});
  auto counted = NewManager(testing::TestRuntime(counted_log.logger, bus),
                            model::NoOpHealthForwarder(), {.Tag = "t"}, {WithClock(clock)});
  ASSERT_TRUE(always && counted);
  std::map<std::string, std::shared_ptr<FakeReporter>> reporters;
  // The always-building manager asks these: every reporter's full health at every report.
  std::map<std::string, std::shared_ptr<testing::HealthOnly>> full_health;
  auto add = [&](const std::string& name, const std::string& type) {
    auto r = std::make_shared<FakeReporter>(type);
    reporters[name] = r;
    full_health[name] = std::make_shared<testing::HealthOnly>(r);
    (*always)->Register(name, full_health[name]);
    (*counted)->Register(name, r);
  };
  // The full healths the counted manager has asked for so far.
  auto counted_asks = [&] {
    int n = 0;
    for (const auto& [name, r] : reporters) n += r->calls() - full_health.at(name)->calls();
    return n;
  };
  auto set = [&](const std::string& name, const std::string& type, const std::string& status,
                 double errors, std::string_view extra) {
    model::Health h;
    h.Status = status;
    h.Metrics.Set("component", Value(type));
    h.Metrics.Set("running", Value(true));
    h.Metrics.Set("error.count", Value(errors));
    h.Metrics.Set("file", Value(std::string(extra)));
    reporters.at(name)->Set(std::move(h));
  };
  auto deregister = [&](const std::string& name) {
    (*always)->Deregister(name);
    (*counted)->Deregister(name);
  };
  auto select = [&](std::vector<std::string> components) {
    auto conf = std::make_shared<model::HealthReportConfiguration>();
    conf->Clusters["*"].EnabledUntil = clock.Now() + 24h;
    conf->Clusters["*"].Components = std::move(components);
    auto payload = std::make_shared<model::AgentLogIngestResourcePayload>();
    payload->HealthReportConfiguration = conf;
    model::EventData e;
    e.Type = std::string(model::kAgentSelfConfigurationChangedEvent);
    e.Payload = payload;
    (*always)->ProcessEvent(e);
    (*counted)->ProcessEvent(e);
  };
  add("tailer-1", "tailer");
  add("seeker-1", "seeker");
  add("custom-1", "custom");
  ASSERT_TRUE((*always)->Start(Background()));
  ASSERT_TRUE((*counted)->Start(Background()));
  ASSERT_TRUE(clock.WaitForArmed(2));

  struct Step {
    const char* what;
    std::function<void()> change;  // before the tick
    Duration tick;
    bool listened;
  };
  const std::vector<Step> steps = {
      {"new components, nobody listens", [] {}, 15s, false},
      {"unchanged, listened", [] {}, 15s, true},
      {"changed while nobody listens",
       [&] { set("tailer-1", "tailer", "ok", 2, "/var/log/a.log"); }, 15s, false},
      {"the change seen", [] {}, 15s, true},
      {"changed again and listened",
       [&] { set("tailer-1", "tailer", "ok", 3, "/var/log/a<b>.log"); }, 15s, true},
      {"removed and new while nobody listens",
       [&] {
         deregister("seeker-1");
         add("seeker-2", "seeker");
       },
       15s, false},
      {"the removed one gone, unhealthy", [&] { set("custom-1", "custom", "nok", 1, "x"); }, 15s,
       true},
      {"last initial report", [] {}, 15s, true},
      {"first regular report: unhealthy and default kinds", [] {}, 60s, true},
      {"unhealthy to healthy, nobody listens", [&] { set("custom-1", "custom", "ok", 0, "x"); },
       60s, false},
      {"healthy custom left out", [] {}, 60s, true},
      {"removed while listened", [&] { deregister("tailer-1"); }, 60s, true},
      {"a selection of kinds",
       [&] {
         select({"seeker", "custom"});
       },
       60s, true},
      {"selection, nobody listens", [&] { add("custom-2", "custom"); }, 60s, false},
      {"selection again", [] {}, 60s, true},
      {"removed and re-added while nobody listens",
       [&] {
         deregister("custom-2");
         add("custom-2", "custom");
       },
       60s, false},
      {"re-added, unhealthy", [&] { set("custom-2", "custom", "nok", 4, "y"); }, 60s, true},
      {"re-added, recovered", [&] { set("custom-2", "custom", "ok", 0, "y"); }, 60s, true},
      {"every component selected: full reports", [&] { select({"*"}); }, 60s, true},
  };
  size_t listened = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.what);
    step.change();
    const int asked_before = counted_asks();
    if (step.listened) {
      ASSERT_TRUE(bus->Subscribe(model::kComponentHealthReportedEvent, "", input));
    }
    clock.Advance(step.tick);
    const auto want = recording->WaitReport(i + 1);
    ASSERT_TRUE(counted_log.lines->WaitFor("HealthManager finished pushing", i + 1));
    if (step.listened) {
      ASSERT_TRUE(input->WaitReports(listened + 1));
      bus->Unsubscribe(model::kComponentHealthReportedEvent, "", *input);
    }
    const auto got = input->reports();
    ASSERT_EQ(got.size(), listened + (step.listened ? 1 : 0));
    EXPECT_EQ(counted_asks() - asked_before, step.listened ? static_cast<int>(want.size()) : 0)
        << "only the reported components are asked for their health in full";
    // The count is the same whether or not the entries were built.
    EXPECT_EQ(counted_log.lines->Count(Sprintf("finished pushing %d health", want.size())),
              always_log.lines->Count(Sprintf("finished pushing %d health", want.size())));
    if (!step.listened) continue;
    ++listened;
    std::vector<std::string> want_text, got_text;
    for (const auto& e : want) want_text.push_back(EntryText(e));
    for (const auto& e : got.back()) got_text.push_back(EntryText(e));
    EXPECT_EQ(got_text, want_text);
  }
  EXPECT_EQ(listened, 13u);
  EXPECT_EQ(reporters.at("seeker-1").use_count(), 2) << "dropped by both managers";
  EXPECT_EQ(full_health.at("seeker-1").use_count(), 1) << "dropped by both managers";
  (void)(*always)->Stop(Background());
  (void)(*counted)->Stop(Background());
}

}  // namespace
}  // namespace fq::stats::health
