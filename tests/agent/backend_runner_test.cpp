// The runner with the backend enabled against the fake backend: in-process with a fake graph
// run, and the agent binary against the fq_fake_backend program over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/process_support.h"
#include "fakes/backend/fake_backend.h"
#include "fq/agent/runner.h"
#include "fq/base/clock.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kBackendKey = "5d1c7e2a-9b3f-4c8d-a6e0-1f2b3c4d5e6f";

constexpr std::string_view kBackendGraph = R"(version: v3
settings:
  tag: from-backend
  log:
    level: debug
nodes:
  - name: in
    type: file_input
    path: logs/*.log
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: 4555
links:
  - from: in
    to: out
)";

struct BackendFixture : ::testing::Test {
  BackendFixture() {
    InstallNodeTypeCatalogue();
    test::WriteFile(path, kBackendGraph);
    backend.SetConfigFile(path);
    EXPECT_TRUE(backend.Start());
  }
  ~BackendFixture() override {
    if (thread.joinable()) {
      cancel_root();
      thread.join();
    }
  }

  std::unique_ptr<AgentRunner> MakeRunner(std::string key = kBackendKey) {
    Metadata md;
    md.APIEndpoint = backend.URL() + "/";
    md.AgentMode = "standalone";
    md.Logger = &log;
    RunnerOptions options;
    options.clock = &clock;
    options.vars = &vars;
    options.getenv = [key](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "FERNQUILL_AS_DOCKER") return std::string();
      if (std::string_view(name) == "FQ_API_KEY") return key;
      return std::nullopt;
    };
    options.runs.graph = RunOnly([this](const Context& ctx, const AgentRunRequest& req) {
      (void)starts.Send(Context(), req.start_method);
      (void)admin_seen.Send(Context(), req.admin_client != nullptr);
      ctx.Done().Wait();
      return Result<void>(Ok());
    });
    auto runner = std::make_unique<AgentRunner>(md, options);
    auto init = runner->InitGlobals();
    EXPECT_TRUE(init) << init.error().message();
    return runner;
  }
  void StartRun(AgentRunner& runner) {
    thread = std::thread([&] { result = runner.Run(root, self, cancel_self, runner_stopped); });
  }
  Result<void> Finish() {
    thread.join();
    return result;
  }
  std::string NextStart() {
    auto s = starts.ReceiveFor(30s);
    return s ? *s : "<none>";
  }

  test::CaptureLogger log;
  test::TempDir dir{"backend-runner"};
  std::string path = dir.Path("served.yml");
  test::FakeBackend backend{kBackendKey};
  FakeClock clock;
  runtime::Vars vars;
  Context root_base = Background(clock);
  std::pair<Context, CancelFunc> root_pair = WithCancel(root_base);
  Context root = root_pair.first;
  CancelFunc cancel_root = root_pair.second;
  std::pair<Context, CancelFunc> self_pair = WithCancel(root);
  Context self = self_pair.first;
  CancelFunc cancel_self = self_pair.second;
  Channel<bool> runner_stopped{1};
  Channel<std::string> starts{16};
  Channel<bool> admin_seen{16};
  std::thread thread;
  Result<void> result = Ok();
};

TEST_F(BackendFixture, DownloadsTheConfigurationAndReloadsWhenItsUpdateTimeChanges) {
  auto runner = MakeRunner();
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  auto seen = admin_seen.ReceiveFor(10s);
  EXPECT_TRUE(seen && *seen);  // the run gets the backend client
  auto fetched = backend.Requests(std::string("confs/") + kBackendKey);
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched[0].header.Get("X-FQ-Config-Id"), kBackendKey);
  EXPECT_THAT(fetched[0].query, HasSubstr("os=windows&version="));

  // An unchanged answer does not reload; a touched file does.
  ASSERT_TRUE(clock.WaitForArmed(2));
  clock.Advance(60s);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 10s);
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "on-conf-reload");
  EXPECT_TRUE(log.Has("Config has changed and pipelines will be reloaded"));
  cancel_root();
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(log.Has("Admin client v1 stopped"));
  for (const auto& line : log.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kBackendKey)));
}

TEST_F(BackendFixture, AFirstFetchAnswered404EndsTheStart) {
  backend.Script("confs", {404});
  auto runner = MakeRunner();
  StartRun(*runner);
  auto r = Finish();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed to fetch config, err: url: " + backend.URL() +
                                             "/v1/orgs/-/confs/5d1c7e2a-xxxx-xxxx-xxxx-"
                                             "xxxxxxxxxxxx?os=windows"));
  EXPECT_THAT(r.error().message(), HasSubstr("404 Not Found"));
  EXPECT_FALSE(starts.ReceiveFor(0s).has_value());
}

TEST_F(BackendFixture, AnUnreadableUpdateTimeKeepsTheRunningConfiguration) {
  auto runner = MakeRunner();
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  model::Conf bad;
  bad.Content = std::string(kBackendGraph);
  bad.Updated = "last tuesday";
  backend.SetConf(bad);
  ASSERT_TRUE(clock.WaitForArmed(2));
  clock.Advance(60s);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!log.Has("failed to parse updated time \"last tuesday\"") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);  // a poll for the outcome
  }
  EXPECT_TRUE(log.Has("Failed to check new config updates, err: failed to fetch config so cannot "
                      "reload, err: failed to parse updated time \"last tuesday\""));
  EXPECT_FALSE(starts.ReceiveFor(0s).has_value());
  cancel_root();
  ASSERT_TRUE(Finish());
}

// The fake backend program as a child; its first line of output names its address.
class FakeBackendProcess {
 public:
  explicit FakeBackendProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<std::string> argv_s = {FQ_FAKE_BACKEND_BINARY};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(FQ_FAKE_BACKEND_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~FakeBackendProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The first line, waited for at most `bound`.
  std::string FirstLine(std::chrono::milliseconds bound) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + bound;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(BackendProcess, TheAgentRunsFromTheFakeBackendProgram) {
  test::TempDir dir("backend-proc");
  test::WriteFile(dir.Path("served.yml"), kBackendGraph);
  std::filesystem::create_directories(dir.Path("logs"));
  FakeBackendProcess fake({"--config", dir.Path("served.yml"), "--key", kBackendKey});
  std::string line = fake.FirstLine(30s);
  const std::string prefix = "fake backend listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  std::string url = line.substr(prefix.size());

  // The served configuration is downloaded and assembled; the graph run's backend services
  // are what ends the start today.
  {
    process::Agent agent(dir.path(), {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + url,
                                      std::string("FQ_API_KEY=") + kBackendKey},
                         {});
    EXPECT_GT(agent.WaitExit(60s), 0);
    std::string log = agent.Log();
    EXPECT_THAT(log, HasSubstr("tag: \"from-backend\""));
    EXPECT_THAT(log, HasSubstr("api key: \"5d1c7e2a-xxxx-xxxx-xxxx-xxxxxxxxxxxx\""));
    EXPECT_THAT(log, HasSubstr("the backend services (onboarding, throttle manager, data "
                               "preferences, backend pusher) are not part of this agent yet"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kBackendKey)));
  }
  // Another key is refused by the backend, and the start ends naming the refusal.
  {
    process::Agent agent(dir.path(), {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + url,
                                      "FQ_API_KEY=11111111-2222-3333-4444-555555555555"},
                         {});
    EXPECT_GT(agent.WaitExit(60s), 0);
    EXPECT_THAT(agent.Log(), HasSubstr("Failed to fetch config, err: url: " + url +
                                       "/v1/orgs/-/confs/11111111-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
    EXPECT_THAT(agent.Log(), HasSubstr("401 Unauthorized"));
  }
  // No key at all: a backend-enabled start never falls back on the placeholder.
  {
    process::Agent agent(dir.path(), {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + url}, {});
    EXPECT_GT(agent.WaitExit(60s), 0);
    EXPECT_THAT(agent.Log(), HasSubstr("invalid FQ_API_KEY agent will not start"));
  }
}

}  // namespace
}  // namespace fq::agent
