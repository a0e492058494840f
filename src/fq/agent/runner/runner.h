// The agent runner: prepares the process-wide services, fetches the configuration, runs one
// agent for it at a time, reloads on a changed configuration and stops in bounded time.
//
//   AgentRunner runner(md, {});
//   if (auto r = runner.InitGlobals(); !r) logger.Fatal("%s", r.error().message());
//   auto r = runner.Run(root, self_shutdown, cancel_self, runner_stopped);  // error: fatal text
//
// Each kind of agent run is reached through a function of AgentRuns, so the runner is tested
// with fake runs on a fake clock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fq/agent/graph_run/run.h"
#include "fq/agent/runner/config_manager.h"
#include "fq/agent/runner/metadata.h"
#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/config/v3/validation.h"

namespace fq::runtime {
class Logger;
}
namespace fq::config::v2 {
class RegistryReader;
}
namespace fq::backend::client {
class Client;
}
namespace fq::model {
class AdminClient;
}

namespace fq::agent {

inline constexpr std::string_view kStartMethodOnStart = "on-start";
inline constexpr std::string_view kStartMethodOnConfReload = "on-conf-reload";

// A duration text: the process ends that long after the agent started (a crash and restart test).
inline constexpr std::string_view kReloadTestDurationVar = "FQ_AGGREGATOR_TEST_RELOAD_DURATION";

inline constexpr Duration kReloadStopTimeout = std::chrono::seconds(30);
inline constexpr Duration kExitStopTimeout = std::chrono::seconds(10);

// What one agent run gets.
struct AgentRunRequest {
  const Metadata* md = nullptr;
  ConfigPtr config;
  std::string start_method;
  CancelFunc cancel_self_shutdown;
  // The backend client; null when the backend is disabled.
  std::shared_ptr<model::AdminClient> admin_client;
};

// One agent run, prepared: what can fail from the configuration is built, nothing of it runs
// yet, so a reload prepares the next run while the current one goes on.
class PreparedRun {
 public:
  virtual ~PreparedRun() = default;  // releases what was prepared and never waited for
  // Starts what was prepared; a failure releases it.
  virtual Result<void> Start() = 0;
  // After Start: returns when the context given to the preparation ends (Ok) or the run fails.
  virtual Result<void> Wait() = 0;
};

using AgentPrepareFunc = std::function<Result<std::unique_ptr<PreparedRun>>(
    const Context& ctx, const AgentRunRequest& req)>;

// One agent run in one step: returns when its context ends (Ok) or when it fails.
using AgentRunFunc = std::function<Result<void>(const Context& ctx, const AgentRunRequest& req)>;
// A run with nothing to prepare: its start does nothing and its wait is `run`.
AgentPrepareFunc RunOnly(AgentRunFunc run);

struct AgentRuns {
  AgentPrepareFunc graph;      // version "v3"
  AgentPrepareFunc workflow;   // version "v2"
  AgentPrepareFunc compactor;  // agent mode "compactor", any version
};

// The runs this build has: the graph assembly with `assembly`; the others end the start with a
// clear error.
AgentRuns DefaultAgentRuns(GraphAssemblyOptions assembly = {});

struct RunnerOptions {
  Clock* clock = nullptr;               // the system clock when absent
  const runtime::Vars* vars = nullptr;  // the process table when absent
  // Reads the process environment (FERNQUILL_AS_DOCKER, FQ_API_KEY); std::getenv when absent.
  std::function<std::optional<std::string>(const char*)> getenv;
  // Where the API key is looked up when FQ_API_KEY is not set; this host's registry when absent.
  config::v2::RegistryReader* registry = nullptr;
  // Where the log file goes; when empty, the working directory in the console and
  // "fernquill" in the user's configuration folder (made 0700) in service mode.
  std::string log_dir;
  AgentRuns runs;  // DefaultAgentRuns(assembly) where a member is empty
  // How the default graph run assembles its graph (the watch master among others).
  GraphAssemblyOptions assembly;
  // Which node types a graph document may name; those `assembly` registers when empty.
  std::function<bool(std::string_view)> runs_node_type;
  // What validation looks graph node types up in; the built-in catalogue when empty.
  std::shared_ptr<const config::v3::NodeSpecLookup> node_specs;
  // The backend's configuration client, used when the backend is enabled; when absent the
  // runner makes the backend client from FQ_API_ENDPOINT and the API key.
  std::shared_ptr<ConfigClient> config_client;
  // Builds the configuration handler; NewManager when absent.
  std::function<Result<std::unique_ptr<ConfigHandler>>(const std::vector<ManagerOption>&)>
      new_config_handler;
};

class AgentRunner {
 public:
  AgentRunner(Metadata md, RunnerOptions options);
  ~AgentRunner();

  // Log file, API key, configuration path, check period, backend client and configuration
  // manager.
  Result<void> InitGlobals();
  // The loop. Returns Ok after a stop or an unexpected end of the agent, or the text the
  // process must end with at fatal level. `runner_stopped` gets one value on every return.
  Result<void> Run(const Context& root, const Context& self_shutdown,
                   CancelFunc cancel_self_shutdown, Channel<bool>& runner_stopped);

  const Metadata& metadata() const { return md_; }
  // Whether a configuration has started running; read once Run has returned.
  bool Loaded() const { return running_ != nullptr; }

 private:
  struct AgentEnd {
    std::optional<Error> err;
  };
  struct Prepared {
    ConfigPtr config;
    std::shared_ptr<PreparedRun> run;
    CancelFunc cancel;
  };
  // Where the configuration comes from, for messages: "config file a.yml".
  std::string ConfigSource() const;
  Result<void> Validate(const ConfigPtr& config);
  // Validates the configuration and prepares its run under a context of its own, which only the
  // runner cancels.
  Result<Prepared> PrepareAgent(const ConfigPtr& config, std::string_view start_method,
                                const CancelFunc& cancel_self);
  // Makes the prepared configuration current, starts its run and waits for it in the task
  // "agent.RunConfig".
  Result<void> LaunchAgent(Prepared prepared);
  Result<void> StartAgent(const ConfigPtr& config, std::string_view start_method,
                          const CancelFunc& cancel_self);
  Result<void> StopAgent(Duration timeout);
  // What follows the end of a run that was stopped: its task joined, the exposition stopped.
  Result<void> AfterStop(const AgentEnd& end);
  // A changed configuration: prepared while the running one goes on, which keeps running when
  // the new one cannot be prepared, and runs again when the new one fails to start.
  // `stale`: the check that found it compared it with a configuration that ran before the
  // current one, so it is asked again.
  Result<void> Reload(const ConfigPtr& config, bool stale, const CancelFunc& cancel_self);
  Result<ConfigPtr> PollCheck(const Context& ctx);
  // A standalone agent whose running workflow run is onboarding; called from the poller's task.
  bool Onboarding() const;
  Result<void> Loop(const Context& root, const Context& self_shutdown,
                    const CancelFunc& cancel_self);
  std::optional<std::string> Getenv(const char* name) const;
  Result<std::string> ServiceLogDir() const;

  Metadata md_;
  RunnerOptions options_;
  Clock& clock_;
  const runtime::Vars& vars_;
  runtime::Logger& logger_;
  std::unique_ptr<ConfigHandler> handler_;
  // The backend client the runner made (backend enabled, no config_client given).
  std::shared_ptr<backend::client::Client> admin_;
  // Shared with the run's task, which may outlive a runner whose stop timed out.
  std::shared_ptr<Channel<AgentEnd>> agent_stopped_ = std::make_shared<Channel<AgentEnd>>(1);
  CancelFunc agent_cancel_;
  Task agent_task_;
  ConfigPtr running_;  // the configuration of the current run
  // The current run is a workflow run, whose onboarding state is the process holder's. Shared
  // with the callbacks on the ends of the runner's contexts.
  std::shared_ptr<std::atomic<bool>> workflow_running_ = std::make_shared<std::atomic<bool>>(false);
  // The runs' contexts hang below it; the end of either context of Run cancels it.
  Context runs_ctx_;
  // Configurations made current so far; the poller hands it over with each check's outcome.
  std::atomic<uint64_t> starts_{0};
  ConfigPtr refused_;  // the last changed configuration refused, not tried again until it changes
};

}  // namespace fq::agent
