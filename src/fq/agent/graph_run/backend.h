// The run's services that talk to the backend: the onboarding decision, and the shared backend
// pusher of the graph over the backend push strategy.
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/graph/outputs/backend/destination.h"
#include "fq/graph/outputs/pusher.h"
#include "fq/graph/processors/archive_buffer/archive_buffer.h"
#include "fq/holders/agent_runtime.h"
#include "fq/model/backend_services.h"
#include "fq/output/backend_pusher.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

// The run's backend pusher as the holder keeps it: the graph pusher over the strategy.
class RunBackendPusher final : public output::BackendPusher {
 public:
  RunBackendPusher(std::shared_ptr<graph::outputs::Pusher> pusher,
                   std::shared_ptr<graph::outputs::backend::BackendDestination> strategy)
      : pusher_(std::move(pusher)), strategy_(std::move(strategy)) {}
  // Starts the graph pusher over the strategy; a failure stops the strategy and reads "failed to
  // initialize fernquill pusher from push strategy, err: %v".
  Result<void> Start(const Context& ctx);
  Result<void> BatchPush(const item::Items& items, const model::PushOptions& options) override;
  model::Features Features() const override { return pusher_->Features(); }
  std::string Name() const override { return pusher_->Name(); }
  Result<void> Stop(const Context& deadline) override { return pusher_->Stop(deadline); }
  int64_t TotalBytes() const override { return pusher_->TotalBytes(); }
  const graph::outputs::backend::BackendDestination& strategy() const { return *strategy_; }

 private:
  std::shared_ptr<graph::outputs::Pusher> pusher_;
  std::shared_ptr<graph::outputs::backend::BackendDestination> strategy_;
};

// The strategy over the organisation's data preferences ("failed to initialize fernquill push
// strategy, err: %v") and the shared pusher over it with 2 workers, marked internal; the run
// starts it; the strategy's repositories run under `ctx`, the run's context.
// `column_filter` drops the configured attribute columns of pushed metrics (none: all kept).
Result<std::shared_ptr<RunBackendPusher>> NewRunBackendPusher(
    const Context& ctx, holders::AgentRuntime& rt, const runtime::Vars& vars, Clock& clock,
    const std::string& host,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter = nullptr);

// The buffer in front of the backend's archive output: none unless the backend is enabled, the
// organisation ingests archives and the agent is no aggregator. The organisation's log-search
// schema must be empty or "ArchiveLogPayload". The assigned archive store's window and size
// replace the run's flush interval and byte limit where those are still the defaults, so a
// configured value that differs from the default wins over the store.
Result<std::optional<graph::processors::ArchiveBufferProcessorDef>> InitArchiverBuffer(
    const Context& ctx, holders::AgentRuntime& rt, const RunBackendPusher* pusher, bool backend);

}  // namespace fq::agent
