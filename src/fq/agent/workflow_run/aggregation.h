// The first-generation aggregator link of a workflow (v2) run: in processor mode the run's
// aggregator client (over a retrying and a plain RPC client to FQ_AGGREGATOR_DESTINATION) and
// the wait until the aggregator answers; in aggregator mode the pattern store that merges what
// processors send and the RPC server on FQ_AGGREGATOR_LISTEN_PORT.
//
//   auto client = InitAggregatorClientV0(ctx, view);       // null outside processor mode
//   if (auto up = WaitUntilAggregatorUp(ctx, *client, host, log); !up) return up;
//   ...
//   auto served = RunWorkflowAggregatorServer(ctx, view);  // aggregator mode, after the workflows
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/store/cluster_provider.h"

namespace fq::workflow::aggregator {
class RunningServer;
}

namespace fq::agent {

inline constexpr Duration kAggregatorWaitFirstInterval = std::chrono::seconds(1);
inline constexpr Duration kAggregatorWaitBudget = std::chrono::minutes(10);

struct WorkflowAggregationView {
  std::string mode;
  std::string host;
  std::string tag;
  const runtime::Vars* vars = nullptr;
  Clock* clock = nullptr;
  std::shared_ptr<runtime::Logger> logger;
  runtime::StopRegister* stoppers = nullptr;
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<model::HealthManager> health;
  std::shared_ptr<model::AttributeProvider> attributes;
  // 1 while the run assembles and after it ended; the server refuses pings then.
  std::shared_ptr<std::atomic<int32_t>> startup;
};

// Processor mode: the started client, registered for stop with priority -1; null in every
// other mode. Fails without FQ_AGGREGATOR_DESTINATION, for an unreadable
// FQ_AGGREGATOR_RETRY_INTERVAL or FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL and for bad security
// settings.
Result<std::shared_ptr<rpc::v1::Aggregator>> InitAggregatorClientV0(
    const Context& ctx, const WorkflowAggregationView& view);

// Pings until the aggregator answers: 1 s first, growing by 1.5 to 60 s, 10 minutes in all
// (`budget`), or until ctx ends.
Result<void> WaitUntilAggregatorUp(const Context& ctx, rpc::v1::Aggregator& client,
                                   const std::string& host, runtime::Logger& logger,
                                   Duration budget = kAggregatorWaitBudget);

// Aggregator mode: the cluster stores that merge the processors' patterns, one per workflow;
// the run hands it to every workflow it builds.
workflow::store::AggregatorClusterStoreFactory AggregatorClusterStores(const std::string& host);

// Aggregator mode: the server on FQ_AGGREGATOR_LISTEN_PORT with the token and TLS settings of
// FQ_AGGREGATOR_TOKEN / _TLS_CERT_FILE / _TLS_KEY_FILE (or FQ_AGGREGATOR_INSECURE=1); its
// listener closes when ctx ends.
Result<std::shared_ptr<workflow::aggregator::RunningServer>> RunWorkflowAggregatorServer(
    const Context& ctx, const WorkflowAggregationView& view);

}  // namespace fq::agent
