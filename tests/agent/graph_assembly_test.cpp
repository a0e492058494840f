// The graph assembly of a run with stand-in node types: what the run provides its nodes, the
// graph's place in the stop order, and the failures that end a run before or while it starts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "aggregator_v2.pb.h"
#include "fakes/peer_process.h"
#include "fq/agent/graph_run/run.h"
#include "fq/config/v3/config.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/processors/enrichment/enrichment.h"
#include "fq/graph/processors/incoming_stats.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/graph/register.h"
#include "fq/holders/agent_runtime.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/net/http_server.h"
#include "fq/runtime/host.h"
#include "fq/runtime/stop_register.h"
#include "graph/fakes.h"
#include "graph/stand_in.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/forwarding_admin_client.h"
#include "support/temp_dir.h"
#include "support/watch_master.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;

// A processor that says when it stops, so the stop order shows in the log.
class LoggingProcessor final : public graph::processors::Processor {
 public:
  LoggingProcessor(std::string name, std::shared_ptr<runtime::Logger> logger)
      : name_(std::move(name)), logger_(std::move(logger)) {}
  fq::Health Health() override { return {"ok", {}}; }
  std::string Name() const override { return name_; }
  graph::processors::ProcessResult Process(const Context&, item::Item&) override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  // The run calls this while its graph stops. The tests search for the exact text "processor
  // <name> stopped", some to prove it is there and one to prove it is absent, so a changed wording
  // would make the absence check pass without proving anything.
  Result<void> Stop(const Context&) override {
    logger_->Info("processor %s stopped", name_);
    return {};
  }

 private:
  // The node's name as the flow gives it. A statistics node carries the name of its input, so for
  // an input named in the line reads "processor in stopped".
  std::string name_;
  std::shared_ptr<runtime::Logger> logger_;
};

// Passed to the run as its register_node_types step. The first failing Add ends the registration
// and its error goes back to the caller, so a type that cannot be added is not passed over.
Result<void> RegisterStandIns(graph::NodeRegistry& registry) {
  // One factory serves both processor types below. It takes the logger from the flow's services,
  // not from the fixture, so the stop line lands in the log of the run that built the node, also
  // where a test gives the run its own logger.
  auto processor =
      [](const graph::FlowServices& rt,
         const config::v3::Node& n) -> Result<std::shared_ptr<graph::processors::Processor>> {
    return std::make_shared<LoggingProcessor>(n.Name, rt.Logger());
  };
  if (auto r = registry.Add(graph::testing::StandIn("mask", graph::Kind::kProcessor, processor));
      !r) {
    return r;
  }
  // An input brings a statistics node with it even when the configuration names none, so this type
  // must be registered for a graph that holds just a file_input.
  if (auto r = registry.Add(
          graph::testing::StandIn(std::string(graph::executionflow::kIncomingStatsType),
                                  graph::Kind::kProcessor, processor));
      !r) {
    return r;
  }
  return registry.Add(graph::testing::StandIn(
      "file_input", graph::Kind::kInput,
      [](const graph::FlowServices&, const config::v3::Node&) -> Result<model::SourceDef> {
        // An empty source definition is enough here: the node has to be built, and whether it can
        // be fed is decided by the watch master the test supplies.
        return {};
      }));
}

struct AssemblyFixture : ::testing::Test {
  std::shared_ptr<const config::v3::Config> Config(std::string_view yaml) {
    auto cfg = config::v3::Unmarshal(yaml);
    EXPECT_TRUE(cfg) << cfg.error().message();
    return std::make_shared<const config::v3::Config>(std::move(*cfg));
  }
  // The run gets the addresses of vars and clock, and getenv looks into env at the time of the
  // call. Values a test sets after calling this, but before the run reads them, therefore still
  // count.
  GraphAssemblyOptions Options() {
    GraphAssemblyOptions o;
    o.vars = &vars;
    o.clock = &clock;
    // Tells an unset variable (nullopt) from one set to an empty string. The empty FQ_TAG_OVERRIDE
    // case depends on that difference reaching the run.
    o.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.register_node_types = RegisterStandIns;
    return o;
  }
  // Runs until the run is up, cancels it and gives its result.
  Result<void> RunAndCancel(const RunV3Params& params, const GraphBuild& build) {
    // The run has a thread of its own because RunConfigV3 blocks until its context is cancelled or
    // it fails. The thread holds its own copy of the context, while result and done stay on this
    // stack until the join.
    auto [ctx, cancel] = WithCancel(Background());
    Result<void> result = Ok();
    std::atomic<bool> done = false;
    std::thread t([&, ctx = ctx] {
      result = RunConfigV3(ctx, params, build);
      // Set after result, and atomic because the waiting thread polls it. It ends the wait early
      // for a run that fails before it is up, which would otherwise use the full 60 seconds.
      done = true;
    });
    test::Eventually([&] { return done || log.Has("Configuration loaded and running"); }, 60s);
    cancel();
    // result is a plain variable: the join is what orders the thread's write before the reads
    // below.
    t.join();
    // A run that returns no error came up first: one that was only cancelled proves nothing.
    if (result) {
      EXPECT_TRUE(log.Has("Configuration loaded and running"));
    }
    return result;
  }
  // Logs to the fixture's log, the one RunAndCancel watches. A test that puts in another logger
  // has to start and wait for its run itself.
  RunV3Params Params(std::string_view yaml) {
    RunV3Params p;
    p.Logger = &log;
    p.Config = Config(yaml);
    p.StartReason = "on-start";
    return p;
  }

  test::CaptureLogger log;
  FakeClock clock;
  // A second source of settings beside env. The organisation and the tag override are read through
  // getenv, while the aggregator, compaction and stack trace settings of these tests are set here.
  runtime::Vars vars;
  std::map<std::string, std::string> env;
};

TEST_F(AssemblyFixture, ProvidesTheRunAndStopsTheGraphAfterTheRunsServices) {
  env["FQ_ORG_ID"] = "org-7";
  std::optional<holders::AgentConfig> settings;
  std::map<std::string, bool> provided;
  std::string diagnostics, health, mode;
  int64_t buffer_bytes = 0;
  GraphAssemblyOptions o = Options();
  // Called on the run's thread with objects that belong to the run. The values are copied out
  // because the checks come after the run has ended; the join in RunAndCancel makes them readable
  // without a lock.
  o.on_assembled = [&](holders::AgentRuntime& rt, const graph::FlowServices& flow) {
    settings = rt.Settings();
    provided["incoming_stats"] = flow.incoming_stats != nullptr;
    provided["enrichment"] = flow.enrichment != nullptr;
    provided["node_specs"] = flow.node_specs != nullptr;
    provided["fq_pusher"] = flow.fq_pusher != nullptr;
    provided["item_factory"] = flow.node.item_factory != nullptr;
    diagnostics = flow.diagnostics->Name();
    health = rt.GetHealthManager()->Name();
    mode = flow.agent_mode;
    buffer_bytes = flow.item_buffer_max_bytes;
  };
  ASSERT_TRUE(RunAndCancel(Params("nodes:\n  - {name: m, type: mask, pattern: x}\n"),
                           NewGraphBuild(std::move(o))));

  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->OrgID, "org-7");
  EXPECT_EQ(settings->Tag, "Brim");
  // The configuration has no settings section, so this and the values that follow are the defaults
  // a run falls back to.
  EXPECT_EQ(settings->TotalSeekCapacity, 5242880.0);
  EXPECT_EQ(settings->MaxSeekSize, 4194304.0);
  EXPECT_EQ(settings->FileTailerBufferSize, 1000);
  EXPECT_EQ(settings->ItemSchema, "fq");
  EXPECT_EQ(settings->MultilineSize, 250);
  EXPECT_EQ(settings->MaxFilePerGlobPath, 100);
  EXPECT_EQ(settings->CaptureSize, 0);
  EXPECT_EQ(settings->GracePeriod, Duration::zero());
  EXPECT_TRUE(settings->CustomAttributes.empty());
  for (const auto& [what, ok] : provided) EXPECT_TRUE(ok) << what;
  EXPECT_EQ(diagnostics, "NodeDiagnosticsManager");
  EXPECT_EQ(health, "HealthManager");
  EXPECT_EQ(mode, "standalone");
  // 1 << 20 is 1048576, the figure the trace test finds as ItemBufferMaxByteLimit.
  EXPECT_EQ(buffer_bytes, 1 << 20);

  // The text stops at the opening quote of the host, since the name after it differs from machine
  // to machine.
  EXPECT_TRUE(log.Has("RunConfig started with FQ api disabled, tag: \"Brim\", host: \""));
  EXPECT_TRUE(log.Has("Context is done so returning from RunConfig"));
  // The graph stops last: after the heartbeat (a default-priority stopper).
  auto lines = log.Messages();
  // Gives the index of the first message that contains the needle, or -1 when there is none.
  auto at = [&](std::string_view needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // Both lines must be found before their places are compared: a missing heartbeat line would give
  // -1, which is less than any index, and the order check would pass on it.
  ASSERT_GE(at("heartbeat component stopped"), 0) << ::testing::PrintToString(lines);
  ASSERT_GE(at("processor m stopped"), 0) << ::testing::PrintToString(lines);
  EXPECT_LT(at("heartbeat component stopped"), at("processor m stopped"));
}

// With trace lines on, the run's settings are shown once, the API key masked.
TEST_F(AssemblyFixture, TraceShowsTheRunSettingsWithTheKeyMasked) {
  const std::string every[] = {"*"};
  // Switched on before the run starts, because the settings line is written once, during the run.
  log.UpdateTraceFiles(every, true);
  auto params = Params("nodes:\n  - {name: m, type: mask, pattern: x}\n");
  params.APIKey = "0b8f2a4e-5c1d-4e7a-9f3b-2d6c8e1a7b90";
  ASSERT_TRUE(RunAndCancel(params, NewGraphBuild(Options())));
  // The mask keeps the first group of the key, 0b8f2a4e, and puts x for each character of the
  // other four. A count of one also rules out a second dump of the settings.
  EXPECT_EQ(log.Count("Runtime config: {APIEndpoint: ConfigID:0b8f2a4e-xxxx-xxxx-xxxx-xxxxxxxxxxxx "
                      "OrgID: Tag:Brim "),
            1u)
      << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Has(" FileTailerBufferSize:1000 "));
  EXPECT_TRUE(log.Has(" ItemBufferMaxByteLimit:1048576 ItemSchema:fq}"));
  // These are the second and third groups of the key, looked for in the whole log and not just in
  // the settings line.
  EXPECT_FALSE(log.Has("5c1d-4e7a"));
}

TEST_F(AssemblyFixture, StopsInTheRunsOrder) {
  test::TempDir dir("stoporder");
  // The path gives the run a cursor store, so that cursor-provider takes part in the stop order.
  std::string yaml = "settings:\n  persisting_cursor_settings: {path: '" + dir.path().string() +
                     "'}\nnodes:\n  - {name: m, type: mask, pattern: x}\n";
  ASSERT_TRUE(RunAndCancel(Params(yaml), NewGraphBuild(Options())));
  std::vector<std::string> order;
  const std::string prefix = "RunConfigV3-Stopper stopping ";
  for (const auto& line : log.Messages()) {
    // What follows the prefix is the stopper's name: "RunConfigV3-Stopper stopping fq-agent" adds
    // "fq-agent". The whole list is compared, so a stopper added to the run must also be added to
    // the expected order.
    if (line.starts_with(prefix)) order.push_back(line.substr(prefix.size()));
  }
  // The cursor store last but the run's holder: its final save holds what the stopping graph
  // finished.
  EXPECT_EQ(order, (std::vector<std::string>{"NodeDiagnosticsManager", "HealthManager",
                                             "UsageBeater", "NoOpPodCounter", "NoOpPodListener",
                                             "fq-agent", "cursor-provider",
                                             "RunConfigV3-Resources"}));
}

TEST_F(AssemblyFixture, TagComesFromTheOverrideThenTheSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string yaml;
    std::string want;
  } cases[] = {
      {{}, "settings: {tag: mine}\nnodes: []\n", "mine"},
      {{{"FQ_TAG_OVERRIDE", "over"}}, "settings: {tag: mine}\nnodes: []\n", "over"},
      {{{"FQ_TAG_OVERRIDE", ""}}, "nodes: []\n", "Brim"},
  };
  for (const Case& c : cases) {
    // Replaces the whole map, so an override from the case before does not carry over. The last
    // case sets the override to an empty string, which counts as not set and leads to the default
    // tag.
    env = c.env;
    std::string tag;
    GraphAssemblyOptions o = Options();
    o.on_assembled = [&](holders::AgentRuntime& rt, const graph::FlowServices&) {
      tag = rt.GetTag();
    };
    ASSERT_TRUE(RunAndCancel(Params(c.yaml), NewGraphBuild(std::move(o))));
    EXPECT_EQ(tag, c.want) << c.yaml;
  }
}

TEST_F(AssemblyFixture, NodeTypesNotInThisBuildEndTheRunNamingThem) {
  GraphAssemblyOptions o = Options();
  // Registers nothing but reports success, so the failure has to come from creating the flow,
  // which finds no file_input type.
  o.register_node_types = [](graph::NodeRegistry&) -> Result<void> { return Ok(); };
  auto r = RunAndCancel(Params("nodes:\n  - {name: in, type: file_input, path: x}\n"),
                        NewGraphBuild(std::move(o)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to create execution flow, err: node types file_input are not part of this "
            "agent");
  EXPECT_FALSE(log.Has("Configuration loaded and running"));
}

TEST_F(AssemblyFixture, AnInputWithoutSourceDiscoveryFailsTheStartAndStopsWhatWasBuilt) {
  auto options = Options();
  // A watch master that cannot feed an input.
  options.watch_master =
      [](const WatchMasterRequest&) -> Result<std::shared_ptr<graph::WatchMaster>> {
    return std::make_shared<test::FakeWatchMaster>("input node in cannot be fed");
  };
  auto r = RunAndCancel(Params("nodes:\n  - {name: in, type: file_input, path: x}\n"),
                        NewGraphBuild(options));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to start graph of the agent, err:"), std::string::npos)
      << r.error().message();
  // This text is the fake's own, so finding it shows that the cause is passed on inside the start
  // error and not replaced by it.
  EXPECT_NE(r.error().message().find("input node in cannot be fed"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(log.Has("Configuration loaded and running"));
  // The heartbeat was already running when the graph failed to start, so the failed run has to
  // stop it on its way out.
  EXPECT_TRUE(log.Has("heartbeat component stopped"));
  EXPECT_TRUE(log.Has("processor in stopped"));  // the input's statistics node had started
}

// A backend that cannot answer the organisation's data preferences.
class NoPreferencesBackend final : public test::ForwardingAdminClient {
 public:
  // The run wraps this error: the mode and backend test expects "failed to get data preferences of
  // the org, err: backend unavailable".
  Result<model::DataPreferences> GetDataPreferences(const Context&) override {
    return Errorf("backend unavailable");
  }
};

// An organisation that takes the agent's own logs: with a compaction client the run's self-log
// uploader sends them through it, so the client is made first.
class SelfLogBackend final : public test::ForwardingAdminClient {
 public:
  Result<model::DataPreferences> GetDataPreferences(const Context&) override {
    model::DataPreferences p;
    p.Toggles = std::map<model::DataSetType, model::DataSetToggles>{
        {"agent_self_log", {.Ingest = true, .FrontEnd = true}}};
    return p;
  }
};

TEST_F(AssemblyFixture, TheSelfLogUploaderGoesThroughTheRunsCompactionClient) {
  test::CaptureLogger traced({.trace = true});
  vars.Set("FQ_COMPACT_SERVICE_ENDPOINT", "127.0.0.1:1");
  RunV3Params p = Params("nodes:\n  - {name: m, type: mask, pattern: x}\n");
  p.Logger = &traced;
  p.BackendEnabled = true;
  p.DisableOnboarding = true;
  p.APIKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
  p.AdminClient = std::make_shared<SelfLogBackend>();
  auto [ctx, cancel] = WithCancel(Background());
  Result<void> result = Ok();
  // Started by hand and not through RunAndCancel, because that helper watches the fixture's log
  // and this run writes to traced.
  std::thread t([&, ctx = ctx] { result = RunConfigV3(ctx, p, NewGraphBuild(Options())); });
  // An expectation and not an assertion: returning here would destroy a thread that is still
  // joinable, which ends the whole test program.
  EXPECT_TRUE(traced.WaitFor("Configuration loaded and running"));
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(traced.Has("Agent-self-log registered for log compaction"))
      << ::testing::PrintToString(traced.Messages());
  // The line a run writes when the uploader is set up before there is a client, so its absence
  // checks the order of the two steps.
  EXPECT_FALSE(traced.Has("Disable agent-self-log compaction because compactor client is nil"));
}

TEST_F(AssemblyFixture, ModeAndBackendChecksFailBeforeTheGraph) {
  struct Case {
    std::string mode;
    bool backend;
    std::string want;
    bool heartbeat;
  } cases[] = {
      {"aggregator", false,
       "FQ_AGGREGATOR_LISTEN_PORT must be set when agent is running in 'aggregator' mode", false},
      {"processor", false,
       "environment variable FQ_AGGREGATOR_DESTINATION must be set when agent is running in "
       "'processor' mode",
       false},
      {"standalone", true, "failed to get data preferences of the org, err: backend unavailable",
       false},
  };
  for (const Case& c : cases) {
    // A new log for each case, since the checks below include lines that must be absent and an
    // earlier case must not answer for a later one.
    test::CaptureLogger case_log;
    RunV3Params p = Params("nodes:\n  - {name: m, type: mask, pattern: x}\n");
    p.Logger = &case_log;
    p.AgentMode = c.mode;
    p.BackendEnabled = c.backend;
    p.APIKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
    if (c.backend) p.AdminClient = std::make_shared<NoPreferencesBackend>();
    // Called on the test's own thread with a context that is not cancelled: each case has to end
    // by its own failure, and a run that came up would block here.
    auto r = RunConfigV3(Background(), p, NewGraphBuild(Options()));
    ASSERT_FALSE(r) << c.mode;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(case_log.Has("heartbeat component started"), c.heartbeat) << c.mode;
    EXPECT_FALSE(case_log.Has("processor m stopped")) << c.mode;
    if (c.backend) {
      EXPECT_TRUE(case_log.Has("api key: \"3fa9e1c0-xxxx-xxxx-xxxx-xxxxxxxxxxxx\""))
          << ::testing::PrintToString(case_log.Messages());
    }
  }
}

TEST_F(AssemblyFixture, PersistedCursorsGetTheirFolderOrTheRunFails) {
  test::TempDir dir;
  // A regular file where the last case wants a folder, so that the cursor folder cannot be made.
  std::ofstream(dir.path() / "plain") << "x";
  struct Case {
    std::string path;
    bool store;
  } cases[] = {{dir.path().string(), true},
               {(dir.path() / "missing" / "deeper").string(), true},
               {(dir.path() / "plain").string(), false}};
  for (const Case& c : cases) {
    // A marker that is no path: it stays if no cursor store reaches the watch master, which is
    // what the failing case checks at its end.
    std::string saved_at = "none";
    GraphAssemblyOptions o = Options();
    // The watch master's request is where the cursor store can be seen from outside the run, so
    // this factory notes the save path and then returns a working fake. The capture by reference
    // holds because RunAndCancel joins the run before saved_at goes out of scope.
    o.watch_master =
        [&](const WatchMasterRequest& req) -> Result<std::shared_ptr<graph::WatchMaster>> {
      if (req.cursors) saved_at = req.cursors->save_path();
      return std::make_shared<test::FakeWatchMaster>();
    };
    std::string yaml = "settings:\n  persisting_cursor_settings: {path: '" + c.path +
                       "', flush_interval: 0s}\nnodes: []\n";
    auto r = RunAndCancel(Params(yaml), NewGraphBuild(std::move(o)));
    if (c.store) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(saved_at, (std::filesystem::path(c.path) / "cursor.json").string());
      // For the second case neither missing nor deeper existed before, so the run has to create
      // both levels.
      EXPECT_TRUE(std::filesystem::is_directory(c.path));
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().message().find("Cannot initialize cursor provider, err:"),
                std::string::npos)
          << r.error().message();
      EXPECT_EQ(saved_at, "none");
    }
  }
}

TEST_F(AssemblyFixture, StackTracesArePrintedOnlyWithTraceOnAndTheSwitch) {
  // Both conditions are needed, and the switch is the exact value "1": "true" with trace on prints
  // nothing, and neither does "1" with trace off.
  struct Case {
    bool trace;
    std::string value;
    bool printed;
  } cases[] = {{true, "1", true}, {true, "true", false}, {false, "1", false}};
  for (const Case& c : cases) {
    test::CaptureLogger case_log({.trace = c.trace});
    vars.Set("FQ_V3_ENABLE_STACK_TRACE_PRINT", c.value);
    vars.Set("FQ_V3_STACK_TRACE_PRINT_INTERVAL", "2s");
    RunV3Params p = Params("nodes: []\n");
    p.Logger = &case_log;
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([&, ctx = ctx] { EXPECT_TRUE(RunConfigV3(ctx, p, NewGraphBuild(Options()))); });
    EXPECT_TRUE(case_log.WaitFor("Configuration loaded and running")) << c.value;
    // The heartbeat's ticker, the health and diagnostics managers' timers, and the printer's.
    clock.Advance(2s);
    // Only a line that is expected can be waited for. The cases without one are settled by the
    // check after the join, when the run can write nothing more.
    if (c.printed) {
      EXPECT_TRUE(case_log.WaitFor("Running stack traces:")) << c.value;
    }
    cancel();
    t.join();
    EXPECT_EQ(case_log.Has("Running stack traces:"), c.printed) << c.value;
  }
}

TEST(GetOrgID, TheEnvironmentWinsWhenNotEmpty) {
  config::v3::Config cfg;
  cfg.OrgID = "from-config";
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {{std::nullopt, "from-config"}, {"", "from-config"}, {"from-env", "from-env"}};
  for (const Case& c : cases) {
    // Ignores the name it is asked for and gives the case's value each time. An empty value falls
    // back to the configuration just as an unset one does.
    auto getenv = [&](const char*) { return c.env; };
    EXPECT_EQ(GetOrgID(cfg, getenv), c.want);
  }
}

}  // namespace
}  // namespace fq::agent

namespace fq::agent {
namespace {

TEST(RunConfigV3WithControlChannels, AStopSignalOrItsClosingEndsTheRunAfterStarted) {
  // Covers both ways to stop: a value sent on the channel, and the channel being closed without
  // one.
  for (bool close : {false, true}) {
    test::CaptureLogger log;
    RunV3Params p;
    p.Logger = &log;
    p.Config = std::make_shared<const config::v3::Config>();
    // Room for one value lets TrySend succeed even when the run is not waiting on the channel at
    // that moment.
    Channel<bool> stop(1);
    Channel<bool> started(1);
    Result<void> result = Ok();
    std::thread t([&] {
      // The context here is not cancelled, so the stop channel is what has to end the run.
      result = RunConfigV3WithControlChannels(Background(), p, NoGraphBuild(), stop, started);
    });
    auto s = started.ReceiveFor(60s);
    ASSERT_FALSE(s) << "started is closed, never sent on";
    // Running out of the 60 seconds would also give an error, so the message is compared to tell a
    // closed channel from a timeout.
    EXPECT_EQ(s.error().message(), ErrChannelClosed().message());
    if (close) {
      stop.Close();
    } else {
      ASSERT_TRUE(stop.TrySend(true));
    }
    t.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(log.Has("Received external agent stop signal, so returning from RunConfig"));
  }
}

}  // namespace
}  // namespace fq::agent

namespace fq::agent {
namespace {

// A port nothing listens on now.
TEST_F(AssemblyFixture, AggregatorAndProcessorRunsTalkOverTheLink) {
  const std::string port = std::to_string(test::FreePort());
  // Both runs read this one store: the listen port is for the aggregator and the destination for
  // the processor, with the same port number in both, and AgentMode decides which role a run
  // takes.
  vars.Set("FQ_AGGREGATOR_LISTEN_PORT", port);
  vars.Set("FQ_AGGREGATOR_TOKEN", "run-token");
  vars.Set("FQ_AGGREGATOR_DESTINATION", "http://127.0.0.1:" + port);

  // The aggregator's run: pings are answered only once its graph has started.
  auto [ctx, cancel] = WithCancel(Background());
  RunV3Params agg = Params("nodes: []\n");
  agg.AgentMode = "aggregator";
  std::thread t([&, ctx = ctx] { (void)RunConfigV3(ctx, agg, NewGraphBuild(Options())); });
  // The processor's run starts after this, so that the ping further down finds a graph that
  // answers.
  ASSERT_TRUE(log.WaitFor("Configuration loaded and running"));

  // A processor's run installs the graph's client over the destination, for the nodes too.
  std::shared_ptr<rpc::v2::Aggregator> client, for_nodes;
  test::CaptureLogger proc_log;
  GraphAssemblyOptions o = Options();
  o.on_assembled = [&](holders::AgentRuntime& rt, const graph::FlowServices& flow) {
    client = rt.AggregatorClientV2();
    // metric_services may be null, in which case for_nodes stays null and the comparison with
    // client fails.
    if (flow.metric_services) for_nodes = flow.metric_services->aggregator_client;
  };
  RunV3Params proc = Params("nodes: []\n");
  proc.AgentMode = "processor";
  proc.Logger = &proc_log;
  auto [pctx, pcancel] = WithCancel(Background());
  std::thread pt([&, pctx = pctx] { (void)RunConfigV3(pctx, proc, NewGraphBuild(o)); });
  EXPECT_TRUE(proc_log.WaitFor("Configuration loaded and running"));
  // The cast shows that the run installed the graph's own link client and not some other
  // implementation of the interface.
  ASSERT_NE(std::dynamic_pointer_cast<graph::aggregator::Client>(client), nullptr);
  EXPECT_EQ(for_nodes, client);
  rpc::v2::PingRequest ping;
  ping.set_host("proc-host");
  auto pong = client->Ping(Background(), ping);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  // Both runs live in this process, so the answer carries this machine's name and not the
  // "proc-host" sent in the request.
  EXPECT_EQ(pong->host(), runtime::Hostname());
  EXPECT_FALSE(log.Has("run-token"));
  EXPECT_FALSE(proc_log.Has("run-token"));

  // The processor's run ends first, then the aggregator it talks to. Both threads are joined
  // before the last ping, and the shared pointer keeps the client alive beyond its run.
  pcancel();
  pt.join();
  cancel();
  t.join();
  // The listener has closed with the run.
  auto after = client->Ping(WithTimeout(Background(), 2s).first, ping);
  EXPECT_FALSE(after.has_value());
}

TEST_F(AssemblyFixture, AggregatorSettingsThatEndTheRun) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {{{"FQ_AGGREGATOR_LISTEN_PORT", "1"}},
       "FQ_AGGREGATOR_TOKEN must be set when agent is running in 'aggregator' mode"},
      {{{"FQ_AGGREGATOR_LISTEN_PORT", "port"}, {"FQ_AGGREGATOR_INSECURE", "1"}},
       "failed to start aggregator server"},
      {{{"FQ_AGGREGATOR_LISTEN_PORT", "1"}, {"FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL", "soon"}},
       "failed to parse FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL: \"soon\""},
  };
  for (const Case& c : cases) {
    // A store of its own for each case, so a setting left from one case cannot get the next one
    // past a check. The second case sets FQ_AGGREGATOR_INSECURE to get past the missing token and
    // fail on the port "port". The third has no token either, yet its error names the interval.
    runtime::Vars local;
    for (const auto& [k, v] : c.vars) local.Set(k, v);
    GraphAssemblyOptions o = Options();
    o.vars = &local;
    RunV3Params p = Params("nodes: []\n");
    p.AgentMode = "aggregator";
    auto r = RunConfigV3(Background(), p, NewGraphBuild(o));
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  runtime::Vars local;
  // Without a destination the run would end with the error for the missing variable and not reach
  // the retry interval under test.
  local.Set("FQ_AGGREGATOR_DESTINATION", "http://127.0.0.1:1");
  local.Set("FQ_AGGREGATOR_RETRY_INTERVAL", "often");
  GraphAssemblyOptions o = Options();
  o.vars = &local;
  RunV3Params p = Params("nodes: []\n");
  p.AgentMode = "processor";
  auto r = RunConfigV3(Background(), p, NewGraphBuild(o));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to parse FQ_AGGREGATOR_RETRY_INTERVAL: \"often\""),
            std::string::npos)
      << r.error().message();
}

// The agent's answer to "does this build run that type" comes from the built-in registry: the
// same answer, type by type, as a registration of every type of its own, for every registered
// type, an unknown one and the empty name, whichever thread asks first.
TEST(NodeTypesRun, AnswersAsARegistrationOfTheBuildsTypes) {
  auto runs = NodeTypesRun();
  // One element per thread, so the two writes do not touch the same object.
  bool first[2] = {};
  {
    // The inner block ends the life of both threads, and a jthread joins when it is destroyed, so
    // the answers are complete when they are read below.
    std::jthread a([&] { first[0] = runs("file_input"); });
    std::jthread b([&] { first[1] = runs("file_input"); });
  }
  EXPECT_TRUE(first[0]);
  EXPECT_TRUE(first[1]);
  graph::NodeRegistry registered(graph::nodespec::NewManager());
  ASSERT_TRUE(graph::Register(registered));
  std::vector<std::string> names = registered.Names();
  // With no names from the registry the loop would compare just the two made-up ones and still
  // pass.
  ASSERT_FALSE(names.empty());
  names.emplace_back("bogus_output");
  names.emplace_back("");
  for (const auto& name : names) {
    auto t = registered.Find(name);
    // A name can be registered without being built, and then the answer must be no, as it is for a
    // name that Find does not know.
    EXPECT_EQ(runs(name), t && (*t)->built) << name;
  }
  // The loop compares two answers with each other; this one is held to a fixed value, so the two
  // being wrong in the same way would still show.
  EXPECT_FALSE(runs("bogus_output"));
}

}  // namespace
}  // namespace fq::agent
