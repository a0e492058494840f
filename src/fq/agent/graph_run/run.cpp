/*
 * Takes one graph configuration through its life: build, start, wait, stop. PrepareGraphRun
 * creates the GraphRun first and then lets the build fill its stop register, Start runs the
 * function the build returned, and Wait blocks until the context ends or the stop channel fires.
 * Each way out goes through StopAll, which acts once per run. NodeTypesRun stands apart and
 * answers which node types such a run could execute.
 */
#include "fq/agent/graph_run/run.h"

#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/register.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::agent {

GraphBuild NoGraphBuild() {
  return [](const Context&, const RunV3Params& params,
            runtime::StopRegister&) -> Result<GraphStart> {
    params.Logger->Warn(
        "The graph is not assembled from the configuration: it is loaded and validated, but "
        "none of its %d nodes runs",
        params.Config->Nodes.size());
    // The empty start succeeds, so the run still waits for its context like one with a graph. The
    // configuration pointer must be set, since its node count is logged above.
    return GraphStart([] { return Result<void>(Ok()); });
  };
}

GraphBuild BuildAndStart(
    std::function<Result<void>(const Context&, const RunV3Params&, runtime::StopRegister&)> build) {
  return [build = std::move(build)](const Context& ctx, const RunV3Params& params,
                                    runtime::StopRegister& stoppers) -> Result<GraphStart> {
    // All the work happens while the run is prepared, so a failure shows up before Start and the
    // run never reaches its wait.
    if (auto r = build(ctx, params, stoppers); !r) return std::unexpected(r.error());
    return GraphStart([] { return Result<void>(Ok()); });
  };
}

// The stop register reads the logger from params_, not from the moved-from argument, so params_
// must stay declared before stoppers_ and its Logger must not be null.
GraphRun::GraphRun(Context ctx, RunV3Params params)
    : ctx_(std::move(ctx)),
      params_(std::move(params)),
      stoppers_(runtime::NewStopRegister(std::string(kRunStopperName), kRunStopperTimeout,
                                         *params_.Logger)) {}

GraphRun::~GraphRun() { StopAll(); }

// Whatever the way out, everything the run built is stopped; a run that cannot be stopped
// leaves parts of itself running, so the process ends.
void GraphRun::StopAll() {
  // After a failed Start or a finished Wait the destructor comes here again; the flag makes that
  // second call do nothing. It is a plain bool, so one thread at a time may drive a run.
  if (stopped_) return;
  stopped_ = true;
  // The deadline hangs off a fresh background context because ctx_ is often already done here, and
  // a child of it would expire at once, leaving no time to stop.
  auto [deadline, cancel] = WithTimeout(Background(), kRunStopDeadline);
  auto r = stoppers_->Stop(deadline);
  cancel();
  if (!r) {
    params_.Logger->Fatal("Agent could not be stopped properly, err: %v", r.error());
  }
}

Result<void> GraphRun::Start() {
  // start_ is empty until PrepareGraphRun has stored the build's result, and calling an empty
  // std::function throws.
  if (auto r = start_(); !r) {
    StopAll();
    return r;
  }
  return Ok();
}

Result<void> GraphRun::Wait(Channel<bool>& stop, Channel<bool>& started) {
  runtime::Logger& logger = *params_.Logger;
  started.Close();
  logger.Info("Configuration loaded and running");
  std::optional<bool> signal;
  // Index 0 is the stop channel. `signal` is not examined, so a sent value and a closed channel
  // end the run alike.
  if (Select({RecvCase(stop, signal), DoneCase(ctx_)}) == 0) {
    logger.Info("Received external agent stop signal, so returning from RunConfig");
  } else {
    logger.Info("Context is done so returning from RunConfig");
  }
  StopAll();
  return Ok();
}

Result<std::unique_ptr<GraphRun>> PrepareGraphRun(const Context& ctx, const RunV3Params& params,
                                                  const GraphBuild& build) {
  // The constructor is private and open to this friend only, which rules out std::make_unique.
  std::unique_ptr<GraphRun> run(new GraphRun(ctx, params));
  // The build sees the run's own copy of the parameters, so a reference it keeps stays valid as
  // long as the run, whatever the caller does with the original.
  auto start = build(ctx, run->params_, *run->stoppers_);
  if (!start) {
    run->StopAll();
    return std::unexpected(start.error());
  }
  run->start_ = std::move(*start);
  return run;
}

Result<void> RunConfigV3(const Context& ctx, const RunV3Params& params, const GraphBuild& build) {
  // Nobody else holds this channel, so only the end of the context can finish the run.
  Channel<bool> never_stopped(1);
  Channel<bool> started(1);
  return RunConfigV3WithControlChannels(ctx, params, build, never_stopped, started);
}

Result<void> RunConfigV3WithControlChannels(const Context& ctx, const RunV3Params& params,
                                            const GraphBuild& build, Channel<bool>& stop,
                                            Channel<bool>& started) {
  auto run = PrepareGraphRun(ctx, params, build);
  if (!run) return std::unexpected(run.error());
  if (auto r = (*run)->Start(); !r) return r;
  return (*run)->Wait(stop, started);
}

}  // namespace fq::agent

namespace fq::agent {

std::function<bool(std::string_view)> NodeTypesRun(const GraphAssemblyOptions& options) {
  if (!options.register_node_types) {
    // The build's own types: their registry, made once for the catalogue, answers, rather than
    // a second registration of every type.
    return [](std::string_view type) {
      auto t = graph::BuiltInNodeTypes().Find(type);
      // A type that is listed but not marked as built answers false, the same as an unknown one.
      return t && (*t)->built;
    };
  }
  std::shared_ptr<graph::nodespec::Manager> catalogue = graph::nodespec::NewManager();
  auto registry = std::make_shared<graph::NodeRegistry>(catalogue);
  // A registration that fails leaves the registry as far as it got: the assembly reports the
  // failure itself when a run is built.
  (void)options.register_node_types(*registry);
  // The predicate shares ownership of the registry, which therefore lives on after this function
  // returns.
  return [registry](std::string_view type) {
    auto t = registry->Find(type);
    return t && (*t)->built;
  };
}

}  // namespace fq::agent
