// The workflow generation's heartbeat: one observation group "heartbeat" with the value 1 and the
// heartbeat tags, sent to the backend pusher, or to the pusher of the workflow whose pipes were
// built last when that pusher takes heartbeats. A processor agent also pings its aggregator.
//
//   auto strategy = NewWorkflowBeaterStrategy(WorkflowBeatRuntime::From(holder));
//   context->UsageBeaterStrategy = *strategy;  // every workflow of the run
//   auto beater = std::make_shared<Beater>(*strategy, logger, clock);
//   beater->Start(start_method);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/agent/services/heartbeat.h"
#include "fq/model/observation.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::model {
class Pusher;
class StoppablePusher;
}  // namespace fq::model
namespace fq::rpc::v1 {
class Aggregator;
}
namespace fq::holders {
class ProcessRuntime;
}

namespace fq::agent {

// What the workflow strategy takes of the run.
struct WorkflowBeatRuntime {
  std::shared_ptr<model::StoppablePusher> fq_pusher;
  std::shared_ptr<rpc::v1::Aggregator> aggregator;
  std::string agent_mode;
  std::string tag;
  std::map<std::string, std::string> custom_attributes;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();

  static WorkflowBeatRuntime From(holders::ProcessRuntime& runtime);
};

class WorkflowBeaterStrategy final : public BeaterStrategy,
                                     public workflow::ptypes::UsageBeaterStrategy {
 public:
  WorkflowBeaterStrategy(WorkflowBeatRuntime runtime, HostFacts host, BuildInfo build);

  void Beat(std::string_view start_method) override;
  // Later beats go to `pusher` instead of the backend pusher.
  void SetPusher(std::shared_ptr<model::Pusher> pusher) override;

  // The attributes every heartbeat group carries.
  const model::ObservationAttributes& Attributes() const { return attributes_; }

 private:
  Result<void> Send(std::string_view start_method);

  WorkflowBeatRuntime rt_;
  HostFacts host_;
  BuildInfo build_;
  model::ObservationAttributes attributes_;
  std::mutex mu_;
  std::shared_ptr<model::Pusher> pusher_;
};

Result<std::shared_ptr<WorkflowBeaterStrategy>> NewWorkflowBeaterStrategy(
    WorkflowBeatRuntime runtime, HostFacts host = HostFacts::Process(),
    BuildInfo build = ThisBuild());

// The run's heartbeat: the strategy over the process holder, and its beater started with the
// run's start method and registered with the run's stop register. Fails with "failed to create
// usage beater strategy, err: %v".
Result<std::shared_ptr<WorkflowBeaterStrategy>> StartWorkflowHeartbeat(
    holders::ProcessRuntime& holder, std::shared_ptr<runtime::Logger> logger, Clock& clock,
    std::string start_method, runtime::StopRegister& stoppers);
// The same over a runtime given (the compactor's, which has no process holder); `rt.logger` and
// `rt.clock` are required.
Result<std::shared_ptr<WorkflowBeaterStrategy>> StartWorkflowHeartbeat(
    WorkflowBeatRuntime rt, std::string start_method, runtime::StopRegister& stoppers);

}  // namespace fq::agent
