// The compaction client of a run, when FQ_COMPACT_SERVICE_ENDPOINT names a compactor: one
// construction for both generations (the connection's security, and the compactor's Kubernetes
// service resolved when FQ_SERVICE_DNS_REQUIRED asks for it), and the workflow generation's
// set-up around it (the process holder, the backend archive destination, the document's archive
// destinations that the compactor can write).
//
//   auto client = InitCompactorClientV0(ctx, request, holder, stoppers);  // null without one
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"

namespace fq::runtime {
class Logger;
}
namespace fq::model {
class EventManager;
class HealthManager;
class SelfConfigurationLoader;
}  // namespace fq::model
namespace fq::config::v2 {
struct Destination;
}
namespace fq::compaction::client {
class CompactClient;
}
namespace fq::holders {
class ProcessRuntime;
}

namespace fq::agent {

// The destination of the backend's own archive at the compactor.
inline constexpr std::string_view kFQArchiveCompactDestination = "fq-archive";
// The compaction client's stop priority in a workflow run: after every other component.
inline constexpr int64_t kWorkflowCompactClientStopPriority = -1;

struct RunCompactClientRequest {
  std::string endpoint;  // FQ_COMPACT_SERVICE_ENDPOINT
  std::string org_id;
  std::string config_id;  // the API key
  std::string tag;
  std::string host;
  int64_t config_version = 0;  // the configuration's last update, in Unix milliseconds
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<model::HealthManager> health;
  std::shared_ptr<runtime::Logger> logger;
  const runtime::Vars* vars = nullptr;  // the process's when absent
  Clock* clock = nullptr;
};

// Made, not started; fails with "failed to create compactor client to server %s, err: %v".
Result<std::shared_ptr<compaction::client::CompactClient>> NewRunCompactClient(
    const RunCompactClientRequest& request);

// The client as a stop register sees it.
std::shared_ptr<runtime::Stopper> CompactClientStopper(
    std::shared_ptr<compaction::client::CompactClient> client);

struct CompactorClientV0Request {
  RunCompactClientRequest client;
  // The run's self-configuration loader; null while the backend is disabled, which withdraws the
  // backend archive destination.
  model::SelfConfigurationLoader* loader = nullptr;
  // The document's archive destinations: those written as zstd'd Avro whose compaction is not
  // switched off are registered with the client.
  const std::vector<config::v2::Destination>* archives = nullptr;
};

// With an endpoint: the client, handed to `holder` before it starts, started and registered with
// `stoppers` (priority -1); then the backend archive destination follows the self-configuration
// and the qualifying archive destinations are registered (a refused one is an error line, not a
// failure). Without an endpoint: nothing, and no error.
Result<std::shared_ptr<compaction::client::CompactClient>> InitCompactorClientV0(
    const Context& ctx, const CompactorClientV0Request& request, holders::ProcessRuntime& holder,
    runtime::StopRegister& stoppers);

}  // namespace fq::agent
