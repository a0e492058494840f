// The run of a graph (v3) configuration: its stop register, the graph the engine builds from the
// configuration, and the wait until the run's context ends.
//
//   RunV3Params params{.Logger = &log, .Config = cfg, .StartReason = "on-start"};
//   auto r = RunConfigV3(ctx, params, build);  // returns once ctx is done and all is stopped
//
// The graph itself comes from a GraphBuild, the seam the graph engine fills: it starts what the
// configuration describes and adds what must be stopped to the run's stop register.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::runtime {
class Logger;
class StopRegister;
}  // namespace fq::runtime

namespace fq::config::v3 {
class Config;
}

namespace fq::agent {

inline constexpr Duration kRunStopperTimeout = std::chrono::seconds(10);

struct RunV3Params {
  runtime::Logger* Logger = nullptr;
  std::shared_ptr<const config::v3::Config> Config;
  std::string APIEndpoint;
  std::string APIKey;
  bool BackendEnabled = false;
  bool DisableOnboarding = false;
  Duration OnboardingPeriod{0};
  std::string StartReason;
  std::string AgentMode;
};

// Builds and starts the run's graph; what it starts it registers with `stoppers` (the graph
// with priority -1, so it stops after the run's other components).
using GraphBuild = std::function<Result<void>(const Context& ctx, const RunV3Params& params,
                                              runtime::StopRegister& stoppers)>;

// The build of an agent without the graph engine: the configuration was decoded and validated,
// nothing runs from it.
GraphBuild NoGraphBuild();

// Runs one graph configuration until `ctx` ends, then stops it ("RunConfigV3-Stopper").
Result<void> RunConfigV3(const Context& ctx, const RunV3Params& params, const GraphBuild& build);

// Installs the graph engine's node catalogue as the one validation checks documents against.
void InstallNodeTypeCatalogue();

}  // namespace fq::agent
