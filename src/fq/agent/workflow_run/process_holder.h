// The run-wide services of a workflow run and the process holder that holds them, in the order
// they depend on each other: the settings the holder is initialised with (the document's, the
// sentiment words, and what the backend says of onboarding and data preferences), the health
// manager, the aggregator link, the holder itself, the backend's services and the backend's
// archive.
//
//   auto rt = InitWorkflowRuntime(ctx, env, facts, cfg, switches, discovery, events, startup);
//   if (rt->aggregator) WaitUntilAggregatorUp(ctx, *rt->aggregator, facts.host, logger);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fq/agent/workflow_run/aggregation.h"
#include "fq/agent/workflow_run/backend.h"
#include "fq/agent/workflow_run/discovery.h"
#include "fq/agent/workflow_run/facts.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/config/v2/config.h"
#include "fq/holders/process_runtime.h"
#include "fq/runtime/stop_register.h"

namespace fq::model {
class AdminClient;
class EventManager;
}  // namespace fq::model
namespace fq::archive {
struct WriterView;
}
namespace fq::rpc::v1 {
class Aggregator;
}
namespace fq::stats::health {
class Manager;
}

namespace fq::agent {

// What the run's parameters switch.
struct RunSwitches {
  std::string api_endpoint;
  std::string agent_mode;  // as given: the holder's settings keep an empty one
  bool backend_enabled = false;
  bool disable_onboarding = false;
  Duration onboarding_period{0};
  bool running_config_test = false;
  std::shared_ptr<model::AdminClient> admin;  // the no-op client when absent
  // The backend's services; StartWorkflowBackendServices when empty and the backend is on.
  std::function<Result<void>(const Context&, runtime::StopRegister&)> backend_services;
};

struct RunRuntime {
  holders::ProcessConfig settings;  // what the process holder was initialised with
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<stats::health::Manager> health;
  WorkflowAggregationView aggregation;
  std::shared_ptr<rpc::v1::Aggregator> aggregator;  // processor mode only
  std::shared_ptr<archive::WriterView> archive_rt;
  WorkflowBackendArchive fq_archive;
};

// Every failure reads "failed to initialize agent runtime, err: %v" but the aggregator
// client's; what was started stays registered with `env.stoppers`.
Result<RunRuntime> InitWorkflowRuntime(const Context& ctx, const RunEnv& env, const RunFacts& facts,
                                       const config::v2::Config& cfg, const RunSwitches& switches,
                                       const RunDiscovery& discovery,
                                       std::shared_ptr<model::EventManager> events,
                                       std::shared_ptr<std::atomic<int32_t>> startup);

}  // namespace fq::agent
