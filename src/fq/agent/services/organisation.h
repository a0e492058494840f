// What a run knows of its organisation, either generation's: its identifier, its data
// preferences with the document's section merged in, whether it is still onboarding, and the
// size texts of the archive store the backend assigns it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/config/v2/settings.h"
#include "fq/model/backend_services.h"
#include "fq/model/records.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}

namespace fq::agent {

// The organisation of a run: FQ_ORG_ID of the process environment (read through `getenv` when
// one is given) when it is not empty, else the document's `configured` one.
std::string RunOrgID(std::string_view configured,
                     const std::function<std::optional<std::string>(const char*)>& getenv = {});

// The backend's data preferences with the kinds the configuration sets replaced (both switches
// of a kind take the configured value); a missing toggle map becomes an empty one.
model::DataPreferences OverrideDataPreference(model::DataPreferences backend,
                                              const config::v2::DataPreferences& configured);

// Whether the organisation ingests the data set of `kind` ("archive", "agent_self_log" ...).
bool IngestsDataSet(const model::DataPreferences& prefs, std::string_view kind);

inline constexpr Duration kOnboardingOffset = std::chrono::minutes(2);
inline constexpr Duration kOnboardingSourceWait = std::chrono::seconds(10);

// Whether a standalone agent runs while its organisation is still onboarding: its first agent
// was activated less than FQ_ONBOARDING_OFFSET_DURATION (2 minutes) ago. Failures mean no.
bool CheckOnboarding(const Context& ctx, runtime::Logger& logger, model::AdminClient& admin,
                     std::string_view agent_mode, const runtime::Vars& vars, Clock& clock);
// How long an onboarding agent waits for sources: FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS as a
// whole number of seconds, 10 s when it is empty or not one.
Duration OnboardingSourceWait(const runtime::Vars& vars);

// A size written with decimal multipliers: "2MB", "2 m", "1.5G", "900" (bytes); k, m, g, t and
// p stand for powers of 1000, with or without a trailing "b", in any letter case.
Result<int64_t> ParseDecimalSize(std::string_view text);

}  // namespace fq::agent
