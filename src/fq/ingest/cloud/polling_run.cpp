/*
 * Runs one input's two loops as background tasks and takes them down in the direction the data
 * flows: producer, consumer, then ingester. Each loop has its own cancellable context, which is
 * what lets Stop end them one at a time. The statistics given to Start are kept, so Stop
 * deregisters the same list.
 */
#include "fq/ingest/cloud/polling_run.h"

#include <utility>

#include "fq/metrics/registry.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::cloud {

PollingRun::PollingRun(runtime::Logger& logger, Clock& clock, std::string name,
                       std::shared_ptr<model::HealthManager> health,
                       std::shared_ptr<metrics::R> registry)
    : logger_(logger),
      clock_(clock),
      name_(std::move(name)),
      health_(std::move(health)),
      registry_(std::move(registry)) {}

void PollingRun::Start(Loop poll, Loop forward, std::shared_ptr<model::Reporter> reporter,
                       std::vector<std::shared_ptr<metrics::Registerable>> statistics) {
  auto [ctx, cancel] = WithCancel(Background(clock_));
  // Not a child of the poll context: cancelling the poll leaves the forward loop running to drain
  // what was queued.
  auto [fctx, fcancel] = WithCancel(Background(clock_));
  cancel_poll_ = cancel;
  cancel_forward_ = fcancel;
  poll_task_ = runtime::StartTask(logger_, name_ + "-poll",
                                  [poll = std::move(poll), ctx = ctx] { poll(ctx); });
  forward_task_ = runtime::StartTask(logger_, name_ + "-forward",
                                     [forward = std::move(forward), fctx = fctx] { forward(fctx); });
  statistics_ = std::move(statistics);
  if (health_) health_->Register(name_, std::move(reporter));
  if (registry_) registry_->Register(statistics_);
}

void PollingRun::Stop(model::Ingester& ingester, const Context& deadline) {
  if (cancel_poll_) cancel_poll_();
  if (poll_task_.joinable()) poll_task_.Join();
  if (cancel_forward_) cancel_forward_();
  if (forward_task_.joinable()) forward_task_.Join();
  // Both loops are joined by now, so neither can hand over data while the ingester stops. A
  // failure is logged and the deregistrations still run.
  if (auto stopped = ingester.Stop(deadline); !stopped) {
    logger_.Error("Failed stopping ingester: %v", stopped.error());
  }
  if (health_) health_->Deregister(name_);
  if (registry_) registry_->Deregister(statistics_);
}

}  // namespace fq::ingest::cloud
