// The agent binary as users run it: started on a local configuration, reloaded by touching the
// file, stopped by SIGTERM. Waits are on the agent's log with deadlines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/process_support.h"
#include "fakes/peer_process.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/net/http_server.h"
#include "support/closed_port.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::CountingReceiver;
using process::LocalEnv;

// The document's TCP output dials a loopback port bound for this binary and never listened on.
const test::ClosedPort kClosedPort;
const std::string kGraph = R"(version: v3
settings:
  tag: process
nodes:
  - name: in
    type: file_input
    path: logs/*.log
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: )" + kClosedPort.str() + R"(
links:
  - from: in
    to: out
)";

TEST(AgentProcess, StartsReloadsOnTouchAndExitsZeroOnSigterm) {
  test::TempDir dir("agentproc");
  test::WriteFile(dir.Path("config.yml"), kGraph);
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("Running agent in non-service mode"));

  std::filesystem::last_write_time(dir.Path("config.yml"),
                                   std::filesystem::last_write_time(dir.Path("config.yml")) + 10s);
  ASSERT_TRUE(agent.WaitForLog(
      "Config has changed and pipelines will be reloaded. Stopping existing pipelines"))
      << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("Successfully stopped existing pipelines"));
  EXPECT_TRUE(agent.WaitForLog("Configuration loaded and running", 2));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  EXPECT_THAT(agent.Log(), ::testing::HasSubstr("Received termination signal \"terminated\""));
}

// The HTTP client's library and the thirty it needs are loaded by the first HTTP request, not by
// every start: a graph that makes none maps none of them.
TEST(AgentProcess, AGraphWithoutHttpLeavesTheHttpLibraryUnloaded) {
  test::TempDir dir("agentproc");
  test::WriteFile(dir.Path("config.yml"), kGraph);
  Agent agent(dir.path(), LocalEnv({}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  std::ifstream in("/proc/" + std::to_string(agent.pid()) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_THAT(maps, ::testing::HasSubstr("libc.so"));
  for (const char* library : {"libcurl", "libgnutls", "libp11-kit", "libkrb5", "libldap"}) {
    EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr(library))) << library;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

TEST(AgentProcess, FatalStartsNameTheirCause) {
  struct Case {
    std::string config;  // empty: no file
    std::vector<std::string> env;
    std::string fatal;
  };
  const Case cases[] = {
      {"", LocalEnv(), "Failed to fetch config, err: failed to open config file config.yml"},
      {"version: v3\nnodes:\n  - name: a\n    typo: 1\n", LocalEnv(), "line 4"},
      {"nodes: []\n", LocalEnv(), "field nodes not found in type Config"},
      {"version: v3\nnodes:\n  - name: c\n    type: console_output\n", LocalEnv(),
       "Invalid config of version v3, err: "},
      {std::string(kGraph), LocalEnv({"FQ_AGENT_MODE=processor"}),
       "invalid combination of FQ_AGENT_MODE:\"processor\""},
      {std::string(kGraph), LocalEnv({"FQ_AGENT_MODE=aggregator"}),
       "FQ_AGGREGATOR_LISTEN_PORT must be set for aggregator mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal);
    test::TempDir dir("agentproc");
    if (!c.config.empty()) test::WriteFile(dir.Path("config.yml"), c.config);
    Agent agent(dir.path(), c.env);
    int status = agent.WaitExit(20s);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_THAT(agent.Log(), ::testing::HasSubstr(c.fatal));
  }
}

TEST(AgentProcess, WorkflowDocumentsNameEveryProblemOrRun) {
  test::TempDir dir("agentproc");
  test::WriteFile(dir.Path("config.yml"),
                  "workflows:\n  w:\n    input_labels: [nope]\n    processors: [missing]\n");
  Agent invalid(dir.path(), LocalEnv());
  EXPECT_EQ(invalid.WaitExit(20s), 1) << invalid.Log();
  EXPECT_THAT(invalid.Log(),
              ::testing::HasSubstr("Invalid config of version v2, err: 2 errors occurred:\n\t- "
                                   "processor missing in workflow w is not defined\n\t- "
                                   "undefined label nope in workflow w\n"));

  test::TempDir valid_dir("agentproc");
  test::WriteFile(valid_dir.Path("config.yml"), "version: v2\nagent_settings:\n  tag: w\n");
  Agent valid(valid_dir.path(), LocalEnv());
  ASSERT_TRUE(valid.WaitForLog("Configuration loaded and running")) << valid.Log();
  const std::string log = valid.Log();
  const size_t loading = log.find("Loading configuration file");
  const size_t started = log.find("RunConfig started with FQ api disabled, tag: \"w\"");
  ASSERT_NE(loading, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(loading, started);
  valid.Signal(SIGTERM);
  EXPECT_EQ(valid.WaitExit(30s), 0) << valid.Log();
}

// The verdict says when the inputs had nothing to read: in a test they read input.log of the
// working folder.
TEST(AgentProcess, ConfigTestPeriodEndsTheRunWithItsVerdict) {
  for (const bool sample : {true, false}) {
    SCOPED_TRACE(sample ? "with input.log" : "without input.log");
    test::TempDir dir("agentproc");
    test::WriteFile(dir.Path("config.yml"), kGraph);
    if (sample) test::WriteFile(dir.Path("input.log"), "2026-12-28 ERROR payment failed\n");
    Agent agent(dir.path(), LocalEnv({"FQ_CONFIG_TEST_PERIOD=1s"}));
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
    EXPECT_THAT(agent.Log(), ::testing::HasSubstr("Agent will use custom config test period 1s"));
    EXPECT_THAT(agent.Log(), ::testing::HasSubstr("Agent context is done"));
    // The verdict is the console's last line, and in the log file.
    const std::string verdict =
        "Configuration test passed: the configuration from config.yml loaded and ran for 1s" +
        std::string(sample ? ""
                           : "; no input.log in the working folder: the inputs that read "
                             "files, containers, pods or commands read that file in a "
                             "configuration test, so they read nothing") +
        "\n";
    EXPECT_TRUE(agent.Stdout().ends_with(verdict)) << agent.Stdout();
    EXPECT_THAT(test::ReadFile(dir.Path("fernquill.log")), ::testing::HasSubstr(verdict));
    EXPECT_EQ(agent.Stderr(), "");
    EXPECT_EQ(agent.Stdout().find("WARN") != std::string::npos, !sample) << agent.Stdout();
  }
}

// Once the log goes to its file, a start that is refused says why on standard error too: the
// fatal message and where the full record is, or, for a document, one line per problem as a
// person reads it.
TEST(AgentProcess, ARefusedStartSaysWhyOnStandardError) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::vector<std::string> env;
    std::vector<std::string> args;
    // Standard error: its first line before " (full record in <log file>)", then the others.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a missing document",
       "",
       LocalEnv(),
       {"-c", "missing.yml"},
       {"FATAL: Failed to fetch config, err: failed to open config file missing.yml, err: No such "
        "file or directory"}},
      {"an unknown key",
       "version: v3\nnodes:\n  - name: a\n    typo: 1\n",
       LocalEnv(),
       {"-c", "config.yml"},
       {"FATAL: Failed to fetch config: config file config.yml: 1 problem",
        "  line 4: nodes[0]: unknown key \"typo\"; did you mean \"type\"?"}},
      {"a graph document without its version",
       "nodes:\n  - name: a\n    type: tcp_input\n",
       LocalEnv(),
       {"-c", "config.yml"},
       {"FATAL: Failed to fetch config: config file config.yml: 2 problems",
        "  line 1: unknown key \"nodes\"",
        "  the document has no \"version:\", so it is read as a workflow (v2) document; a graph "
        "document (nodes and links) starts with \"version: v3\""}},
      {"a graph document with two problems",
       "version: v3\nnodes:\n  - name: in\n    type: tcp_inptu\n  - name: collector\n"
       "    type: http_output\n",
       LocalEnv(),
       {"-c", "config.yml"},
       {"FATAL: Invalid config of version v3: config file config.yml: 2 problems",
        "  line 4: node in: failed to get nodespec for type: tcp_inptu; did you mean "
        "\"tcp_input\"?",
        "  line 5: node collector: endpoint is required"}},
      {"a workflow document with two problems",
       "workflows:\n  w:\n    input_labels: [nope]\n    processors: [missing]\n",
       LocalEnv(),
       {"-c", "config.yml"},
       {"FATAL: Invalid config of version v2: config file config.yml: 2 problems",
        "  processor missing in workflow w is not defined",
        "  undefined label nope in workflow w"}},
      // The backend mode without a key: the message names the local mode's switch.
      {"no API key",
       std::string(kGraph),
       {"PATH=/usr/bin:/bin"},
       {"-c", "config.yml"},
       {"FATAL: failed to init api key, err: invalid FQ_API_KEY agent will not start, err: The "
        "system cannot find the file specified.; set FQ_API_KEY to the agent's key, or "
        "FQ_BACKEND_DISABLED=1 to run on the local configuration file without the backend"}},
      {"a configuration test",
       "version: v3\nnodes:\n  - name: a\n    typo: 1\n",
       LocalEnv({"FQ_CONFIG_TEST_PERIOD=5s"}),
       {"-c", "config.yml"},
       {"Configuration test failed: Failed to fetch config: config file config.yml: 1 problem",
        "  line 4: nodes[0]: unknown key \"typo\"; did you mean \"type\"?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("agentproc");
    if (!c.config.empty()) test::WriteFile(dir.Path("config.yml"), c.config);
    Agent agent(dir.path(), c.env, c.args);
    EXPECT_EQ(agent.WaitExit(30s), 1) << agent.Log();
    std::string want = c.lines.front() + " (full record in " + dir.Path("fernquill.log") + ")\n";
    for (size_t i = 1; i < c.lines.size(); ++i) want += c.lines[i] + "\n";
    EXPECT_EQ(agent.Stderr(), want);
    // The log file keeps the whole record: the FATAL line and the stack after it.
    EXPECT_THAT(test::ReadFile(dir.Path("fernquill.log")), ::testing::HasSubstr("\tFATAL\t"));
  }
}

// A document that runs but loses what it reads says so at load, on standard error as in the log:
// here a link whose ends share no data type.
TEST(AgentProcess, ALinkThatCarriesNothingIsWarnedOfAtTheStart) {
  test::TempDir dir("agentproc");
  test::WriteFile(dir.Path("config.yml"),
                  "version: v3\nnodes:\n  - {name: in, type: file_input, path: logs/*.log}\n"
                  "  - {name: latency, type: log_to_metric, pattern: 'took (?P<ms>\\d+)ms'}\n"
                  "  - {name: disk, type: localstorage_output, mounted_path: archive}\n"
                  "links:\n  - {from: in, to: latency}\n  - {from: latency, to: disk}\n");
  Agent agent(dir.path(), LocalEnv());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  const std::string warning =
      "line 8: link from latency to disk: latency (log_to_metric) emits metric and disk "
      "(localstorage_output) takes log: no data type meets, so the link carries nothing";
  EXPECT_EQ(agent.Stderr(), "WARN: config file config.yml has 1 warning (full record in " +
                                dir.Path("fernquill.log") + ")\n  " + warning + "\n");
  EXPECT_THAT(agent.Log(), ::testing::HasSubstr("Config: " + warning));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

TEST(AgentProcess, ServiceControlSaysItNeedsTheWindowsServiceManager) {
  test::TempDir dir("agentproc");
  Agent agent(dir.path(), LocalEnv(), {"-s", "install"});
  EXPECT_EQ(agent.WaitExit(30s), 1);
  EXPECT_THAT(agent.Log(), ::testing::HasSubstr("needs the Windows service manager"));
}

// A free port: bound by a throw-away server and released.
TEST(AgentProcess, ProfilingServerServesTheIndexAndNamesATakenPort) {
  test::TempDir dir("agentproc");
  test::WriteFile(dir.Path("config.yml"), kGraph);
  uint16_t port = test::FreePort();
  {
    Agent agent(dir.path(), LocalEnv({"PROFILER_PORT=" + std::to_string(port)}));
    ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
    EXPECT_THAT(agent.Log(),
                ::testing::HasSubstr("Starting pprof webserver on port: " + std::to_string(port)));
    EXPECT_THAT(agent.Log(), ::testing::Not(::testing::HasSubstr("The pprof webserver listens")))
        << "bound to 127.0.0.1 alone";
    auto client = net::Client::NewClient({"pprof-test"}, net::DefaultClient(10s));
    auto resp =
        client->Get(Background(), "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    auto body = net::ReadAll(*resp->body);
    ASSERT_TRUE(body);
    EXPECT_THAT(*body, ::testing::HasSubstr("goroutine"));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  }
  net::HttpServer holder({.address = "", .port = port});
  ASSERT_TRUE(holder.Start());
  Agent agent(dir.path(), LocalEnv({"PROFILER_PORT=" + std::to_string(port)}));
  EXPECT_GT(agent.WaitExit(30s), 0) << agent.Log();
  EXPECT_THAT(agent.Log(), ::testing::HasSubstr("Can not start pprof webserver, err: "));
}

// STORE_PORT starts the local statistics server, which publishes the agent's counters and
// whether it is onboarding.
TEST(AgentProcess, TheStatisticsServerPublishesTheCountersAndTheOnboardingState) {
  test::TempDir dir("agentproc");
  test::WriteFile(dir.Path("config.yml"), kGraph);
  const uint16_t port = test::FreePort();
  Agent agent(dir.path(), LocalEnv({"STORE_PORT=" + std::to_string(port)}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  auto client = net::Client::NewClient({"vars-test"}, net::DefaultClient(10s));
  auto resp = client->Get(Background(), "http://127.0.0.1:" + std::to_string(port) + "/debug/vars");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  auto body = net::ReadAll(*resp->body);
  ASSERT_TRUE(body);
  auto doc = codec::ParseJson(*body);
  ASSERT_TRUE(doc) << *body;
  const Value* fq = doc->AsMap() ? doc->AsMap()->Find("fq") : nullptr;
  ASSERT_TRUE(fq != nullptr && fq->AsMap() != nullptr) << *body;
  EXPECT_NE(fq->AsMap()->Find("metrics.registry.expvar"), nullptr) << *body;
  const Value* onboarding = fq->AsMap()->Find("onboarding");
  ASSERT_NE(onboarding, nullptr) << *body;
  EXPECT_EQ(onboarding->AsBool(), std::optional<bool>(false));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// Whether a TCP socket listens on `port` of every IPv4 interface (0.0.0.0), as the kernel's
// table of sockets shows it.
bool ListensOnEveryInterface(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  const std::string local = Sprintf("00000000:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;  // 0A: listening
  }
  return false;
}

// PROFILER_LISTEN_ADDRESS comes from the settings table like PROFILER_PORT; -p starts the
// server on it.
TEST(AgentProcess, ProfilingServerOnEveryInterfaceWarns) {
  test::TempDir dir("agentproc");
  test::WriteFile(dir.Path("config.yml"), kGraph);
  const uint16_t number = test::FreePort();
  const std::string port = std::to_string(number);
  Agent agent(dir.path(), LocalEnv({"PROFILER_PORT=" + port, "PROFILER_LISTEN_ADDRESS=0.0.0.0"}),
              {"-p", "-c", "config.yml"});
  EXPECT_TRUE(agent.WaitForLog("The pprof webserver listens on 0.0.0.0:" + port)) << agent.Log();
  EXPECT_TRUE(ListensOnEveryInterface(number)) << test::ReadFile("/proc/net/tcp");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

}  // namespace
}  // namespace fq::agent

namespace fq::agent {
namespace {

std::string CountingGraph(const std::filesystem::path& cursors, uint16_t port) {
  return process::CountingGraph("reload", cursors.string(), port);
}

TEST(AgentProcess, AReloadCountsEveryLineExactlyOnce) {
  test::TempDir dir("agentreload");
  std::filesystem::create_directories(dir.path() / "logs");
  std::filesystem::create_directories(dir.path() / "cursors");
  const std::string log = dir.Path("logs/app.log");
  CountingReceiver receiver("lines.count");
  test::WriteFile(dir.Path("config.yml"), CountingGraph(dir.path() / "cursors", receiver.Port()));

  int64_t next = 0;
  AppendLines(log, next, 500);  // before the start: read from the file's start (it is fresh)
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  AppendLines(log, next, 500);
  ASSERT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << "\n" << agent.Log();
  // The cursor store has written the file's position, so the next generation can resume there.
  auto saved = std::chrono::steady_clock::now() + 60s;
  while (test::ReadFile(dir.Path("cursors/cursor.json")).find("app.log") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), saved)
        << test::ReadFile(dir.Path("cursors/cursor.json")) << "\n"
        << agent.Log();
    std::this_thread::sleep_for(20ms);  // polling the file, not synchronising
  }

  // The config changes (rewritten with a later modification time); lines keep coming while the
  // old generation stops and the new one starts.
  process::RewriteConfig(dir.Path("config.yml"),
                         CountingGraph(dir.path() / "cursors", receiver.Port()), 10s);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (agent.Count("Configuration loaded and running") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    AppendLines(log, next, 20);
    std::this_thread::sleep_for(20ms);  // pacing the writer, not synchronising
  }
  ASSERT_TRUE(agent.WaitForLog("Successfully stopped existing pipelines")) << agent.Log();
  ASSERT_EQ(agent.Count("Configuration loaded and running"), 2u) << agent.Log();
  AppendLines(log, next, 500);  // after the reload

  EXPECT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << " of " << next << "\n"
                                                 << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  receiver.Stop();
  EXPECT_EQ(receiver.Count(), next) << "lines written " << next;
}

// The counting graph with nodes and links added to it.
std::string CountingGraphWith(const std::filesystem::path& cursors, uint16_t port,
                              std::string_view nodes, std::string_view links) {
  std::string text = CountingGraph(cursors, port);
  text.insert(text.find("links:\n"), nodes);
  return text + std::string(links);
}

// Rewrites the configuration with a later modification time, so the next check sees a change.
void ChangeConfig(const std::string& path, const std::string& text, int generation) {
  process::RewriteConfig(path, text, std::chrono::seconds(10 * generation));
}

// A changed configuration that cannot run is refused while the running graph goes on
// delivering; one whose host does not resolve (yet) runs, and its output keeps trying.
TEST(AgentProcess, AReloadThatCannotRunKeepsTheRunningGraphDelivering) {
  test::TempDir dir("agentrefuse");
  std::filesystem::create_directories(dir.path() / "logs");
  std::filesystem::create_directories(dir.path() / "cursors");
  const std::string log = dir.Path("logs/app.log");
  const std::string config = dir.Path("config.yml");
  CountingReceiver receiver("lines.count");
  const auto cursors = dir.path() / "cursors";
  test::WriteFile(config, CountingGraph(cursors, receiver.Port()));
  std::filesystem::copy_file(
      std::filesystem::path(FQ_SOURCE_DIR) / "tests/fixtures/config/bad/alias_bomb.yml",
      dir.Path("bomb.yml"));

  int64_t next = 0;
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  AppendLines(log, next, 200);
  ASSERT_TRUE(receiver.WaitForCount(next, 60s)) << receiver.Count() << "\n" << agent.Log();
  const int64_t running_kb = agent.PeakRssKb();
  ASSERT_GT(running_kb, 0);

  struct Case {
    std::string_view name;
    std::string text;
    std::string_view refusal;
  };
  const Case refused[] = {
      {"port 70000",
       CountingGraphWith(cursors, receiver.Port(),
                         "  - name: far\n    type: tcp_output\n    host: 127.0.0.1\n"
                         "    port: 70000\n",
                         "  - from: lines\n    to: far\n"),
       "port must be between 1 and 65535"},
      {"cycle",
       CountingGraphWith(cursors, receiver.Port(),
                         "  - name: mask\n    type: mask\n    pattern: secret\n",
                         "  - from: lines\n    to: mask\n  - from: mask\n    to: lines\n"),
       "closes a cycle of links: mask, lines, mask"},
      {"required setting missing",
       CountingGraphWith(cursors, receiver.Port(), "  - name: dd\n    type: exec_input\n",
                         "  - from: lines\n    to: dd\n"),
       "command is required"},
      {"alias bomb", test::ReadFile(dir.Path("bomb.yml")),
       "the aliases of the document expand to more than 100000 nodes"},
  };
  int generation = 1;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ChangeConfig(config, c.text, generation++);
    ASSERT_TRUE(agent.WaitForLog(c.refusal, 1, 60s)) << agent.Log();
    AppendLines(log, next, 200);
  }
  ASSERT_TRUE(receiver.WaitForCount(next, 60s)) << receiver.Count() << " of " << next << "\n"
                                                << agent.Log();
  EXPECT_EQ(agent.Count("Stopping existing pipelines"), 0u) << agent.Log();
  // Each refusal is logged once, not at every check.
  EXPECT_EQ(agent.Count("so the running config goes on"), 3u) << agent.Log();
  // The refused documents cost far less than an unbounded bomb, which runs to gigabytes: it was
  // stopped early. Measured against the running graph's own peak, which differs from one
  // machine to another.
  EXPECT_LT(agent.PeakRssKb(), running_kb + process::RssLimitKb(100 * 1024))
      << "the graph alone: " << running_kb;

  // A host that does not resolve is not a reason to refuse: the output retries it.
  ChangeConfig(config,
               CountingGraphWith(cursors, receiver.Port(),
                                 "  - name: far\n    type: tcp_output\n"
                                 "    host: does-not-resolve.invalid\n    port: 4555\n",
                                 "  - from: lines\n    to: far\n"),
               generation++);
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 2, 60s)) << agent.Log();
  AppendLines(log, next, 200);
  EXPECT_TRUE(receiver.WaitForCount(next, 60s)) << receiver.Count() << " of " << next << "\n"
                                                << agent.Log();
  EXPECT_THAT(agent.Log(), ::testing::HasSubstr("Failed to resolve TCP address"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  receiver.Stop();
  EXPECT_EQ(receiver.Count(), next);
}

TEST(AgentProcess, AnAliasBombFailsTheStartInBoundedMemory) {
  test::TempDir dir("agentbomb");
  std::filesystem::copy_file(
      std::filesystem::path(FQ_SOURCE_DIR) / "tests/fixtures/config/bad/alias_bomb.yml",
      dir.Path("config.yml"));
  Agent agent(dir.path(), LocalEnv());
  EXPECT_EQ(agent.WaitExit(30s), 1) << agent.Log();
  EXPECT_THAT(agent.Log(), ::testing::HasSubstr("yaml: line 6: the aliases of the document "
                                                "expand to more than 100000 nodes"));
  EXPECT_GT(agent.PeakRssKbAtExit(), 0);
  EXPECT_LT(agent.PeakRssKbAtExit(), process::RssLimitKb(100 * 1024));
}

// A large document that is legal: its reading costs memory in proportion to it.
TEST(AgentProcess, ATenMegabyteDocumentRunsInBoundedMemory) {
  test::TempDir dir("agentlarge");
  std::filesystem::create_directories(dir.path() / "logs");
  std::string columns;
  for (int i = 0; columns.size() < 10'000'000; ++i) {
    columns += Sprintf("      - name: column_%07d\n        exceptions: [", i);
    for (int j = 0; j < 8; ++j) columns += Sprintf("%smetric_%d_%d", j ? ", " : "", i, j);
    columns += "]\n";
  }
  std::string text(kGraph);
  text.insert(text.find("nodes:\n"), "  metric_column_opts:\n    drop_columns:\n" + columns);
  test::WriteFile(dir.Path("config.yml"), text);
  Agent agent(dir.path(), LocalEnv());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 60s)) << agent.Log();
  EXPECT_GT(agent.PeakRssKb(), 0);
  EXPECT_LT(agent.PeakRssKb(), process::RssLimitKb(500 * 1024));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

using process::StoredCursor;

// SIGHUP and SIGQUIT end the agent as SIGTERM does: gracefully, the cursors written on the way
// out (their flush interval is far away). SIGUSR1 is logged and changes nothing.
TEST(AgentProcess, HangupAndQuitStopGracefullyWithTheCursorsWritten) {
  struct Case {
    int sig;
    std::string_view name;
  };
  for (const Case c : {Case{SIGHUP, "hangup"}, Case{SIGQUIT, "quit"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("agentsignal");
    std::filesystem::create_directories(dir.path() / "logs");
    std::filesystem::create_directories(dir.path() / "cursors");
    const std::string log = dir.Path("logs/app.log");
    CountingReceiver receiver("lines.count");
    std::string text = CountingGraph(dir.path() / "cursors", receiver.Port());
    text.replace(text.find("flush_interval: 1s"), 18, "flush_interval: 1h");
    test::WriteFile(dir.Path("config.yml"), text);
    int64_t next = 0;
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
    AppendLines(log, next, 300);
    ASSERT_TRUE(receiver.WaitForCount(next, 60s)) << receiver.Count() << "\n" << agent.Log();

    agent.Signal(SIGUSR1);
    ASSERT_TRUE(
        agent.WaitForLog("Received signal \"user defined signal 1\", which the agent "
                         "ignores"))
        << agent.Log();
    EXPECT_EQ(agent.WaitExit(0ms), -1) << "still running";

    agent.Signal(c.sig);
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
    EXPECT_THAT(agent.Log(), ::testing::HasSubstr(
                                 Sprintf("Received termination signal %q", std::string(c.name))));
    EXPECT_EQ(StoredCursor(dir.Path("cursors/cursor.json"), "app.log"),
              static_cast<int64_t>(std::filesystem::file_size(log)))
        << test::ReadFile(dir.Path("cursors/cursor.json"));
  }
}

constexpr const char* kFakeBackendKey = "5d1c7e2a-9b3f-4c8d-a6e0-1f2b3c4d5e6f";

TEST(BackendProcess, TheAgentRunsFromTheFakeBackendProgram) {
  test::TempDir dir("backend-proc");
  test::WriteFile(dir.Path("served.yml"), kGraph);
  std::filesystem::create_directories(dir.Path("logs"));
  process::FakeBackendProcess fake({"--config", dir.Path("served.yml"), "--key", kFakeBackendKey});
  std::string line = fake.FirstLine(30s);
  const std::string prefix = "fake backend listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  std::string url = line.substr(prefix.size());

  // The served configuration is downloaded and the backend-enabled run starts and stops.
  {
    process::Agent agent(dir.path(),
                         {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + url,
                          std::string("FQ_API_KEY=") + kFakeBackendKey},
                         {});
    ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
    std::string log = agent.Log();
    EXPECT_THAT(log, ::testing::HasSubstr("tag: \"process\""));
    EXPECT_THAT(log, ::testing::HasSubstr("api key: \"5d1c7e2a-xxxx-xxxx-xxxx-xxxxxxxxxxxx\""));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
    EXPECT_THAT(agent.Log(), ::testing::Not(::testing::HasSubstr(kFakeBackendKey)));
  }
  // Another key is refused by the backend, and the start ends naming the refusal.
  {
    process::Agent agent(dir.path(),
                         {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + url,
                          "FQ_API_KEY=11111111-2222-3333-4444-555555555555"},
                         {});
    EXPECT_GT(agent.WaitExit(60s), 0);
    EXPECT_THAT(agent.Log(),
                ::testing::HasSubstr("Failed to fetch config, err: url: " + url +
                                     "/v1/orgs/-/confs/11111111-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
    EXPECT_THAT(agent.Log(), ::testing::HasSubstr("401 Unauthorized"));
  }
  // No key at all: a backend-enabled start never falls back on the placeholder.
  {
    process::Agent agent(dir.path(), {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + url}, {});
    EXPECT_GT(agent.WaitExit(60s), 0);
    EXPECT_THAT(agent.Log(), ::testing::HasSubstr("invalid FQ_API_KEY agent will not start"));
  }
}

}  // namespace
}  // namespace fq::agent
