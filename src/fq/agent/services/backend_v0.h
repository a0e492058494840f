// The workflow generation's backend services as separate operations: the organisation's data
// preferences and the backend pusher. The compactor run uses them as they are.
//
//   auto prefs = InitDataPreferencesV0(ctx, logger, backend, *admin, configured_section);
//   auto pusher = InitPusherV0(backend, *prefs, filter, stoppers, compactor, view, vars);
#pragma once

#include <memory>
#include <optional>

#include "fq/backend/pusher/pusher.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/config/v2/settings.h"
#include "fq/model/backend_services.h"
#include "fq/model/records.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::agent {

// Not enabled: empty preferences. Otherwise the backend's ("failed to get data preferences of
// the org, err: %v"), the configured section merged in, and "log" turned off with a warning:
// the backend pusher never forwards plain logs.
Result<model::DataPreferences> InitDataPreferencesV0(
    const Context& ctx, runtime::Logger& logger, bool enabled, model::AdminClient& admin,
    const std::optional<config::v2::DataPreferences>& configured);

// Not enabled: no pusher. Otherwise the backend pusher over the preferences' ingest switches
// (custom labels when FQ_ENABLE_CUSTOM_LABELS is exactly "1"), added to the stop register with
// `stop_priority`; with an organisation it is running, started with `ctx`, the run's context.
// "failed to create fernquill pusher, err: %v" when it cannot be made.
Result<std::shared_ptr<backend::pusher::Pusher>> InitPusherV0(
    const Context& ctx, bool enabled, const model::DataPreferences& prefs,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
    runtime::StopRegister& stoppers, std::shared_ptr<model::ICompactorClient> compactor,
    backend::pusher::PusherView view, const runtime::Vars& vars,
    int64_t stop_priority = runtime::kDefaultStopPriority);

}  // namespace fq::agent
