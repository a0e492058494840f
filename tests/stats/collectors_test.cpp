#include "fq/stats/collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/metrics/registry.h"
#include "stats/fake_engine.h"
#include "support/capture_logger.h"
#include "support/proc_fixture.h"

namespace fq::stats {
namespace {

using ::testing::Contains;
using ::testing::DoubleNear;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using namespace std::chrono_literals;

class CollectorTest : public ::testing::Test {
 protected:
  CollectorEnv Env() { return {.logger = &log, .clock = &clock, .proc_root = fx.root()}; }
  std::shared_ptr<metrics::R> Registry(std::string_view name) {
    return metrics::NewRegistry(name, log, clock);
  }

  test::CaptureLogger log;
  FakeClock clock;
  test::ProcFixture fx{4};
};

model::ProcessGroup Group(std::vector<std::string> users, std::vector<std::string> cmds,
                          std::vector<std::string> ex_users, std::vector<std::string> ex_cmds) {
  model::ProcessGroup g;
  g.Include.Users = std::move(users);
  g.Include.Cmds = std::move(cmds);
  g.Exclude.Users = std::move(ex_users);
  g.Exclude.Cmds = std::move(ex_cmds);
  return g;
}

// The fixture's boot time and the fake clock's start are apart by this much.
int64_t SecondsSinceBoot(const FakeClock& clock, const test::ProcFixture& fx) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count() -
         fx.boot_time();
}

TEST_F(CollectorTest, AgentCPUIsTheAverageSinceStartThenSinceTheLastCollect) {
  // 30 s of processor time in 60 s of life: half a processor.
  fx.AddProcess({.pid = 42,
                 .utime = 20,
                 .stime = 10,
                 .threads = 0,
                 .start_after_boot = static_cast<double>(SecondsSinceBoot(clock, fx) - 60)});
  AgentStats agent(Env(), "tag", /*collect_gc_info=*/true, 42, 60s);
  auto own = Registry("agent");
  agent.Collect({own});
  auto v = agent.Values();
  EXPECT_DOUBLE_EQ(v["agent_cpu_millicores.value"], 500);
  EXPECT_EQ(v["agent_num_goroutine.value"], 1);  // a count of 0 reads as 1
  EXPECT_GT(v["agent_mem_virtual.value"], 0);
  EXPECT_THAT(v, Contains(Key("agent_gc_target.value")));
  EXPECT_THAT(v, Not(Contains(Key("agent_gc_count.value"))));  // differences from the second

  fx.process(42).utime += 2.5;
  fx.UpdateProcess(42);
  clock.Advance(10s);
  agent.Collect({own});
  v = agent.Values();
  EXPECT_DOUBLE_EQ(v["agent_cpu_millicores.value"], 250);
  EXPECT_EQ(v["agent_gc_count.value"], 0);
  EXPECT_EQ(v["agent_gc_pause_ms.value"], 0);
  EXPECT_EQ(v["agent_gc_forced_count.value"], 0);
  EXPECT_THAT(own->Values(), Contains(Key("agent_num_goroutine.value")));
  agent.Stop();
  EXPECT_THAT(agent.Values(), IsEmpty());
}

TEST_F(CollectorTest, AgentWithoutGCInfoAndWithoutItsProcess) {
  AgentStats agent(Env(), "tag", false, 4242, 60s);
  agent.Collect({Registry("agent")});
  auto v = agent.Values();
  EXPECT_THAT(v, Contains(Key("agent_mem_alloc.value")));
  EXPECT_THAT(v, Not(Contains(Key("agent_gc_target.value"))));
  EXPECT_THAT(v, Not(Contains(Key("agent_cpu_millicores.value"))));
  EXPECT_TRUE(log.Has("Error while collecting agent process"));
}

TEST_F(CollectorTest, SystemPerProcessorFromTheSecondCollect) {
  SystemStats system(Env(), "tag", 60s);
  auto own = Registry("system");
  auto other = Registry("other");
  fx.AddProcess({.pid = 1, .state = 'R'});
  fx.AddProcess({.pid = 2, .state = 'S'});
  system.Collect({own, other});
  auto v = system.Values();
  EXPECT_THAT(v, Not(Contains(Key("cpu0_user_perc.value"))));
  EXPECT_EQ(v["cpu_user_avg.value"], 0);
  EXPECT_EQ(v["memory_total.value"], 8.0 * (1ull << 30));
  EXPECT_EQ(v["memory_used_perc.value"], 75);
  EXPECT_EQ(v["net_received_bytes.value"], 1000);
  EXPECT_EQ(v["disk_read_bytes.value"], 100 * 512);  // sda only: no partition, no loop device
  EXPECT_EQ(v["process_count.value"], 1);

  fx.AddCPUTime(0, {.user = 15});
  fx.SetDisk("sdb", 10, 0);
  clock.Advance(60s);
  auto late = Registry("late");
  system.Collect({own, late});
  v = system.Values();
  EXPECT_DOUBLE_EQ(v["cpu0_user_perc.value"], 25);
  EXPECT_DOUBLE_EQ(v["cpu1_user_perc.value"], 0);
  EXPECT_DOUBLE_EQ(v["cpu_user_avg.value"], 3.75);
  EXPECT_EQ(v["disk_read_bytes.value"], 110 * 512);  // the sum over whole disks
  // Every gauge is in the registries of its creation, a later list's newcomers get new ones only.
  EXPECT_THAT(other->Values(), Contains(Key("memory_total.value")));
  EXPECT_THAT(late->Values(), Not(Contains(Key("memory_total.value"))));
  EXPECT_THAT(late->Values(), Contains(Key("cpu0_user_perc.value")));
  auto snap = own->Snapshot();
  ASSERT_TRUE(snap);
}

TEST_F(CollectorTest, SystemFailedReadingsKeepTheirGaugesAndSkipAverages) {
  SystemStats system(Env(), "tag", 60s);
  auto own = Registry("system");
  system.Collect({own});
  fx.RemoveFile("meminfo");
  fx.Write("stat", "intr 0\n");  // no processor record
  system.Collect({own});
  auto v = system.Values();
  EXPECT_EQ(v["memory_total.value"], 8.0 * (1ull << 30));
  EXPECT_TRUE(log.Has("Collecting memory metrics failed"));
  EXPECT_FALSE(std::isnan(v["cpu_user_avg.value"]));
}

TEST_F(CollectorTest, NonPositiveIntervalFallsBackWithAWarning) {
  SystemStats system(Env(), "tag", 0s);
  EXPECT_TRUE(log.Has("SystemStatsCollector: collection interval 0s is not positive, using 1m0s"));
}

TEST_F(CollectorTest, DockerLinuxAndWindowsSamples) {
  auto engine = std::make_shared<test::FakeEngine>();
  engine->Add({"0123456789abcdef", {"web", "1"}, "nginx"}, "linux", test::LinuxSample());
  engine->Add({"short", {"win"}, "iis"}, "windows", test::WindowsSample());
  DockerStats docker(Env(), "tag", engine);
  auto own = Registry("docker");
  ASSERT_TRUE(docker.Collect(Background(), {own}));
  auto v = docker.Values();
  const std::map<std::string, double> want = {
      {"nginx-0123456789ab/cpu_user_perc.value", 20},
      {"nginx-0123456789ab/cpu_system_perc.value", 10},
      {"nginx-0123456789ab/cpu_host_perc.value", 100},  // 450 on 4 processors
      {"nginx-0123456789ab/memory_total.value", 1600},
      {"nginx-0123456789ab/memory_used.value", 800},
      {"nginx-0123456789ab/memory_used_perc.value", 50},
      {"nginx-0123456789ab/disk_read_bytes.value", 11},
      {"nginx-0123456789ab/disk_write_bytes.value", 5},
      {"nginx-0123456789ab/net_received_bytes.value", 4},
      {"nginx-0123456789ab/net_sent_bytes.value", 5},
      {"iis-short/cpu_host_perc.value", 100},
      {"iis-short/memory_total.value", 0},
      {"iis-short/memory_used.value", 500},
      {"iis-short/memory_used_perc.value", 0},
      {"iis-short/disk_read_bytes.value", 7},
      {"iis-short/disk_write_bytes.value", 8},
  };
  for (const auto& [label, value] : want) {
    SCOPED_TRACE(label);
    ASSERT_THAT(v, Contains(Key(label)));
    EXPECT_THAT(v[label], DoubleNear(value, 1e-9));
  }
  // The attributes tell the containers apart.
  auto snap = own->Snapshot();
  bool found = false;
  for (const auto& g : snap->Groups) {
    if (g->Attributes->Source.ends_with("|docker|nginx-0123456789ab")) {
      EXPECT_EQ(g->Attributes->CustomTags.at("containerName"), "web-1");
      EXPECT_EQ(g->Attributes->CustomTags.at("imageName"), "nginx");
      EXPECT_EQ(g->Attributes->CustomTags.at("logicalSource"), "Docker,nginx");
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // A container that stopped is deregistered and forgotten.
  engine->Remove("0123456789abcdef");
  ASSERT_TRUE(docker.Collect(Background(), {own}));
  EXPECT_THAT(docker.Values(), Not(Contains(Key("nginx-0123456789ab/memory_used.value"))));
  EXPECT_THAT(own->Values(), Not(Contains(Key("nginx-0123456789ab/memory_used.value"))));
  EXPECT_THAT(own->Values(), Contains(Key("iis-short/memory_used.value")));
  docker.Stop();
  EXPECT_EQ(engine->closed(), 1);
}

TEST_F(CollectorTest, DockerErrors) {
  struct Case {
    std::string name;
    std::function<void(test::FakeEngine&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"listing", [](test::FakeEngine& e) { e.FailList("engine down"); },
       "error occurred in docker auto discovery err: engine down"},
      {"sample",
       [](test::FakeEngine& e) {
         e.Add({"a", {"a"}, "img"}, "linux", test::LinuxSample());
         e.FailStats("a", "no such container");
       },
       "error occurred in docker stats err: no such container"},
      {"json",
       [](test::FakeEngine& e) {
         e.Add({"a", {"a"}, "img"}, "linux", "{not json");
       },
       "failed to unmarshal error"},
      {"size",
       [](test::FakeEngine& e) {
         e.Add({"a", {"a"}, "img"}, "linux", std::string(100, ' ') + test::LinuxSample());
       },
       "failed to read response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<test::FakeEngine>();
    c.setup(*engine);
    DockerStats docker(Env(), "tag", engine, /*max_body_bytes=*/test::LinuxSample().size() + 10);
    engine->Add({"b", {"b"}, "other"}, "linux", test::LinuxSample());
    auto got = docker.Collect(Background(), {Registry("docker")});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    // A sample that does not decode stops neither the others nor the collection.
    const bool decoded = c.name == "json" || c.name == "size";
    EXPECT_EQ(docker.Values().contains("other-b/memory_used.value"), decoded);
  }
  DockerStats none(Env(), "tag", nullptr);
  EXPECT_TRUE(none.Collect(Background(), {Registry("docker")}));
}

TEST(SanitizeAlias, CutsAt25CharactersAndJoinsWhiteSpace) {
  EXPECT_EQ(SanitizeAlias("a  b\tc"), "a_b_c");
  EXPECT_EQ(SanitizeAlias("abcdefghijklmnopqrstuvwxyz0123"), "abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(SanitizeAlias("ééééééééééééééééééééééééééé"), "ééééééééééééééééééééééééé");
}

TEST_F(CollectorTest, ProcessAliasesAndFilters) {
  fx.AddProcess({.pid = 10, .cmdline = "nginx -g daemon", .exe = "/usr/sbin/nginx", .uid = 0});
  fx.AddProcess({.pid = 11,
                 .cmdline = "python3 /srv/web app.py",
                 .exe = "/usr/bin/python3.11",
                 .uid = 65534});
  fx.AddProcess({.pid = 12, .cmdline = "sleeper", .exe = ""});  // exe unreadable: never selected
  ProcessStats stats(Env(), "tag", 60s);
  auto filter = [&](model::ProcessGroup g) {
    auto f = ProcessGroupsToFilter(log, {g});
    EXPECT_EQ(f.size(), 1u);
    return f.at(0);
  };
  struct Case {
    std::string name;
    model::ProcessGroup group;
    std::map<int32_t, std::string> aliases;
  };
  const Case cases[] = {
      {"everything", Group({}, {}, {}, {}), {{10, "nginx"}, {11, "python3.11"}}},
      {"user", Group({"root"}, {}, {}, {}), {{10, "nginx"}}},
      {"named group", Group({}, {"(?P<web>python3.*)"}, {}, {}), {{11, "web"}}},
      {"unnamed group", Group({}, {"python3 (/srv/web app).py"}, {}, {}), {{11, "/srv/web_app"}}},
      {"no group", Group({}, {"^nginx"}, {}, {}), {{10, "nginx"}}},
      {"exclude", Group({}, {}, {"root"}, {"nginx"}), {{11, "python3.11"}}},
      {"exclude other user",
       Group({}, {}, {"nobody"}, {"nginx"}),
       {{10, "nginx"}, {11, "python3.11"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int32_t, std::string> got;
    for (const auto& p : stats.Select(filter(c.group))) got[p.Pid] = p.Alias;
    EXPECT_EQ(got, c.aliases);
  }
  EXPECT_TRUE(ProcessGroupsToFilter(log, {Group({}, {"(unclosed"}, {}, {})}).empty());
  EXPECT_TRUE(log.Has("(unclosed"));
}

TEST_F(CollectorTest, ProcessGaugesFromTheSecondSighting) {
  fx.AddProcess({.pid = 10, .cmdline = "nginx", .exe = "/usr/sbin/nginx", .vsize = 1ull << 30});
  ProcessStats stats(Env(), "tag", 60s);
  auto own = Registry("process");
  auto f = ProcessGroupsToFilter(log, {Group({}, {}, {}, {})});
  stats.Collect({own}, f[0]);
  EXPECT_THAT(stats.Values(), IsEmpty());
  fx.process(10).utime += 1;
  fx.UpdateProcess(10);
  clock.Advance(10s);
  stats.Collect({own}, f[0]);
  auto v = stats.Values();
  EXPECT_DOUBLE_EQ(v["nginx,user=root,pid=10/cpu_perc.value"], 10);
  EXPECT_DOUBLE_EQ(v["nginx,user=root,pid=10/mem_perc.value"], 12.5);
}

TEST(CollectorTrace, AttributesAreMadeOnceAndDetailLinesOnlyWhenTracing) {
  test::ProcFixture fx{2};
  fx.AddProcess({.pid = 10, .cmdline = "nginx", .exe = "/usr/sbin/nginx"});
  FakeClock clock;
  for (const bool trace : {false, true}) {
    SCOPED_TRACE(trace);
    test::CaptureLogger log({.trace = trace});
    CollectorEnv env{.logger = &log, .clock = &clock, .proc_root = fx.root()};
    auto own = metrics::NewRegistry("system", log, clock);
    SystemStats system(env, "tag", 60s);
    system.Collect({own});
    system.Collect({own});
    ProcessStats processes(env, "tag", 60s);
    processes.Select(ProcessGroupsToFilter(log, {Group({}, {"^nginx"}, {}, {})}).at(0));
    const size_t n = trace ? 1 : 0;
    EXPECT_EQ(log.Count("Generated custom tags for metric: memory_total.value, result object: "
                        "{Name:memory_total.value Source:tag|systat|"),
              n);
    EXPECT_EQ(log.Count("Metric name: memory_total.value | Value: "), 2 * n);
    EXPECT_EQ(log.Count("All processes: "), n);
    EXPECT_EQ(log.Count("\tprocess pid: 10, user: root, cmd: nginx"), n);
    EXPECT_EQ(log.Count("include.cmds: [^nginx]"), n);
    EXPECT_EQ(log.Count("\tmonitoring process pid: 10"), n);
  }
}

}  // namespace
}  // namespace fq::stats
