/*
 * Collects what a backend-enabled workflow run takes from the backend before it starts: first the
 * data preferences, then the onboarding state. Failing to get the preferences fails the whole
 * call, while a failed onboarding check counts as not onboarding. The configured overrides are
 * merged before the "log" kind is removed, so a configuration that switches it on cannot bring it
 * back.
 */
#include "fq/agent/workflow_backend.h"

#include <cstdlib>

#include "fq/agent/backend_services.h"
#include "fq/agent/metadata.h"
#include "fq/base/format.h"
#include "fq/model/backend_services.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/store/provider.h"

namespace fq::agent {

Result<WorkflowBackendStart> PrepareWorkflowBackend(const Context& ctx, runtime::Logger& logger,
                                                    const WorkflowBackendRequest& req) {
  WorkflowBackendStart out;
  if (!req.enabled) return out;
  // Checked after `enabled`, so a run without the backend may pass no admin client.
  if (req.admin == nullptr) return Errorf("the backend-enabled run needs an admin client");
  const runtime::Vars& vars = req.vars ? *req.vars : runtime::env::ProcessVars();
  Clock& clock = req.clock ? *req.clock : SystemClock();

  auto prefs = req.admin->GetDataPreferences(ctx);
  if (!prefs) return Errorf("failed to get data preferences of the org, err: %v", prefs.error());
  out.data_preferences = std::move(*prefs);
  if (req.data_preferences) {
    out.data_preferences = OverrideDataPreference(std::move(out.data_preferences), *req.data_preferences);
  }
  if (auto& toggles = out.data_preferences.Toggles) {
    if (auto it = toggles->find("log"); it != toggles->end() && it->second.Ingest) {
      logger.Warn(
          "Found 'log' type in data preferences. Fernquill pusher must not be used for direct log "
          "forwarding because it's added to every workflow implicitly and will cause duplicate log "
          "ingestion in fernquill log backend. Turning off log ingestion before initializing "
          "fernquill pusher. Contact fernquill support to get this warning fixed");
      // Erasing the entry is enough, as IngestsDataSet answers false for a kind that is missing.
      toggles->erase(it);
    }
  }
  logger.Debug("Data preferences: %v", out.data_preferences);

  if (!req.disable_onboarding &&
      CheckOnboarding(ctx, logger, *req.admin, req.agent_mode, vars, clock)) {
    out.onboarding = true;
    if (std::string secs = vars.Get("FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS"); !secs.empty()) {
      char* end = nullptr;
      long long n = std::strtoll(secs.c_str(), &end, 10);
      // The interval is set only when the number takes up the whole text: "15" gives 15 seconds,
      // while "15s" stops at the "s" and leaves the field as it was.
      if (end != nullptr && *end == '\0') out.onboarding_source_interval = std::chrono::seconds(n);
    }
    out.rate_limiter = std::make_shared<workflow::store::StaticRateLimitProvider>();
    logger.Info(
        "Agent is in onboarding state. Agent will run in onboarding state until next config "
        "reload");
  }
  return out;
}

}  // namespace fq::agent
