/*
 * Keeps a start and stop lifecycle around one task that only waits for its context to end. Start
 * launches the task and registers with the health manager; Stop, which the destructor also calls,
 * cancels the context before joining, since the join would otherwise never return. A mutex and
 * running_ turn repeated calls into no-ops.
 */
#include "fq/ingest/k8s/traffic_input.h"

#include "fq/runtime/start_task.h"

namespace fq::ingest::k8s {

std::shared_ptr<TrafficTailer> NewTrafficTailer(std::shared_ptr<model::HealthManager> health,
                                                runtime::Logger& logger,
                                                std::shared_ptr<model::Ingester> ingester,
                                                const model::SourceDef& source) {
  return std::make_shared<TrafficTailer>(std::move(health), logger, std::move(ingester), source);
}

TrafficTailer::~TrafficTailer() { (void)Stop(Background()); }

Result<void> TrafficTailer::Start(const Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  auto [ctx, cancel] = WithCancel(Background());
  stop_ = cancel;
  idle_ = runtime::StartTask(logger_, Name(), [ctx = ctx] { ctx.Done().Wait(); });
  if (health_) health_->Register(Name(), shared_from_this());
  logger_.Debug("%s tailer started", kTrafficTailerName);
  return Ok();
}

Result<void> TrafficTailer::Stop(const Context&) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // Needs no test for an empty function: running_ was true, so a Start has set it.
  stop_();
  if (health_) health_->Deregister(Name());
  if (idle_.joinable()) idle_.Join();
  logger_.Debug("%s tailer stopped", kTrafficTailerName);
  return Ok();
}

fq::Health TrafficTailer::Health() { return LifecycleHealth("tailer", running_.load()); }

}  // namespace fq::ingest::k8s
