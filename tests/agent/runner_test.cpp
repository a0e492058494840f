/*
 * Drives the agent runner on a fake clock through its first fetch, its periodic checks, reloads,
 * refusals and stops, and checks the log lines and errors each leads to. A fixture builds the
 * runner around fake or real runs and calls Run on a second thread; the fake runs report their
 * start through a channel, the real ones are followed by their log lines. The reload tests keep
 * one order: wait for the start, wait until the timers are armed, change the configuration, then
 * advance the clock. Cancelling the root and calling Finish ends the run and gives its result. Two
 * derived fixtures take the configuration from a scripted client or a fake backend instead of a
 * local file. The API key, the TLS key log and the graph run are also tested without Run.
 */
#include "fq/agent/runner/runner.h"

#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <latch>
#include <thread>

#include "fakes/backend/fake_backend.h"
#include "fq/agent/graph_run/run.h"
#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/config/v2/apikey.h"
#include "fq/config/v3/config.h"
#include "fq/holders/process_runtime.h"
#include "fq/metrics/internal/promstats_testing.h"
#include "fq/metrics/promstats.h"
#include "fq/net/tls.h"
#include "fq/runtime/env.h"
#include "support/capture_logger.h"
#include "support/closed_port.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;

// An empty configuration is enough here: the API key test stops after InitGlobals and does not
// call Run.
class ScriptedConfigClientForKeys final : public ConfigClient {
 public:
  Result<model::Conf> FetchConfig(const Context&) override { return model::Conf{}; }
};
using namespace std::chrono_literals;

// The document's TCP output dials a loopback port bound for this binary and never listened on.
const test::ClosedPort kClosedPort;
// Built at start-up from kClosedPort, which must stay defined above it: objects of one source file
// are initialised in the order of their definitions. The tag t1 is the part that WithTag
// exchanges.
const std::string kGraph = R"(version: v3
settings:
  tag: t1
  log:
    level: debug
nodes:
  - name: in
    type: file_input
    path: /var/log/app/*.log
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: )" + kClosedPort.str() + R"(
links:
  - from: in
    to: out
)";

// Gives kGraph with another tag. It replaces the first "t1" in the text, so nothing above the tag
// line may contain those two characters. A tag of two characters, such as t2, leaves the length of
// the document unchanged.
std::string WithTag(std::string_view tag) {
  std::string text(kGraph);
  text.replace(text.find("t1"), 2, tag);
  return text;
}

// A runner on a fake clock whose graph runs report their start and wait for their context.
struct RunnerFixture : ::testing::Test {
  RunnerFixture() {
    test::WriteFile(path, kGraph);
  }

  // Which node types the agent runs; unset, the agent's own registry decides.
  std::function<bool(std::string_view)> runs_node_type;
  // Makes a runner on the local file. Without a function of its own the test gets a run that
  // reports how it was started ("on-start" or "on-conf-reload") and then blocks until its context
  // ends. RunOnly turns the single function into the prepared form that MakePreparingRunner takes.
  std::unique_ptr<AgentRunner> MakeRunner(AgentRunFunc graph = nullptr) {
    return MakePreparingRunner(
        RunOnly(graph ? graph : [this](const Context& ctx, const AgentRunRequest& req) {
          (void)starts.Send(Context(), req.start_method);
          ctx.Done().Wait();
          return Result<void>(Ok());
        }));
  }
  // Takes the form in two steps, so that a test can let the preparation fail apart from the start.
  // The backend is off and no API key is set.
  std::unique_ptr<AgentRunner> MakePreparingRunner(AgentPrepareFunc graph) {
    Metadata md;
    md.DisableFQBackend = true;
    md.ConfPath = path;
    return BuildRunner(std::move(md), std::nullopt, std::move(graph));
  }
  // `md` gets the standalone mode and the fixture's logger; `api_key` is FQ_API_KEY.
  std::unique_ptr<AgentRunner> BuildRunner(Metadata md, std::optional<std::string> api_key,
                                           AgentPrepareFunc graph,
                                           AgentPrepareFunc workflow = nullptr) {
    md.AgentMode = "standalone";
    md.Logger = &log;
    RunnerOptions options;
    options.clock = &clock;
    options.vars = &vars;
    // Answers two names and reports all others as unset, so that what the runner reads through
    // this function does not depend on the machine the test runs on.
    options.getenv = [api_key](const char* name) -> std::optional<std::string> {
      // A container's console: no log file under test.
      if (std::string_view(name) == "FERNQUILL_AS_DOCKER") return std::string();
      if (std::string_view(name) == "FQ_API_KEY") return api_key;
      return std::nullopt;
    };
    // A null function leaves the runner with its own run of that generation. The exposition test
    // passes null for both, and a workflow document given to MakeRunner runs for real too.
    options.runs.graph = std::move(graph);
    options.runs.workflow = std::move(workflow);
    // Copied here, so a test has to set runs_node_type before it makes the runner.
    if (runs_node_type) options.runs_node_type = runs_node_type;
    auto runner = std::make_unique<AgentRunner>(md, options);
    auto init = runner->InitGlobals();
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void. The runner is handed back even when its globals failed.
    EXPECT_TRUE(init) << init.error().message();
    return runner;
  }

  // Calls Run on the fixture's thread. The runner is held by reference and has to live until
  // Finish has joined. Finish must also come before the next StartRun, since assigning to a
  // std::thread that is still joinable ends the process.
  void StartRun(AgentRunner& runner) {
    thread = std::thread([&] { result = runner.Run(root, self, cancel_self, runner_stopped); });
  }
  // The join comes first: result is written by the other thread and may be read only once that
  // thread has ended.
  Result<void> Finish() {
    thread.join();
    return result;
  }
  std::string NextStart() {
    auto s = starts.ReceiveFor(60s);
    return s ? *s : "<none>";
  }
  std::string PrintLines() const { return ::testing::PrintToString(log.Lines()); }
  // A workflow run that sets the process holder up as a workflow run does (not onboarding),
  // reports its start and, when its context ends, whether the agent as a whole stops.
  AgentPrepareFunc FakeWorkflowRun() {
    return RunOnly([this](const Context& ctx, const AgentRunRequest& req) {
      // The holder belongs to the whole process, so it is set up anew by each run before
      // IsAgentStopping is asked at the run's end.
      holders::ProcessRuntime::Process().Initialize({holders::WithLogger(log.logger)}, {});
      (void)starts.Send(Context(), req.start_method);
      // The question comes after this wait, because a run that is still going cannot yet know
      // whether a reload or the agent's end will stop it.
      ctx.Done().Wait();
      (void)agent_stopping.Send(Context(), holders::ProcessRuntime::Process().IsAgentStopping());
      return Result<void>(Ok());
    });
  }

  // The order of the members matters. Each may use those above it: path needs dir, and the
  // contexts need clock and one another. They are destroyed from the bottom up, so log outlives
  // the rest.
  test::CaptureLogger log;
  test::TempDir dir{"runner"};
  std::string path = dir.Path("config.yml");
  FakeClock clock;
  runtime::Vars vars;
  Context root_base = Background(clock);
  std::pair<Context, CancelFunc> root_pair = WithCancel(root_base);
  Context root = root_pair.first;
  CancelFunc cancel_root = root_pair.second;
  // Derived from root, so cancelling root ends self as well, while cancel_self leaves root alone.
  std::pair<Context, CancelFunc> self_pair = WithCancel(root);
  Context self = self_pair.first;
  CancelFunc cancel_self = self_pair.second;
  // One slot, so that the sign of the stop can be left here and read with TryReceive after the
  // thread has been joined.
  Channel<bool> runner_stopped{1};
  // Buffered, so that a run can report its start and go on to wait for its context before the test
  // reads the report.
  Channel<std::string> starts{16};
  Channel<bool> agent_stopping{16};
  std::thread thread;
  Result<void> result = Ok();
};

TEST_F(RunnerFixture, StartsReloadsOnChangeAndStopsWithTheRoot) {
  auto runner = MakeRunner();
  // The period when FQ_CONF_CHECK_INTERVAL is not set. The advances of 60 s in these tests each
  // bring one main check.
  EXPECT_EQ(runner->metadata().ConfCheckPeriod, 60s);
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");

  // The poller's main ticker and its early onboarding timer.
  ASSERT_TRUE(clock.WaitForArmed(2));
  // The file changes before the clock moves, so that the check due at 60 s finds the new text.
  test::WriteFile(path, WithTag("t2"));
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "on-conf-reload");
  EXPECT_TRUE(
      log.Has("Config has changed and pipelines will be reloaded. Stopping existing "
              "pipelines"));
  EXPECT_TRUE(log.Has("Successfully stopped existing pipelines"));

  // Unchanged at the next check: no reload.
  clock.Advance(60s);
  EXPECT_TRUE(log.WaitFor("Config did not change or config reload is disabled"))
      << ::testing::PrintToString(log.Lines());
  cancel_root();
  ASSERT_TRUE(Finish());
  // Looked at after the join, when Run can start nothing more: a start left in the channel would
  // be a reload that nobody asked for.
  EXPECT_EQ(starts.size(), 0u);
  EXPECT_TRUE(runner_stopped.TryReceive().has_value());
  EXPECT_TRUE(log.Has("Poller stopped."));
}

TEST_F(RunnerFixture, AnInvalidNewConfigurationLeavesTheRunningAgentAlone) {
  auto runner = MakeRunner();
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  ASSERT_TRUE(clock.WaitForArmed(2));
  test::WriteFile(path, "version: v3\nnodes:\n  - name: c\n    type: console_output\nlinks: []\n");
  clock.Advance(60s);
  EXPECT_TRUE(log.WaitFor("Invalid config of version v3, err: "));
  // The new document is judged before anything is stopped, so a refused one must not leave this
  // line in the log.
  EXPECT_FALSE(log.Has("Stopping existing pipelines"));
  cancel_root();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(starts.size(), 0u);
}

// A run whose preparation or start fails by the configuration's tag; a run that starts reports
// its tag and waits for its context.
class TagRun final : public PreparedRun {
 public:
  TagRun(Context ctx, std::string tag, Channel<std::string>& starts)
      : ctx_(std::move(ctx)), tag_(std::move(tag)), starts_(starts) {}
  Result<void> Start() override {
    if (tag_ == "fails-to-start") return Errorf("input in cannot be fed");
    return Ok();
  }
  // Reports the tag here and not in Start, so a tag read from the channel belongs to a run that
  // was both prepared and started.
  Result<void> Wait() override {
    (void)starts_.Send(Context(), tag_);
    ctx_.Done().Wait();
    return Ok();
  }

 private:
  Context ctx_;
  std::string tag_;
  Channel<std::string>& starts_;
};

// Follows the tags through one runner: t1 starts; "fails-to-build" is refused while t1 goes on, so
// no new start appears; "fails-to-start" stops t1 and then fails, so t1 is reported a second time;
// t3 finally takes its place.
TEST_F(RunnerFixture, AChangeThatCannotRunKeepsOrRestoresTheRunningConfiguration) {
  auto runner = MakePreparingRunner(
      [this](const Context& ctx,
             const AgentRunRequest& req) -> Result<std::unique_ptr<PreparedRun>> {
        std::string tag = req.config->GetTag();
        if (tag == "fails-to-build") return Errorf("failed to create execution flow");
        return std::unique_ptr<PreparedRun>(std::make_unique<TagRun>(ctx, tag, starts));
      });
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "t1");
  ASSERT_TRUE(clock.WaitForArmed(2));

  // Built before anything stops: the running configuration goes on.
  test::WriteFile(path, WithTag("fails-to-build"));
  clock.Advance(60s);
  EXPECT_TRUE(
      log.WaitFor("Failed to start the agent, err: failed to create execution flow, "
                  "so the running config goes on"));
  // Has to stand before the next change: that one does stop the running configuration, and the
  // line would then be in the log.
  EXPECT_FALSE(log.Has("Stopping existing pipelines"));
  // Refused once: the next checks do not log it again.
  clock.Advance(60s);
  EXPECT_TRUE(log.WaitFor("Config did not change since it was refused"));
  EXPECT_EQ(log.Count("failed to create execution flow"), 1u);

  // Fails once the running one has stopped: the running one starts again, and the change is
  // not tried again until it changes.
  test::WriteFile(path, WithTag("fails-to-start"));
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "t1");
  EXPECT_TRUE(
      log.Has("Failed to start the agent, err: input in cannot be fed, so the previous "
              "config starts again"));
  // The same line was already logged for the earlier refusal. Counting first and waiting for one
  // more makes sure that the line seen belongs to the check after this advance.
  const size_t unchanged = log.Count("Config did not change since it was refused");
  clock.Advance(60s);
  EXPECT_TRUE(log.WaitFor("Config did not change since it was refused", unchanged + 1));

  test::WriteFile(path, WithTag("t3"));
  // Two writes close together can get the same time stamp from the file system. Moving the time on
  // by 10 s makes the change visible in the file's time as well.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 10s);
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "t3");
  cancel_root();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(starts.size(), 0u);
}

// The poller checks on its own task: a check that falls due while a reload still waits for the
// old run to end compares the file with the configuration before the reload. Once the reload is
// done, what it found is the configuration running: one change, one reload.
TEST_F(RunnerFixture, ACheckDuringASlowStopDoesNotReloadTheSameChangeTwice) {
  vars.Set("FQ_CONF_CHECK_INTERVAL", "20s");  // the checks come before the stop's 30 s deadline
  Channel<bool> stopping{1};
  Channel<bool> release{1};
  // The first run, known by "on-start", tells when its context has ended and then holds on until
  // release. The run after the reload returns at once. Both channels are taken by reference, so
  // the test has to finish the runner before it leaves.
  auto runner = MakeRunner([&](const Context& ctx, const AgentRunRequest& req) {
    (void)starts.Send(Context(), req.start_method);
    ctx.Done().Wait();
    if (req.start_method == "on-start") {
      (void)stopping.TrySend(true);
      (void)release.ReceiveFor(60s);
    }
    return Result<void>(Ok());
  });
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  ASSERT_TRUE(clock.WaitForArmed(2));
  test::WriteFile(path, WithTag("t2"));
  clock.Advance(20s);
  // Waiting here makes sure that the stop has begun, so the next advance falls in the middle of
  // it.
  EXPECT_TRUE(stopping.ReceiveFor(60s)) << "the reload stops the first run";
  clock.Advance(20s);  // the next check, while the first run has not ended
  // Both checks find the change: the one at 20 s, which began the reload, and the one at 40 s,
  // which still compares with t1. By then 20 s of the stop's 30 s have passed, so its deadline
  // does not strike.
  EXPECT_TRUE(log.WaitFor("Config should be reloaded", 2));
  EXPECT_TRUE(release.TrySend(true));
  EXPECT_EQ(NextStart(), "on-conf-reload");
  // What the second check found is dropped once t2 runs. Without that comparison a second
  // "on-conf-reload" would follow.
  EXPECT_TRUE(log.WaitFor("Config is already running"));
  cancel_root();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(starts.size(), 0u) << "the change was reloaded twice";
  EXPECT_EQ(log.Count("Config has changed and pipelines will be reloaded"), 1u);
}

// An unchanged workflow document reloads when a workflow with an `expires_in` comes into force
// (at the first check, which starts from none) or expires.
TEST_F(RunnerFixture, AWorkflowThatComesIntoForceOrExpiresReloadsTheDocument) {
  test::WriteFile(path,
                  "version: v2\nagent_settings:\n  log:\n    level: debug\ninputs:\n  files:\n"
                  "    - {labels: app, path: /var/log/app/*.log}\nworkflows:\n  w:\n"
                  "    input_labels: [app]\n"
                  "    expires_in: \"2024-01-01T00:02:30.000Z\"\n");  // the clock + 150 s
  Metadata md;
  md.DisableFQBackend = true;
  md.ConfPath = path;
  auto runner = BuildRunner(std::move(md), std::nullopt, nullptr, FakeWorkflowRun());
  StartRun(*runner);
  // A run that ended early is reported with its own error, which says more than a missing start
  // would.
  if (NextStart() != "on-start") {
    auto r = Finish();
    FAIL() << (r ? std::string("ended") : r.error().message());
  }
  ASSERT_TRUE(clock.WaitForArmed(2));
  // The checks fall at 60, 120 and 180 s and the expiry at 150 s. The first brings w into force
  // and reloads, the second finds nothing new, and the third finds w expired and reloads again.
  // That makes the two reloads counted at the end.
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "on-conf-reload");
  EXPECT_TRUE(log.Has("Workflow \"w\" has been added to config"));
  clock.Advance(60s);  // in force and known
  EXPECT_TRUE(log.WaitFor("Config did not change or config reload is disabled")) << PrintLines();
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "on-conf-reload");
  EXPECT_TRUE(
      log.Has("Workflow \"w\" has expired in 2024-01-01T00:02:30.000Z and will be removed."));
  EXPECT_EQ(log.Count("Config has changed and workflows will be reloaded"), 2u);
  cancel_root();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(starts.size(), 0u);
}

// A workflow run learns whether it ends for a reload or with the agent: its inputs make no last
// read at the agent's end.
TEST_F(RunnerFixture, AWorkflowRunIsToldWhenTheAgentItselfStops) {
  test::WriteFile(path, "version: v2\nagent_settings:\n  tag: t1\n");
  Metadata md;
  md.DisableFQBackend = true;
  md.ConfPath = path;
  auto runner = BuildRunner(std::move(md), std::nullopt, nullptr, FakeWorkflowRun());
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  ASSERT_TRUE(clock.WaitForArmed(2));
  test::WriteFile(path, "version: v2\nagent_settings:\n  tag: t2\n");
  // The new text is exactly as long as the old one, so the size does not show the change; the
  // later time does.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 10s);
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "on-conf-reload");
  // Each run reports once when it ends. The first value therefore comes from the run that the
  // reload stopped, and the second from the run that was going when root was cancelled.
  auto reload_end = agent_stopping.ReceiveFor(60s);
  ASSERT_TRUE(reload_end);
  EXPECT_FALSE(*reload_end) << "a reload";
  cancel_root();
  ASSERT_TRUE(Finish());
  auto agent_end = agent_stopping.ReceiveFor(60s);
  ASSERT_TRUE(agent_end);
  EXPECT_TRUE(*agent_end) << "the agent's end";
}

TEST_F(RunnerFixture, AFailingCheckIsAWarning) {
  auto runner = MakeRunner();
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  ASSERT_TRUE(clock.WaitForArmed(2));
  // With the file gone the check cannot fetch anything. The running configuration is not touched,
  // and the runner still stops without an error afterwards.
  std::filesystem::remove(path);
  clock.Advance(60s);
  EXPECT_TRUE(
      log.WaitFor("Failed to check new config updates, err: failed to fetch config so "
                  "cannot reload, err: "));
  // The same failure again is not a second warning.
  clock.Advance(60s);
  EXPECT_TRUE(log.WaitFor("Failed to check new config updates again"));
  // The text counted has ", err:" directly after "updates". The line for the repeated failure has
  // "again" in that place and is not counted.
  EXPECT_EQ(log.Count("Failed to check new config updates, err:"), 1u);
  cancel_root();
  ASSERT_TRUE(Finish());
}

// At the start there is no running configuration to go on with, so the failures that are a log
// line during a later check end Run with an error here.
TEST_F(RunnerFixture, TheFirstFetchAndAnInvalidFirstConfigurationAreFatal) {
  test::WriteFile(path, "version: v3\nnodes:\n  - name: c\n    type: console_output\n");
  auto runner = MakeRunner();
  StartRun(*runner);
  auto r = Finish();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Invalid config of version v3, err: "));

  std::filesystem::remove(path);
  // A second runner can use the same contexts and thread, because Finish has joined the first and
  // root has not been cancelled.
  auto second = MakeRunner();
  StartRun(*second);
  r = Finish();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed to fetch config, err: failed to open config"));
}

// Each small document of tests/fixtures/config/bad/ fails the start with its own cause and the
// line it is on, and none starts a run.
TEST_F(RunnerFixture, BadDocumentsNameTheirCauseAndLineAndStartNothing) {
  // A catalogued type this agent would not run (every catalogued type may be built by now).
  runs_node_type = [](std::string_view type) { return type != "exec_input"; };
  // The error is a part of the expected message; the runner puts its own words around it.
  struct Case {
    std::string_view file;
    std::string_view error;
  };
  const Case cases[] = {
      {"unterminated_quote.yml",
       "yaml: line 7: double-quoted scalar is not closed before the end of the document"},
      {"tab_indentation.yml",
       "yaml: line 6: found a tab character in the indentation, which YAML does not allow"},
      {"duplicate_key_top.yml", "yaml: line 15: mapping key \"links\" already defined at line 12"},
      {"duplicate_key_nested.yml",
       "yaml: line 11: mapping key \"host\" already defined at line 10"},
      {"deep_nesting.yml", "yaml: line 3: the document nests more than 100 levels deep"},
      {"empty.yml", "the document is empty: it holds no YAML content"},
      {"blank.yml", "the document is empty: it holds no YAML content"},
      {"binary.yml", "yaml: line 2: control character 0x00 is not allowed in a document"},
      {"alias_bomb.yml",
       "yaml: line 6: the aliases of the document expand to more than 100000 nodes"},
      {"port_70000.yml", "port must be between 1 and 65535 (line 11)"},
      {"cycle.yml", "closes a cycle of links: p2, p1, p2 (line 23)"},
      {"unknown_type.yml", "failed to get nodespec for type: bogus_output (line 9)"},
      {"not_run_type.yml",
       // quoted inside the report's JSON
       R"(node type \"exec_input\" of node \"out\" is not run by this agent (line 9))"},
      {"interval_1ns.yml",
       "settings: source_discovery_interval must be at least 1s, not 1ns (line 4)"},
      {"bad_regex.yml",
       "line_pattern invalid regex pattern ((((, err: error parsing regexp: missing ): (((( "
       "(line 8)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The fixture's constructor has already written this path, and so has the case before. Without
    // overwrite_existing, copy_file would fail on a file that exists.
    std::filesystem::copy_file(
        std::filesystem::path(FQ_SOURCE_DIR) / "tests/fixtures/config/bad" / c.file, path,
        std::filesystem::copy_options::overwrite_existing);
    auto runner = MakeRunner();
    StartRun(*runner);
    auto r = Finish();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    // The fake run reports as soon as it starts, so an empty channel after the join shows that the
    // document was turned down before any run.
    EXPECT_EQ(starts.size(), 0u);
  }
}

TEST_F(RunnerFixture, ARunThatIgnoresCancellationIsFatalAfterTenSeconds) {
  // The run is left behind and ends after the test: what it waits on must outlive the test.
  auto release = std::make_shared<std::latch>(1);
  auto runner = MakeRunner([&, release](const Context&, const AgentRunRequest& req) {
    (void)starts.Send(Context(), req.start_method);
    // A share held on the run's own stack: the latch stays alive until wait returns, even if the
    // function object that captured release is destroyed before.
    const auto held = release;
    held->wait();
    return Result<void>(Ok());
  });
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  ASSERT_TRUE(clock.WaitForArmed(2));
  cancel_root();
  // The poller's two timers (it is stopped after the agent) and the stop's deadline.
  ASSERT_TRUE(clock.WaitForArmed(3));
  // The deadline is armed by now, and 10 s is the time a stop is allowed. Advancing before the
  // third timer was armed would not count towards it.
  clock.Advance(10s);
  auto r = Finish();
  // Comes before the fatal check, so that the run left behind can end whatever the result is.
  release->count_down();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Agent did not stop within allowed timeout period 10s");
}

TEST_F(RunnerFixture, ARunThatFailsOrEndsByItselfEndsTheRunner) {
  auto failing = MakeRunner(
      [](const Context&, const AgentRunRequest&) -> Result<void> { return Errorf("no listener"); });
  StartRun(*failing);
  auto r = Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to start the agent, err: no listener");

  // This run returns without an error although nothing cancelled it. Run then succeeds as well,
  // and the only trace is the log line.
  auto ending =
      MakeRunner([](const Context&, const AgentRunRequest&) -> Result<void> { return Ok(); });
  StartRun(*ending);
  EXPECT_TRUE(Finish());
  EXPECT_TRUE(log.Has("Agent stopped unexpectedly"));
}

// The crash and restart test of aggregators ends the process at a fatal line once its time has
// passed; a duration that does not read ends the start.
TEST_F(RunnerFixture, TheCrashTestTimerEndsTheRunnerAfterItsDuration) {
  struct Case {
    std::string value;
    std::string error;
  };
  // In both cases the run starts first. "soon" then fails without a timer, while "90s" arms one.
  const Case cases[] = {
      {"90s", "Stopping agent after 90s due to crash/restart test"},
      {"soon",
       "failed to parse FQ_AGGREGATOR_TEST_RELOAD_DURATION=\"soon\", err: time: invalid "
       "duration \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    vars.Set("FQ_AGGREGATOR_TEST_RELOAD_DURATION", c.value);
    auto runner = MakeRunner();
    StartRun(*runner);
    EXPECT_EQ(NextStart(), "on-start");
    if (c.value == "90s") {
      // The poller's ticker and early timer, and the test's timer.
      ASSERT_TRUE(clock.WaitForArmed(3));
      // 89 s leave the timer one second short; the poller's check at 60 s falls in between and
      // finds the file unchanged. The further second makes 90 and ends the runner.
      clock.Advance(89s);
      EXPECT_FALSE(runner_stopped.TryReceive().has_value()) << "ended before its time";
      clock.Advance(1s);
    }
    auto r = Finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(log.Has(Sprintf("Aggregator reload duration %s is present", c.value)));
    // Also empties the single slot, so that the next case begins without an old sign.
    EXPECT_TRUE(runner_stopped.TryReceive().has_value());
  }
}

// The Prometheus exposition goes with the run that started it: the next run of either
// generation starts it again with its own switches, and the agent's exit stops it.
TEST_F(RunnerFixture, EveryStopEndsTheExpositionAndTheNextRunStartsItAgain) {
  // Set in the environment of the process, not in vars or through the options' getenv.
  runtime::env::Set("FQ_PROM_PORT", "0");  // a free port
  const std::string_view documents[] = {
      "version: v3\nsettings:\n  tag: %s\n  internal_prom_stats_enabled: true\nnodes:\n"
      "  - {name: m, type: mask, pattern: x}\n",
      "version: v2\nagent_settings:\n  tag: %s\n  internal_prom_stats_enabled: true\n"};
  for (std::string_view document : documents) {
    SCOPED_TRACE(document);
    test::WriteFile(path, Sprintf(document, "p1"));
    // The log goes on through both rounds, so each round counts from where it began. The first
    // starts at 0; after its two loads and two stops the second starts at 2 and waits for 3 and
    // then 4.
    const size_t loaded = log.Count("Configuration loaded and running");
    const size_t shut = log.Count("Shut down agent for internal metrics in Prometheus format");
    Metadata md;
    md.DisableFQBackend = true;
    md.ConfPath = path;
    auto runner = BuildRunner(std::move(md), std::nullopt, nullptr);  // the real runs
    StartRun(*runner);
    ASSERT_TRUE(log.WaitFor("Configuration loaded and running", loaded + 1)) << PrintLines();
    EXPECT_TRUE(metrics::promstats::Running());
    EXPECT_GT(metrics::promstats::BoundPort(), 0);

    ASSERT_TRUE(clock.WaitForArmed(2));
    test::WriteFile(path, Sprintf(document, "p2"));
    // p1 and p2 are equally long, so the file's time has to show the change.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 10s);
    clock.Advance(60s);
    ASSERT_TRUE(log.WaitFor("Configuration loaded and running", loaded + 2)) << PrintLines();
    // Exactly one more than before: the reload shut the first exposition down, and the run after
    // it opened another.
    EXPECT_EQ(log.Count("Shut down agent for internal metrics in Prometheus format"), shut + 1);
    EXPECT_TRUE(metrics::promstats::Running()) << "the reloaded run serves it again";
    EXPECT_GT(metrics::promstats::BoundPort(), 0);

    cancel_root();
    ASSERT_TRUE(Finish());
    EXPECT_FALSE(metrics::promstats::Running());
    EXPECT_EQ(log.Count("Shut down agent for internal metrics in Prometheus format"), shut + 2);
    // The next runner gets contexts of its own.
    root_pair = WithCancel(root_base);
    // root and self, like the two cancel functions, are copies taken out of the pairs. New pairs
    // alone would leave Run with the cancelled contexts of the round before.
    root = root_pair.first;
    cancel_root = root_pair.second;
    self_pair = WithCancel(root);
    self = self_pair.first;
    cancel_self = self_pair.second;
    (void)runner_stopped.TryReceive();
  }
  metrics::promstats::internal::ResetLoggerForTesting();  // the fixture's logger ends here
}

// FQ_CONF_PATH goes before the path that MakeRunner puts into the metadata. The onboarding period
// follows the check interval: 40 s give 20 s here, and the default of 60 s gives 30 s in the
// onboarding test.
TEST_F(RunnerFixture, LocalConfigurationTakesThePlaceholderKeyAndConfPath) {
  std::string other = dir.Path("other.yml");
  test::WriteFile(other, kGraph);
  vars.Set("FQ_CONF_PATH", other);
  vars.Set("FQ_CONF_CHECK_INTERVAL", "40s");
  auto runner = MakeRunner();
  EXPECT_EQ(runner->metadata().ConfPath, other);
  EXPECT_EQ(runner->metadata().APIKey, PlaceholderAPIKey());
  EXPECT_EQ(runner->metadata().ConfCheckPeriod, 40s);
  EXPECT_EQ(runner->metadata().OnboardingPeriod, 20s);
  EXPECT_TRUE(log.Has("Skipping config download. Agent will use config from local path"));
}

TEST_F(RunnerFixture, AWorkflowDocumentIsValidatedBeforeItRuns) {
  // The text has no version line; the error below shows that it is taken as version v2.
  test::WriteFile(path, "workflows:\n  w:\n    input_labels: [nope]\n");
  auto invalid = MakeRunner();
  StartRun(*invalid);
  auto r = Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid config of version v2, err: 1 errors occurred:\n\t- undefined label nope in "
            "workflow w\n");

  test::WriteFile(path, "version: v2\nagent_settings:\n  tag: t\n");
  auto valid = MakeRunner();
  StartRun(*valid);
  // The runner's own workflow run does not report to starts, so the log line is the sign that it
  // is up.
  ASSERT_TRUE(log.WaitFor("Configuration loaded and running"));
  EXPECT_TRUE(log.Has("RunConfig started with FQ api disabled, tag: \"t\""));
  cancel_root();
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(log.Has("context is done so returning from RunConfig"));
}

// SSLKEYLOGFILE: the key material of the agent's TLS connections goes to that file, kept from
// other users; a file that cannot be made ends the start.
TEST_F(RunnerFixture, TheTLSKeyLogFileIsMadeForTheOwnerOrTheStartFails) {
  struct Case {
    std::string file;
    std::string error;
  };
  // An empty error marks the case that has to succeed. The other path lies in a directory that
  // does not exist, so the file cannot be created.
  const Case cases[] = {{dir.Path("keys.log"), ""},
                        {dir.Path("missing/keys.log"), "failed to set SSLKeyLogFile, err: open "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Metadata md;
    md.DisableFQBackend = true;
    md.ConfPath = path;
    md.AgentMode = "standalone";
    md.Logger = &log;
    md.SSLKeyLogFile = c.file;
    RunnerOptions options;
    options.clock = &clock;
    options.vars = &vars;
    options.getenv = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "FERNQUILL_AS_DOCKER") return std::string();
      return std::nullopt;
    };
    // Made here and not through BuildRunner, which expects InitGlobals to succeed; one of the
    // cases is meant to fail there.
    AgentRunner runner(md, options);
    auto init = runner.InitGlobals();
    if (c.error.empty()) {
      ASSERT_TRUE(init) << init.error().message();
      // All permission bits are compared, so one granted to the group or to others fails the check
      // as surely as a missing one of the owner.
      EXPECT_EQ(std::filesystem::status(c.file).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      EXPECT_TRUE(
          log.Has("TLS key logging is on: the secrets of every TLS connection are "
                  "written to " +
                  c.file));
    } else {
      ASSERT_FALSE(init);
      EXPECT_THAT(init.error().message(), HasSubstr(c.error));
    }
  }
  // The key log belongs to the process. Without the reset, connections of later tests would still
  // have it.
  net::ResetKeyLogFileForTesting();
}

// A registry made of a map. Values come back exactly as stored, spaces included, so any trimming
// that a test sees was done by the runner. std::less<> lets find take the string_view without
// making a string.
class MapRegistry final : public config::v2::RegistryReader {
 public:
  std::map<std::string, std::string, std::less<>> values;
  Result<std::string> ReadString(std::string_view name) override {
    auto it = values.find(name);
    // The text of this error is part of the message expected when neither source has a key.
    if (it == values.end()) return Errorf("The system cannot find the file specified.");
    return it->second;
  }
};

TEST(RunnerAPIKey, TheEnvironmentThenTheRegistryAndThePlaceholderForLocalFiles) {
  struct Case {
    std::string_view name;
    bool local;
    std::optional<std::string> env;
    std::optional<std::string> registry;
    std::string key;  // when `error` is empty
    std::string error;
  };
  // A key from the environment keeps its spelling: upper case stays upper case. One from the
  // registry loses the spaces around it and is put in lower case. The form is checked when the
  // backend is on; with a local file "3FA9E1C0-key as given" passes.
  const Case cases[] = {
      {"the environment", true, "3FA9E1C0-key as given", std::nullopt, "3FA9E1C0-key as given",
       ""},
      {"the environment, in upper case", false, "3FA9E1C0-7D2B-4E86-9C1A-0E5F7B9D2C64",
       std::nullopt, "3FA9E1C0-7D2B-4E86-9C1A-0E5F7B9D2C64", ""},
      // A key that reaches the backend has the key's form.
      {"a key of another form for the backend", false, "3FA9E1C0-key as given", std::nullopt, "",
       "failed to init api key, err: invalid FQ_API_KEY agent will not start, err: invalid api "
       "token format"},
      {"the registry", false, std::nullopt, " 3FA9E1C0-7D2B-4E86-9C1A-0E5F7B9D2C64 ",
       "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64", ""},
      {"neither", false, std::nullopt, std::nullopt, "",
       "failed to init api key, err: invalid FQ_API_KEY agent will not start, err: The system "
       "cannot find the file specified.; set FQ_API_KEY to the agent's key, or "
       "FQ_BACKEND_DISABLED=1 to run on the local configuration file without the backend"},
      {"a line feed in the key", false, "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64\n", std::nullopt, "",
       "failed to init api key, err: invalid FQ_API_KEY agent will not start, err: invalid api "
       "token format: Invalid apiKey: invalid"},
      {"a local file without a key", true, std::nullopt, std::nullopt, PlaceholderAPIKey(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CaptureLogger log;
    MapRegistry registry;
    if (c.registry) registry.values["ApiKey"] = *c.registry;
    Metadata md;
    md.DisableFQBackend = c.local;
    md.ConfPath = "config.yml";
    md.AgentMode = "standalone";
    md.Logger = &log;
    RunnerOptions options;
    runtime::Vars vars;
    options.vars = &vars;
    options.registry = &registry;
    options.config_client = std::make_shared<ScriptedConfigClientForKeys>();
    options.getenv = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "FERNQUILL_AS_DOCKER") return std::string();
      if (std::string_view(name) == "FQ_API_KEY") return c.env;
      return std::nullopt;
    };
    // The options and the metadata hold plain addresses of log, vars and registry. Those are
    // declared above the runner in the same round and so outlive it.
    AgentRunner runner(md, options);
    auto init = runner.InitGlobals();
    if (c.error.empty()) {
      ASSERT_TRUE(init) << init.error().message();
      EXPECT_EQ(runner.metadata().APIKey, c.key);
    } else {
      ASSERT_FALSE(init);
      // Compared as a whole, so a message that repeated the refused key would fail here.
      EXPECT_EQ(init.error().message(), c.error);
    }
  }
}

// SSLKEYLOGFILE is set up with the globals, right after the log file; a file that cannot be
// opened stops the start.
TEST(RunnerGlobals, TheKeyLogFileIsOpenedBeforeAnyClientIsBuilt) {
  test::TempDir dir("runnerkeys");
  // The runner, its logger and its variables end with each call. What the checks below look at is
  // the writer kept for the whole process, which outlives them.
  auto init = [&](std::string key_log) {
    test::CaptureLogger log;
    Metadata md;
    md.DisableFQBackend = true;
    md.ConfPath = dir.Path("config.yml");
    md.AgentMode = "standalone";
    md.Logger = &log;
    md.SSLKeyLogFile = std::move(key_log);
    RunnerOptions options;
    runtime::Vars vars;
    options.vars = &vars;
    options.getenv = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "FERNQUILL_AS_DOCKER") return std::string();
      return std::nullopt;
    };
    AgentRunner runner(md, options);
    return runner.InitGlobals();
  };
  const std::string path = dir.Path("keys.log");
  auto on = init(path);
  ASSERT_TRUE(on) << on.error().message();
  ASSERT_TRUE(net::CurrentKeyLogWriter());
  EXPECT_EQ(net::CurrentKeyLogWriter()->Path(), path);
  EXPECT_TRUE(std::filesystem::exists(path));
  // Takes the first writer away, so that the next step shows what an empty path does and not what
  // was left over.
  net::ResetKeyLogFileForTesting();

  auto off = init("");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(net::CurrentKeyLogWriter());

  auto failed = init(dir.Path("missing/keys.log"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("failed to set SSLKeyLogFile, err: "));
  // A file that could not be opened leaves no half-made writer behind.
  EXPECT_FALSE(net::CurrentKeyLogWriter());
}

TEST(GraphRun, LogsLoadedAndRunningAndReturnsWhenCancelled) {
  test::CaptureLogger log;
  auto cfg = std::make_shared<config::v3::Config>();
  RunV3Params params;
  params.Logger = &log;
  params.Config = cfg;
  auto [ctx, cancel] = WithCancel(Background());
  // Atomic because the thread of the run sets it and the test's thread reads it.
  std::atomic<bool> built = false;
  // RunConfigV3 returns only after its context is cancelled, so it needs a thread of its own while
  // the test looks at the log.
  std::thread t([&] {
    auto r = RunConfigV3(
        ctx, params, BuildAndStart([&](const Context&, const RunV3Params&, runtime::StopRegister&) {
          built = true;
          return Result<void>(Ok());
        }));
    EXPECT_TRUE(r);
  });
  // The line is logged after the build, so built can be checked as soon as it appears.
  EXPECT_TRUE(log.WaitFor("Configuration loaded and running"));
  EXPECT_TRUE(built);
  cancel();
  t.join();
  EXPECT_TRUE(log.Has("Configuration loaded and running"));
}

}  // namespace
}  // namespace fq::agent

namespace fq::agent {
namespace {

// The backend's configuration answers, changed by the test between checks.
class ScriptedConfigClient final : public ConfigClient {
 public:
  Result<model::Conf> FetchConfig(const Context&) override {
    std::lock_guard lock(mu);
    return conf;
  }
  void SetUpdated(std::string updated) {
    std::lock_guard lock(mu);
    conf.Updated = std::move(updated);
  }
  std::mutex mu;
  model::Conf conf;
};

// Runs with the backend enabled but takes the configuration from a client that the test scripts.
// The test and the runner share that client, so an answer changed between two advances is what the
// next check gets.
struct BackendRunnerFixture : RunnerFixture {
  std::unique_ptr<AgentRunner> MakeBackendRunner() {
    Metadata md;
    md.APIEndpoint = "https://api.example.invalid";
    md.AgentMode = "standalone";
    md.Logger = &log;
    RunnerOptions options;
    options.clock = &clock;
    options.vars = &vars;
    options.getenv = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "FERNQUILL_AS_DOCKER") return std::string();
      if (std::string_view(name) == "FQ_API_KEY") {
        return std::string("3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64");
      }
      return std::nullopt;
    };
    // Used in place of a client for the endpoint above, whose name under .invalid does not
    // resolve.
    options.config_client = client;
    options.runs.graph = RunOnly([this](const Context& ctx, const AgentRunRequest& req) {
      (void)starts.Send(Context(), req.start_method);
      ctx.Done().Wait();
      return Result<void>(Ok());
    });
    auto runner = std::make_unique<AgentRunner>(md, options);
    auto init = runner->InitGlobals();
    EXPECT_TRUE(init) << init.error().message();
    return runner;
  }
  std::shared_ptr<ScriptedConfigClient> client = [] {
    auto c = std::make_shared<ScriptedConfigClient>();
    c->conf.Content = std::string(kGraph);
    c->conf.Updated = "2023-08-04 19:48:51 +0000 UTC";
    return c;
  }();
};

TEST_F(BackendRunnerFixture, AChangedUpdateTimeReloadsAndAnUnreadableOneIsAFailedCheck) {
  auto runner = MakeBackendRunner();
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  ASSERT_TRUE(clock.WaitForArmed(2));
  // The check fails and the run goes on. The content stays the same through the whole test; the
  // reload further down comes from the update time alone, once it can be read and differs from the
  // first.
  client->SetUpdated("yesterday");
  clock.Advance(60s);
  EXPECT_TRUE(
      log.WaitFor("Failed to check new config updates, err: failed to fetch config "
                  "so cannot reload, err: failed to parse updated time"));
  client->SetUpdated("2023-08-05 07:00:00 +0000 UTC");
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "on-conf-reload");
  cancel_root();
  ASSERT_TRUE(Finish());
}

TEST_F(BackendRunnerFixture, AnUnreadableUpdateTimeAtTheFirstFetchIsFatal) {
  // A date without a time of day cannot be read as an update time. At the first fetch nothing is
  // running yet, so the failure ends Run.
  client->SetUpdated("2023-08-04");
  auto runner = MakeBackendRunner();
  StartRun(*runner);
  auto r = Finish();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed to fetch config, err: failed to parse "
                                             "updated time \"2023-08-04\""));
}

constexpr const char* kBackendKey = "5d1c7e2a-9b3f-4c8d-a6e0-1f2b3c4d5e6f";

// The runner with the backend enabled against the fake backend, with a fake graph run.
struct FakeBackendRunnerFixture : RunnerFixture {
  FakeBackendRunnerFixture() {
    test::WriteFile(served, WithTag("from-backend"));
    backend.SetConfigFile(served);
    EXPECT_TRUE(backend.Start());
  }
  // A test that leaves at a fatal assertion does not get to Finish, and destroying a std::thread
  // that is still joinable would end the whole test process.
  ~FakeBackendRunnerFixture() override {
    if (thread.joinable()) {
      cancel_root();
      thread.join();
    }
  }

  // DisableFQBackend is not set, so the configuration comes from the fake backend under
  // kBackendKey. The run reports its start first and then whether it was given an admin client;
  // tests read the two channels in that order.
  std::unique_ptr<AgentRunner> MakeFakeBackendRunner() {
    Metadata md;
    md.APIEndpoint = backend.URL() + "/";
    return BuildRunner(std::move(md), std::string(kBackendKey),
                       RunOnly([this](const Context& ctx, const AgentRunRequest& req) {
                         (void)starts.Send(Context(), req.start_method);
                         (void)admin_seen.Send(Context(), req.admin_client != nullptr);
                         ctx.Done().Wait();
                         return Result<void>(Ok());
                       }));
  }

  std::string served = dir.Path("served.yml");
  test::FakeBackend backend{kBackendKey};
  Channel<bool> admin_seen{16};
};

TEST_F(FakeBackendRunnerFixture, DownloadsTheConfigurationAndReloadsWhenItsUpdateTimeChanges) {
  auto runner = MakeFakeBackendRunner();
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  auto seen = admin_seen.ReceiveFor(60s);
  EXPECT_TRUE(seen && *seen);  // the run gets the backend client
  auto fetched = backend.Requests(std::string("confs/") + kBackendKey);
  // Fatal, because the next lines take the first request from the list.
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched[0].header.Get("X-FQ-Config-Id"), kBackendKey);
  EXPECT_THAT(fetched[0].query, HasSubstr("os=windows&version="));

  // An unchanged answer does not reload; a touched file does.
  ASSERT_TRUE(clock.WaitForArmed(2));
  clock.Advance(60s);
  // Only the file's time moves. The text stays as it was, so the reload is due to the update time
  // and not to the content.
  std::filesystem::last_write_time(served, std::filesystem::last_write_time(served) + 10s);
  clock.Advance(60s);
  EXPECT_EQ(NextStart(), "on-conf-reload");
  EXPECT_TRUE(log.Has("Config has changed and pipelines will be reloaded"));
  cancel_root();
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(log.Has("Admin client v1 stopped"));
  // The key was sent with the requests, so this looks through every captured line to make sure
  // that none repeats it.
  for (const auto& line : log.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kBackendKey)));
}

// A standalone workflow run of an organisation whose first agent has just come up is onboarding:
// the early check restarts it, and the restarted run, and every later one, runs without
// onboarding, so the checks that follow reload only on a change.
TEST_F(FakeBackendRunnerFixture, AnOnboardingWorkflowRunIsRestartedOnceWithoutOnboarding) {
  test::WriteFile(served,
                  "version: v2\nagent_settings:\n  tag: onboarding\n  log:\n    level: debug\n");
  model::OrgState state;
  // Formatted from UTC to match the Z at the end. The date is the present one, which makes the
  // organisation new enough for onboarding.
  state.FirstAgentActivationDate =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z", fmt::gmtime(std::time(nullptr)));
  backend.SetOrgState(state);
  auto runner = MakeFakeBackendRunner();
  EXPECT_EQ(runner->metadata().OnboardingPeriod, 30s);
  StartRun(*runner);
  ASSERT_TRUE(log.WaitFor("Configuration loaded and running")) << PrintLines();
  EXPECT_TRUE(
      log.Has("Agent is in onboarding state. Agent will run in onboarding state until "
              "next config reload"));
  EXPECT_TRUE(holders::ProcessRuntime::Process().GetOnboardingState());
  EXPECT_FALSE(runner->metadata().DisableOnboarding);

  // The early check, the onboarding period and 5 s after the start.
  ASSERT_TRUE(clock.WaitForArmed(2));
  // 30 s of onboarding and 5 s more. The main check is due at 60 s, so the early one fires alone.
  clock.Advance(35s);
  ASSERT_TRUE(log.WaitFor("Configuration loaded and running", 2)) << PrintLines();
  EXPECT_TRUE(log.Has("Config should be reloaded to exit onboarding state"));
  EXPECT_TRUE(
      log.Has("Config has changed and workflows will be reloaded. Stopping existing "
              "workflows"));
  EXPECT_TRUE(runner->metadata().DisableOnboarding);
  EXPECT_FALSE(holders::ProcessRuntime::Process().GetOnboardingState());
  EXPECT_EQ(log.Count("Agent is in onboarding state"), 1u);
  EXPECT_EQ(backend.Requests("state").size(), 1u) << "the restarted run asks no more";

  // The main check: the same configuration, and no onboarding, so nothing reloads.
  clock.Advance(25s);
  EXPECT_TRUE(log.WaitFor("Config did not change or config reload is disabled")) << PrintLines();
  // Still the one line of the early check: the main check must not ask for a second restart.
  EXPECT_EQ(log.Count("Config should be reloaded"), 1u);
  cancel_root();
  ASSERT_TRUE(Finish());
}

TEST_F(FakeBackendRunnerFixture, AFirstFetchAnswered404EndsTheStart) {
  // Makes the first fetch fail before any configuration is known, so no run may start.
  backend.Script("confs", {404});
  auto runner = MakeFakeBackendRunner();
  StartRun(*runner);
  auto r = Finish();
  ASSERT_FALSE(r);
  // The address in the error keeps the first group of the key and has x for the rest, so the
  // message can be logged without giving the key away.
  EXPECT_THAT(r.error().message(), HasSubstr("Failed to fetch config, err: url: " + backend.URL() +
                                             "/v1/orgs/-/confs/5d1c7e2a-xxxx-xxxx-xxxx-"
                                             "xxxxxxxxxxxx?os=windows"));
  EXPECT_THAT(r.error().message(), HasSubstr("404 Not Found"));
  // With a wait of 0 s this just looks whether a start is there. Run has ended, so none can come
  // later.
  EXPECT_FALSE(starts.ReceiveFor(0s).has_value());
}

TEST_F(FakeBackendRunnerFixture, AnUnreadableUpdateTimeKeepsTheRunningConfiguration) {
  auto runner = MakeFakeBackendRunner();
  StartRun(*runner);
  EXPECT_EQ(NextStart(), "on-start");
  model::Conf bad;
  // The text is the one already running, so the unreadable time is all that is wrong with this
  // answer.
  bad.Content = WithTag("from-backend");
  bad.Updated = "last tuesday";
  backend.SetConf(bad);
  ASSERT_TRUE(clock.WaitForArmed(2));
  clock.Advance(60s);
  EXPECT_TRUE(log.WaitFor("failed to parse updated time \"last tuesday\""));
  EXPECT_TRUE(
      log.Has("Failed to check new config updates, err: failed to fetch config so cannot "
              "reload, err: failed to parse updated time \"last tuesday\""));
  // The log line was awaited first, so the check has been made by now, and it must not have led to
  // a new start.
  EXPECT_FALSE(starts.ReceiveFor(0s).has_value());
  cancel_root();
  ASSERT_TRUE(Finish());
}

}  // namespace
}  // namespace fq::agent
