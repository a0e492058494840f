// What a workflow (v2) run takes from the backend before its runtime is initialised: the
// organisation's data preferences with the document's `data_preferences` merged in, and whether
// the agent is onboarding (then a rate limiter over an empty table and the onboarding source
// interval). With the backend disabled the preferences are empty and the agent never onboards.
//
//   auto start = PrepareWorkflowBackend(ctx, logger, request);
//   settings.DataPreferences = start->data_preferences;
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/config/v2/settings.h"
#include "fq/model/records.h"
#include "fq/runtime/env.h"

namespace fq::model {
class AdminClient;
class RateLimitProvider;
}  // namespace fq::model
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

}  // namespace fq::agent
