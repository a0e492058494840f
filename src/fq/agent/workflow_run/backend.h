// What a workflow (v2) run takes from the backend before its runtime is initialised: the
// organisation's data preferences with the document's `data_preferences` merged in, and whether
// the agent is onboarding (then a rate limiter over an empty table and the onboarding source
// interval). With the backend disabled the preferences are empty and the agent never onboards.
// Once the process holder is initialised, the backend services follow (loader, throttle
// manager, backend pusher ...), then the backend's archive of the organisation's logs.
//
//   auto start = PrepareWorkflowBackend(ctx, logger, request);
//   settings.DataPreferences = start->data_preferences;
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/agent/services/compaction_client.h"
#include "fq/agent/workflow_run/facts.h"
#include "fq/archive/reporter.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/config/v2/settings.h"
#include "fq/model/org_settings.h"
#include "fq/model/records.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"

namespace fq::model {
class AdminClient;
class InternalPusher;
class RawObservationsWriter;
class EventManager;
class HealthManager;
class RateLimitProvider;
}  // namespace fq::model
namespace fq::holders {
class ProcessRuntime;
}
namespace fq::runtime {
class Logger;
}

namespace fq::agent {

struct WorkflowBackendRequest {
  bool enabled = false;
  bool disable_onboarding = false;
  model::AdminClient* admin = nullptr;  // required when enabled
  std::string agent_mode = "standalone";
  std::optional<config::v2::DataPreferences> data_preferences;  // the document's section
  const runtime::Vars* vars = nullptr;                          // the process's when absent
  Clock* clock = nullptr;
};

struct WorkflowBackendStart {
  model::DataPreferences data_preferences;
  bool onboarding = false;
  Duration onboarding_source_interval = std::chrono::seconds(10);
  std::shared_ptr<model::RateLimitProvider> rate_limiter;  // only while onboarding
};

// Fails with "failed to get data preferences of the org, err: %v".
Result<WorkflowBackendStart> PrepareWorkflowBackend(const Context& ctx, runtime::Logger& logger,
                                                    const WorkflowBackendRequest& request);

// The backend pusher's stop priority in a workflow run: below the backend archive's reporter
// (1), whose last archive would otherwise meet a stopped pusher and be lost.
inline constexpr int64_t kBackendPusherStopPriority = 0;

// What the backend services of a workflow run are made from.
struct WorkflowBackendServicesRequest {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::HealthManager> health;
  model::DataPreferences data_preferences;  // PrepareWorkflowBackend's
  // The document's dropped metric attribute columns.
  std::vector<model::DroppedColumn> dropped_columns;
  RunFacts facts;
  const runtime::Vars* vars = nullptr;  // the process's when absent
  Clock* clock = nullptr;
  // The compaction client, made when its endpoint is set; the loader is filled in here.
  CompactorClientV0Request compaction;
};

// The backend services of a backend-enabled workflow run, in this order: the
// self-configuration loader (started), the report-interval configurator and the metric column
// filter that follow it, the throttle manager ("runner"), the compaction client (when
// FQ_COMPACT_SERVICE_ENDPOINT is set: InitCompactorClientV0), the backend pusher over the
// organisation's ingest switches (stopped with kBackendPusherStopPriority), the pod counter
// (not started: the pod listener starts it) and, when the organisation takes the agent's own
// logs, the self-log uploader. Each is
// registered with `stoppers` and handed to `holder`. Fails with "failed to start throttle
// manager, err: %v", "failed to create compactor client to server %s, err: %v" or "failed to
// create fernquill pusher, err: %v"; what was started before stays registered.
Result<void> StartWorkflowBackendServices(const Context& ctx, holders::ProcessRuntime& holder,
                                          runtime::StopRegister& stoppers,
                                          const WorkflowBackendServicesRequest& request);

// What the backend archive of a workflow run is made from.
struct WorkflowBackendArchiveRequest {
  bool enabled = false;  // the backend is enabled
  std::string agent_mode = "standalone";
  std::shared_ptr<model::AdminClient> admin;      // required when the archive is on
  std::shared_ptr<model::InternalPusher> pusher;  // the run's backend pusher
  model::DataPreferences data_preferences;
  // The document's `archive_flush_interval`, `archive_max_byte_limit` and flush switches.
  const config::v2::FQSetting* settings = nullptr;
  const archive::WriterView* rt = nullptr;  // required when the archive is on
};

// The backend archive of a run: every workflow's source-level pipes record their lines into
// `writer`, and `reporter` pushes what it holds to the backend pusher.
struct WorkflowBackendArchive {
  bool enabled = false;
  std::shared_ptr<model::RawObservationsWriter> writer;
  std::shared_ptr<archive::ArchiveReporter> reporter;
  std::string schema = std::string(model::kArchiveLogPayloadSchema);
  archive::ReporterOptions options;  // what the reporter was made with
};

// On only when the backend is enabled, the backend pusher reports an archive store, the
// organisation ingests "archive" and the agent is neither aggregator nor archiver. Then the
// organisation's log-search schema must be empty or "ArchiveLogPayload", and a gzip'd JSON writer
// with its reporter ("archive-reporter-fq-json-gzip", started, priority 1) is made. The
// configured flush interval and byte limit win over the store's window and size; a window or
// size that does not read leaves the reporter's default. Fails with "failed to get log search
// settings of the org, err: %v", "schema for log search settings is not currently supported,
// supported one is %s, current value is %s" or "failed to create encode/compress for backend
// archive destination, err: %v".
Result<WorkflowBackendArchive> StartWorkflowBackendArchive(
    const Context& ctx, runtime::Logger& logger, runtime::StopRegister& stoppers,
    const WorkflowBackendArchiveRequest& request);

}  // namespace fq::agent
