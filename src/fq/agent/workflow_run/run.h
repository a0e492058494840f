// The run of a workflow (v2) configuration: the run-wide services, the process holder of the
// workflow generation, the destination, notifier and threshold maps of the workflows that run
// here, one built workflow each (store, fan-out pushers, notifier, reporters, discovery) and the
// wait until the run's context ends. Everything started is registered with the run's stop
// register ("RunConfig-Stopper"), whose stop is the last thing the run does.
//
//   WorkflowRunParams params{.Logger = &log, .Config = cfg, .StartMethod = "on-start"};
//   auto r = RunConfig(ctx, params);   // returns once ctx is done and everything stopped
//
// The run's services are slots of WorkflowRunParts with stated defaults; tests fill them with
// fakes. The run is steps, each taking what it needs and returning what it makes: the run's
// discovery (discovery.h), its runtime (runtime.h), its pipeline (pipeline.h), its outputs
// (outputs.h), and the workflows, built over what those made (workflow.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/agent/workflow_run/reporting.h"
#include "fq/agent/workflow_run/selection.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/config/v2/config.h"
#include "fq/ingest/file/hand_over.h"
#include "fq/model/event.h"
#include "fq/model/records.h"
#include "fq/output/destination_registry.h"
#include "fq/output/notify/registry.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"

namespace fq::runtime {
class Logger;
}
namespace fq::model {
class AdminClient;
class PodListener;
class StatBeater;
}  // namespace fq::model
namespace fq::workflow::ptypes {
struct WorkflowContext;
}

namespace fq::agent {

inline constexpr std::string_view kWorkflowRunStopperName = "RunConfig-Stopper";
inline constexpr Duration kWorkflowRunStopperTimeout = std::chrono::seconds(10);
// How long the run's stop may take: sends still blocked then are given up (their lines stay
// unacknowledged, kept in an output buffer or counted as dropped), so that the agent ends
// within its shutdown period.
inline constexpr Duration kWorkflowRunStopDeadline = std::chrono::seconds(7);
inline constexpr Duration kWorkflowRunConfigTestStopperTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kExternalStopperName = "agent-external-stopper";

// The subscriber that ends a configuration test: the first "stop-agent-execution" it receives
// calls `cancel`; every other event, and every later one, does nothing.
std::shared_ptr<model::Subscriber> NewExternalStopper(std::function<void()> cancel);

// The services of the run that later modules provide; an empty slot takes the default named.
struct WorkflowRunParts {
  // The observation and cluster reporters of a workflow; DefaultWorkflowReporters() when empty.
  WorkflowReporterFactory reporters;
  // Fills the destination types; RegisterWorkflowDestinations when empty.
  std::function<Result<void>(output::WorkflowDestinationRegistry&)> register_destinations;
  // Fills the notifier types; output::notify::RegisterNotifiers when empty.
  std::function<Result<void>(output::NotifierRegistry&)> register_notifiers;
  // Inside a cluster (KUBERNETES_SERVICE_HOST set) the node's pod listener, else the no-op one,
  // when absent.
  std::shared_ptr<model::PodListener> pod_listener;
  // The statistics beater (stats::NewBeater over the run's registries) when absent.
  std::shared_ptr<model::StatBeater> stat_beater;
  // The backend's services (loader, throttle manager, backend pusher, self-log uploader, pod
  // counter); StartWorkflowBackendServices when empty and the backend is enabled.
  std::function<Result<void>(const Context&, runtime::StopRegister&)> backend_services;
  // The environment table; the process's when absent.
  const runtime::Vars* vars = nullptr;
  Clock* clock = nullptr;
  // Called with each built workflow before discovery is told about it.
  std::function<void(const workflow::ptypes::WorkflowContext&)> on_workflow;
  // Replaces the run's stop register (tests record the stop order).
  std::function<std::unique_ptr<runtime::StopRegister>(Duration timeout)> new_stop_register;
};

struct WorkflowRunParams {
  runtime::Logger* Logger = nullptr;
  std::shared_ptr<const config::v2::Config> Config;
  std::string APIEndpoint;
  std::string APIKey;
  bool BackendEnabled = false;
  bool DisableOnboarding = false;
  Duration OnboardingPeriod{0};
  bool RunningConfigTest = false;
  model::WorkflowFilter Filter;
  std::string StartMethod;
  std::string AgentMode;
  std::shared_ptr<model::AdminClient> AdminClient;
  // Ends the agent; the external stopper of a configuration test calls it.
  std::function<void()> CancelSelfShutdown;
  // Shared by the agent's runs, so a reload resumes each file where the last run left it;
  // absent: every run starts its files as a first run does.
  std::shared_ptr<ingest::file::HandOver> FileHandOver;
};

// Returns no error only after ctx has ended and the run has stopped.
Result<void> RunConfig(const Context& ctx, const WorkflowRunParams& params,
                       const WorkflowRunParts& parts = {});

// One workflow run between its two steps, so that a reload checks the next run while the
// current one goes on and brings the current one back when the next cannot start:
//
//   auto next = PrepareWorkflowRun(ctx, params);  // what the document alone decides: nothing runs
//   ... stop the current run ...
//   if (auto r = (*next)->Start(); r) (*next)->Wait();  // built and running, then the wait
//
// The workflow generation keeps its run in the process holder, which only one run fills at a
// time: the build itself waits for Start. Destroying a started run cancels it and waits for
// its stop.
class WorkflowRun {
 public:
  ~WorkflowRun();
  WorkflowRun(const WorkflowRun&) = delete;
  WorkflowRun& operator=(const WorkflowRun&) = delete;

  // Builds and starts the run in its own task ("RunConfig") and returns once it is loaded and
  // running, or with the reason it could not start, after everything it built has stopped.
  Result<void> Start();
  // After a successful Start: returns once the preparation's context has ended and the run has
  // stopped, with the run's own error when it failed on its way.
  Result<void> Wait();

 private:
  friend Result<std::unique_ptr<WorkflowRun>> PrepareWorkflowRun(const Context&, WorkflowRunParams,
                                                                 WorkflowRunParts);
  struct State;
  WorkflowRun(Context ctx, WorkflowRunParams params, WorkflowRunParts parts);

  Context ctx_;
  WorkflowRunParams params_;
  WorkflowRunParts parts_;
  std::shared_ptr<State> state_;
};

// The first step: refuses what the start would refuse from the document and the environment
// alone (destination and notifier types, a destination's settings, thresholds, the archiver
// port), with the start's own texts; builds nothing.
Result<std::unique_ptr<WorkflowRun>> PrepareWorkflowRun(const Context& ctx,
                                                        WorkflowRunParams params,
                                                        WorkflowRunParts parts = {});

}  // namespace fq::agent
