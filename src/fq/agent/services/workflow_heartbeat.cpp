/*
 * StartWorkflowHeartbeat builds the strategy, hands it to a Beater and registers that beater for
 * stopping. The beater calls Beat, which passes the outcome of Send to FinishBeat, so a failed
 * send does not end the beating. SetPusher may redirect the beats while they run, so `mu_` guards
 * `pusher_`; the other members are set in the constructor and only read afterwards.
 */
#include "fq/agent/services/workflow_heartbeat.h"

#include "fq/base/format.h"
#include "fq/holders/process_runtime.h"
#include "fq/model/pusher.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

WorkflowBeatRuntime WorkflowBeatRuntime::From(holders::ProcessRuntime& runtime) {
  WorkflowBeatRuntime rt;
  rt.fq_pusher = runtime.FQPusher();
  rt.aggregator = runtime.GetAggregatorClient();
  rt.agent_mode = runtime.GetAgentMode();
  rt.tag = runtime.GetTag();
  rt.custom_attributes = runtime.GetCustomAttributes();
  rt.logger = runtime.Logger();
  return rt;
}

WorkflowBeaterStrategy::WorkflowBeaterStrategy(WorkflowBeatRuntime runtime, HostFacts host,
                                               BuildInfo build)
    : rt_(std::move(runtime)), host_(std::move(host)), build_(std::move(build)) {
  // With host "web1", version "7" and tag "prod" the short name is "web1-7" and the source
  // "prod|agent|web1|heartbeat|web1-7". Both contain the version, so a different build reports
  // under a different source.
  const std::string short_name = Sprintf("%s-%s", host_.host, build_.version);
  attributes_.Name = "heartbeat";
  attributes_.SourceType = "heartbeat";
  attributes_.SourceName = short_name;
  attributes_.Source = Sprintf("%s|agent|%s|%s|%s", rt_.tag, host_.host, "heartbeat", short_name);
}

Result<std::shared_ptr<WorkflowBeaterStrategy>> NewWorkflowBeaterStrategy(
    WorkflowBeatRuntime runtime, HostFacts host, BuildInfo build) {
  // Beat and Send dereference the logger and the clock unchecked, so null ones are replaced before
  // the strategy is made.
  if (!runtime.logger) runtime.logger = runtime::NewDefaultLogger();
  if (!runtime.clock) runtime.clock = &SystemClock();
  return std::make_shared<WorkflowBeaterStrategy>(std::move(runtime), std::move(host),
                                                  std::move(build));
}

void WorkflowBeaterStrategy::SetPusher(std::shared_ptr<model::Pusher> pusher) {
  std::lock_guard lock(mu_);
  pusher_ = std::move(pusher);
}

Result<void> WorkflowBeaterStrategy::Send(std::string_view start_method) {
  auto observation = std::make_shared<model::Observation>();
  observation->FloatValue = 1;
  observation->Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               rt_.clock->Now().time_since_epoch())
                               .count();
  observation->Tags = HeartbeatTags(build_, host_, rt_.custom_attributes, start_method);
  auto group = std::make_shared<model::ObservationGroup>();
  // Each batch gets its own copy of the attributes, so nothing done to a group downstream can
  // reach the strategy's.
  group->Attributes = std::make_shared<model::ObservationAttributes>(attributes_);
  group->Observations.push_back(std::move(observation));
  model::Observations batch;
  batch.Groups.push_back(std::move(group));
  // One reading of the destination per beat: a replacement meanwhile takes the next one.
  std::shared_ptr<model::Pusher> target;
  {
    // The lock covers only the copy of the pointer: SetPusher need not wait for a slow push, and
    // the copy keeps the target alive if it is replaced during the push.
    std::lock_guard lock(mu_);
    target = pusher_;
  }
  // A null `pusher_` means the backend pusher, so SetPusher(nullptr) switches back to it. With
  // neither present, the error reaches the log through FinishBeat.
  if (!target) target = rt_.fq_pusher;
  if (!target) return Errorf("no pusher");
  return target->BatchPush(batch);
}

void WorkflowBeaterStrategy::Beat(std::string_view start_method) {
  FinishBeat(*rt_.logger, Send(start_method), rt_.agent_mode, rt_.aggregator.get(), host_.host);
}

Result<std::shared_ptr<WorkflowBeaterStrategy>> StartWorkflowHeartbeat(
    WorkflowBeatRuntime rt, std::string start_method, runtime::StopRegister& stoppers) {
  // Logger and clock are taken out before `rt` is moved into the strategy, since the beater needs
  // them too.
  std::shared_ptr<runtime::Logger> logger = rt.logger;
  Clock& clock = *rt.clock;
  auto strategy = NewWorkflowBeaterStrategy(std::move(rt));
  if (!strategy) return Errorf("failed to create usage beater strategy, err: %v", strategy.error());
  auto beater = std::make_shared<Beater>(*strategy, std::move(logger), clock);
  if (auto r = beater->Start(std::move(start_method)); !r) return std::unexpected(r.error());
  // Only a beater that started is registered; the register shares ownership of it, while the
  // caller gets just the strategy.
  stoppers.Add(beater);
  return strategy;
}

Result<std::shared_ptr<WorkflowBeaterStrategy>> StartWorkflowHeartbeat(
    holders::ProcessRuntime& holder, std::shared_ptr<runtime::Logger> logger, Clock& clock,
    std::string start_method, runtime::StopRegister& stoppers) {
  auto rt = WorkflowBeatRuntime::From(holder);
  // The caller's logger replaces the holder's, and its clock the system clock that From leaves in
  // place, so strategy and beater run on the same two.
  rt.logger = std::move(logger);
  rt.clock = &clock;
  return StartWorkflowHeartbeat(std::move(rt), std::move(start_method), stoppers);
}

}  // namespace fq::agent
