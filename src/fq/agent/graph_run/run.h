// The run of a graph (v3) configuration: its stop register, the graph the engine builds from the
// configuration, and the wait until the run's context ends.
//
//   RunV3Params params{.Logger = &log, .Config = cfg, .StartReason = "on-start"};
//   auto r = RunConfigV3(ctx, params, NewGraphBuild());  // returns once ctx is done, all stopped
//
// A run is built in two steps, so that a reload can build the next run while the current one
// still goes on and keep the current one when the next cannot be built:
//
//   auto next = PrepareGraphRun(ctx, params, build);  // nodes, links, outputs: nothing reads yet
//   ... stop the current run ...
//   if (auto r = (*next)->Start(); r) (*next)->Wait(stop);  // inputs and cursors, then the wait
//
// The graph itself comes from a GraphBuild: NewGraphBuild makes the run's holder and shared
// services and the graph, and returns the start that makes the heartbeat, the cursor store and
// the watch master and starts the graph; both add what must be stopped to the run's stop
// register. Tests put a function of their own in its place.
#pragma once

#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/graph/registry.h"
#include "fq/model/pods.h"
#include "fq/platform/kubernetes/config.h"

namespace fq::runtime {
class Logger;
class StopRegister;
class Vars;
}  // namespace fq::runtime

namespace fq::config::v3 {
class Config;
}

namespace fq::model {
class AdminClient;
class EventManager;
}  // namespace fq::model

namespace fq::holders {
class AgentRuntime;
}

namespace fq::platform::kubernetes {
class K8sLeaderEngine;
}  // namespace fq::platform::kubernetes

namespace fq::ingest::cursor {
class Provider;
}

namespace fq::agent {

inline constexpr Duration kRunStopperTimeout = std::chrono::seconds(10);
// How long a run's stop may take: sends still blocked then are given up (and kept in an output
// buffer or counted as dropped), so the agent ends within its shutdown period.
inline constexpr Duration kRunStopDeadline = std::chrono::seconds(7);
inline constexpr std::string_view kRunStopperName = "RunConfigV3-Stopper";
inline constexpr std::string_view kGraphName = "fq-agent";
inline constexpr int64_t kGraphStopPriority = -1;

struct RunV3Params {
  runtime::Logger* Logger = nullptr;
  std::shared_ptr<const config::v3::Config> Config;
  std::string APIEndpoint;
  std::string APIKey;
  bool BackendEnabled = false;
  bool DisableOnboarding = false;
  Duration OnboardingPeriod{0};
  // Asks the graph for asynchronous links; false makes every link a direct call.
  bool AsyncLinks = false;
  std::string StartReason;
  std::string AgentMode;
  // The backend client; the no-op client when absent.
  std::shared_ptr<model::AdminClient> AdminClient;
  // The run's event bus; a new one for the run when absent.
  std::shared_ptr<model::EventManager> EventManager;
  // Replaces the node-diagnostics report interval when not zero.
  Duration DiagnosticReportInterval{0};
  bool RunningConfigTest = false;
  // The configuration came from the backend, and the backend's certificate is not verified
  // (FQ_DISABLE_API_TLS_VERIFICATION=1): such a configuration may not run commands.
  bool ConfigFromBackend = false;
  bool APITLSVerificationDisabled = false;
};

// Starts what a GraphBuild built.
using GraphStart = std::function<Result<void>()>;
// Builds the run's graph without starting what would compete with a run still going on (the
// inputs, the cursor store) and returns the start of the rest; what it makes it registers with
// `stoppers` (the graph with priority -1, so it stops after the run's other components).
using GraphBuild = std::function<Result<GraphStart>(const Context& ctx, const RunV3Params& params,
                                                    runtime::StopRegister& stoppers)>;
// A build of one step: `build` does everything, its start nothing.
GraphBuild BuildAndStart(
    std::function<Result<void>(const Context&, const RunV3Params&, runtime::StopRegister&)> build);

// One graph run between its two steps. Destroying it stops whatever was built and never waited
// for.
class GraphRun {
 public:
  ~GraphRun();
  GraphRun(const GraphRun&) = delete;
  GraphRun& operator=(const GraphRun&) = delete;

  // Starts what the build left to start; on failure everything built is stopped.
  Result<void> Start();
  // After a successful Start: logs "Configuration loaded and running", closes `started` and
  // returns when the context of the preparation ends or a value arrives on `stop` (or it is
  // closed); everything is stopped then. A stop that fails ends the process ("Agent could not be
  // stopped properly, err: %v").
  Result<void> Wait(Channel<bool>& stop, Channel<bool>& started);

 private:
  friend Result<std::unique_ptr<GraphRun>> PrepareGraphRun(const Context&, const RunV3Params&,
                                                           const GraphBuild&);
  GraphRun(Context ctx, RunV3Params params);
  void StopAll();

  Context ctx_;
  RunV3Params params_;
  std::shared_ptr<runtime::StopRegister> stoppers_;
  GraphStart start_;
  bool stopped_ = false;
};

// The first step: the build, with the run's stop register. A failed build has stopped what it
// made.
Result<std::unique_ptr<GraphRun>> PrepareGraphRun(const Context& ctx, const RunV3Params& params,
                                                  const GraphBuild& build);

// The build of an agent without the graph engine: the configuration was decoded and validated,
// nothing runs from it.
GraphBuild NoGraphBuild();

// What the watch master of a run is made from: the run's holder, its stop register (the
// watch master hangs a child register of its own under it) and the cursor store, when the
// configuration persists cursors. The factory makes the watch master; the run starts it.
struct WatchMasterRequest {
  const Context& ctx;
  std::shared_ptr<holders::AgentRuntime> runtime;
  runtime::StopRegister& stoppers;
  std::shared_ptr<ingest::cursor::Provider> cursors;
};
using WatchMasterFactory =
    std::function<Result<std::shared_ptr<graph::WatchMaster>>(const WatchMasterRequest&)>;

// The graph's own watch master: files and pod logs listed through the discovery strategies, a
// tailer each. `pod_log_root` goes in front of the pod log folder's globs (tests keep a tree in a
// folder); `vars` is the environment table the inputs and strategies read (the process's when
// absent).
WatchMasterFactory SourceDiscovery(std::string pod_log_root = {},
                                   const runtime::Vars* vars = nullptr);

// The run's pod counter: with the backend and inside a cluster, "PodCounter-<configuration id>"
// reporting "pod_count.value" items through the run's backend pusher at the run's report
// interval; the no-op counter otherwise. Not started: the pod-log strategy starts it.
std::shared_ptr<model::PodCounter> NewRunPodCounter(holders::AgentRuntime& rt, bool backend_enabled,
                                                    bool in_cluster, Clock& clock);

struct GraphAssemblyOptions {
  // SourceDiscovery() when empty.
  WatchMasterFactory watch_master;
  // Fills the node registry; graph::Register when empty.
  std::function<Result<void>(graph::NodeRegistry&)> register_node_types;
  // The environment table; the process's when absent.
  const runtime::Vars* vars = nullptr;
  // Reads the process environment directly (FQ_ORG_ID, FQ_TAG_OVERRIDE, KUBERNETES_SERVICE_HOST,
  // FERNQUILL_AS_DOCKER); std::getenv when empty.
  std::function<std::optional<std::string>(const char*)> getenv;
  // The clock of the run's own services (heartbeat, health and diagnostics managers).
  Clock* clock = nullptr;
  // Called with the run's holder and the execution-flow runtime once both are filled, before
  // the graph is made (tests look at what the run provides).
  std::function<void(holders::AgentRuntime&, const graph::FlowServices&)> on_assembled;
  // Where the run's pod listener reads its in-cluster configuration (tests point it at a fake
  // API server); the assembly's getenv and the pod's service-account folder when empty.
  platform::kubernetes::InClusterOptions in_cluster;
  // Put in front of the pod log folder's globs of "K8s" sources.
  std::string pod_log_root;
  // The leader engine the run hands its inputs; the process holder's when absent.
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> leader_engine;
};

// The graph assembly of a run: holder, shared services (no-op forms in every backend slot while
// the backend is disabled), heartbeat, cursor store, watch master and the graph itself.
GraphBuild NewGraphBuild(GraphAssemblyOptions options = {});

// Runs one graph configuration until `ctx` ends, then stops it ("RunConfigV3-Stopper"). A stop
// that fails ends the process ("Agent could not be stopped properly, err: %v").
Result<void> RunConfigV3(const Context& ctx, const RunV3Params& params, const GraphBuild& build);

// As RunConfigV3; the run also ends when a value arrives on `stop` or it is closed, and it closes
// `started` once the graph runs (nothing is ever sent on it).
Result<void> RunConfigV3WithControlChannels(const Context& ctx, const RunV3Params& params,
                                            const GraphBuild& build, Channel<bool>& stop,
                                            Channel<bool>& started);

// Whether the runs that `options` assemble can run a node type: the types its node registration
// registers.
std::function<bool(std::string_view)> NodeTypesRun(const GraphAssemblyOptions& options = {});

// The organisation of a run: FQ_ORG_ID from the process environment when not empty, else the
// configuration's.
std::string GetOrgID(const config::v3::Config& config,
                     const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace fq::agent
