// The service handler over a fake service-control facility: control commands with one retry, the
// service's start and stop around a runner with fake runs, and the service's log folder.
#include "fq/agent/runner/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include "fq/agent/graph_run/run.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;

// Raw string lines start at column zero because YAML reads the indentation as structure.
constexpr std::string_view kGraph = R"(version: v3
settings:
  log:
    level: debug
nodes:
  - name: m
    type: mask
    pattern: x
)";

// Answers control commands from a script; Run starts the program, waits for the test to stop
// the service, then stops it.
class FakeFacility final : public platform::ServiceFacility {
 public:
  // Records the command before consulting the script, so failed tries are counted too. Each call
  // uses up one scripted result, and an exhausted script succeeds: with {"unknown command"} the
  // first call fails and the second returns Ok.
  Result<void> Control(std::string_view command) override {
    commands.emplace_back(command);
    if (control_results.empty()) return Ok();
    // Copied out because pop_front destroys the element that front refers to.
    std::string failure = control_results.front();
    control_results.pop_front();
    if (failure.empty()) return Ok();
    return Errorf("%s", failure);
  }
  // Blocks the calling thread between Start and Stop until a value arrives on stop_service. A
  // failed Start returns at once, without waiting and without calling Stop.
  Result<void> Run(platform::ServiceProgram& program) override {
    start_result = program.Start();
    if (!start_result) return Errorf("the service did not start, err: %v", start_result.error());
    (void)stop_service.Receive(Context());
    // Kept only in stop_result: Run returns Ok even when Stop fails, so a test has to check the
    // field itself.
    stop_result = program.Stop();
    return Ok();
  }
  Result<std::string> AppPath() override {
    if (app_path.empty()) return Errorf("registry value AppPath not found");
    return app_path;
  }

  std::vector<std::string> commands;
  std::deque<std::string> control_results;  // "" succeeds
  std::string app_path;
  // One slot, so a test can leave the stop signal before Run has reached its Receive.
  Channel<bool> stop_service{1};
  Result<void> start_result = Ok();
  Result<void> stop_result = Ok();
};

struct ServiceFixture : ::testing::Test {
  // Builds a handler whose options point back into the fixture, so the fixture must outlive it.
  // The factory copies control_results and app_path into the fake when it is called; set both
  // before calling Handler.
  ServiceHandler Handler() {
    Metadata md;
    md.DisableFQBackend = true;
    md.AgentMode = "standalone";
    md.Logger = &log;
    ServiceHandlerOptions options;
    options.new_facility = [this](const platform::ServiceDefinition& d)
        -> Result<std::unique_ptr<platform::ServiceFacility>> {
      definition = d;
      auto f = std::make_unique<FakeFacility>();
      f->control_results = control_results;
      f->app_path = app_path;
      // Non-owning: ownership leaves with the returned unique_ptr, and the pointer is good only
      // while that owner keeps the facility.
      facility_ptr = f.get();
      return std::unique_ptr<platform::ServiceFacility>(std::move(f));
    };
    options.runner.clock = &clock;
    options.runner.vars = &vars;
    options.runner.getenv = [](const char* name) -> std::optional<std::string> {
      // An empty string means set but empty, which differs from the nullopt given for other names.
      if (std::string_view(name) == "FERNQUILL_AS_DOCKER") return std::string();
      return std::nullopt;
    };
    // The fake run reports its configuration path, then stays alive until its context is
    // cancelled, so the service still has a run in progress when it is stopped.
    options.runner.runs.graph = RunOnly([this](const Context& ctx, const AgentRunRequest& req) {
      (void)runs.Send(Context(), req.md->ConfPath);
      ctx.Done().Wait();
      return Result<void>(Ok());
    });
    return ServiceHandler(md, std::move(options));
  }

  test::CaptureLogger log;
  FakeClock clock;
  runtime::Vars vars;
  std::deque<std::string> control_results;  // "" succeeds
  std::string app_path;
  FakeFacility* facility_ptr = nullptr;
  platform::ServiceDefinition definition;
  Channel<std::string> runs{4};
};

TEST_F(ServiceFixture, AControlCommandIsTriedTwiceAndTheSecondFailureNamesTheValidCommands) {
  // In the last case both tries use up a scripted failure. A third try would find the script empty
  // and succeed, so both the error and the count of 2 show that the handler gives up after the
  // second.
  struct Case {
    std::vector<std::string> results;
    bool ok;
    size_t tries;
  } cases[] = {
      {{}, true, 1},
      {{"unknown command"}, true, 2},
      {{"unknown command", "unknown command"}, false, 2},
  };
  for (const Case& c : cases) {
    control_results.assign(c.results.begin(), c.results.end());
    ServiceHandler handler = Handler();
    auto r = handler.Handle("pause");
    EXPECT_EQ(bool(r), c.ok);
    ASSERT_NE(facility_ptr, nullptr);
    EXPECT_EQ(facility_ptr->commands.size(), c.tries);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(),
                "Failed to control service, err: Control command \"pause\" failed with err: "
                "unknown command. Valid commands: [start stop restart install uninstall]");
    }
  }
  // The log gathers messages from all three cases, so these checks pass if at least one case wrote
  // them.
  EXPECT_TRUE(log.Has("Running agent in service control command mode"));
  EXPECT_TRUE(log.Has("Failed to control service, will try again, err: Control command"));
  EXPECT_EQ(definition.name, "fernquill");
  EXPECT_EQ(definition.display_name, "FernQuill Agent");
  EXPECT_EQ(definition.description, "FernQuill Agent");
}

TEST_F(ServiceFixture, TheServiceRunsTheConfigurationBesideTheProgramUntilStopped) {
  test::TempDir dir("service");
  test::WriteFile(dir.Path("config.yml"), kGraph);
  app_path = dir.path().string();
  ServiceHandler handler = Handler();
  // Handle does not return until the service is stopped, so it needs its own thread while the test
  // sends the stop.
  std::thread service([&] { EXPECT_TRUE(handler.Handle("")); });
  // Receiving the path shows that the run has begun, and so that the factory has already set
  // facility_ptr on the other thread.
  auto conf = runs.ReceiveFor(60s);
  ASSERT_TRUE(conf) << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(*conf, (dir.path() / "config.yml").string());
  ASSERT_NE(facility_ptr, nullptr);
  (void)facility_ptr->stop_service.TrySend(true);
  // Joined before the results are read, because the service thread writes start_result and
  // stop_result.
  service.join();
  EXPECT_TRUE(facility_ptr->start_result);
  EXPECT_TRUE(facility_ptr->stop_result) << facility_ptr->stop_result.error().message();
  EXPECT_TRUE(log.Has("Running agent as service"));
  EXPECT_TRUE(log.Has("Exiting because service is stopped"));
  EXPECT_TRUE(log.Has("Cancelled agent runner context. Shutdown period 5s started"));
  EXPECT_TRUE(log.Has("Agent runner stopped gracefully. Exiting"));
}

TEST_F(ServiceFixture, AStartWithoutTheInstallationFolderFailsTheService) {
  // app_path is left empty, so AppPath fails. Start then fails and Run returns without waiting for
  // a stop, which is why no second thread is needed here.
  ServiceHandler handler = Handler();
  auto r = handler.Handle("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Unable to run service: "), std::string::npos);
  EXPECT_TRUE(log.Has("Failed to get service working directory, err: registry value AppPath"));
  EXPECT_TRUE(log.Has("Failed to run service, err: "));
  // A stop without a started runner only says so.
  EXPECT_TRUE(handler.Stop());
}

TEST(ServiceLogFolder, IsMadeInTheUserConfigurationFolderForTheOwnerOnly) {
  test::TempDir home("svchome");
  test::TempDir app("svcapp");
  test::WriteFile(app.Path("config.yml"), kGraph);
  test::CaptureLogger log;
  Metadata md;
  md.DisableFQBackend = true;
  md.Mode = RunMode::kService;
  md.ConfPath = app.Path("config.yml");
  md.AgentMode = "standalone";
  md.Logger = &log;
  runtime::Vars vars;
  RunnerOptions options;
  options.vars = &vars;
  // Only HOME is answered, so the expected folder is built from the temporary home and lookups
  // through this function don't depend on the host's environment.
  options.getenv = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.path().string();
    return std::nullopt;
  };
  AgentRunner runner(md, options);
  ASSERT_TRUE(runner.InitGlobals());
  auto dir = home.path() / ".config" / "fernquill";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0700 leaves group and others no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(log.Has("Logging into " + (dir / "fernquill.log").string()));
}

}  // namespace
}  // namespace fq::agent
