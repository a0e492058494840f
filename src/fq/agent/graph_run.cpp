/*
 * Runs one graph configuration from build to teardown. The build fills a fresh stop register, the
 * started channel is closed, and the call blocks until a stop signal or the end of the context.
 * The register is stopped before the result is returned, whether the build succeeded or failed.
 */
#include "fq/agent/graph_run.h"

#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/register.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::agent {

GraphBuild NoGraphBuild() {
  return [](const Context&, const RunV3Params& params, runtime::StopRegister&) -> Result<void> {
    params.Logger->Warn(
        "The graph is not assembled from the configuration: it is loaded and validated, but "
        "none of its %d nodes runs",
        params.Config->Nodes.size());
    return Ok();
  };
}

Result<void> RunConfigV3(const Context& ctx, const RunV3Params& params, const GraphBuild& build) {
  // Nothing sends on this local channel, so once built the run ends only with ctx.
  Channel<bool> never_stopped(1);
  Channel<bool> started(1);
  return RunConfigV3WithControlChannels(ctx, params, build, never_stopped, started);
}

Result<void> RunConfigV3WithControlChannels(const Context& ctx, const RunV3Params& params,
                                            const GraphBuild& build, Channel<bool>& stop,
                                            Channel<bool>& started) {
  runtime::Logger& logger = *params.Logger;
  auto stoppers =
      runtime::NewStopRegister(std::string(kRunStopperName), kRunStopperTimeout, logger);
  auto run = [&]() -> Result<void> {
    // A failed build skips the wait and leaves started open; whatever it had already registered is
    // still stopped below.
    if (auto r = build(ctx, params, *stoppers); !r) return r;
    started.Close();
    logger.Info("Configuration loaded and running");
    std::optional<bool> signal;
    if (Select({RecvCase(stop, signal), DoneCase(ctx)}) == 0) {
      logger.Info("Received external agent stop signal, so returning from RunConfig");
    } else {
      logger.Info("Context is done so returning from RunConfig");
    }
    return Ok();
  };
  // The result is held until the stop is over; that stop gets Background() because ctx may already
  // be done.
  Result<void> result = run();
  // Whatever the way out, everything the run built is stopped; a run that cannot be stopped
  // leaves parts of itself running, so the process ends.
  if (auto r = stoppers->Stop(Background()); !r) {
    logger.Fatal("Agent could not be stopped properly, err: %v", r.error());
  }
  return result;
}

void InstallNodeTypeCatalogue() {
  graph::InstallNodeSpecLookup([] { return graph::nodespec::NewManager(); });
}

}  // namespace fq::agent
