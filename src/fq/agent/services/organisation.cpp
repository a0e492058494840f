/*
 * These functions keep no state of their own between calls; settings, backend client, logger and
 * clock come in as arguments. OverrideDataPreference merges the configuration into the backend's
 * toggles, and IngestsDataSet answers per kind from such a merged set. CheckOnboarding fetches the
 * organisation's state and compares its parsed activation date with the clock, and
 * OnboardingSourceWait gives the wait that goes with a yes. An unusable optional setting falls
 * back to its default, while ParseDecimalSize reports bad text as an error.
 */
#include "fq/agent/services/organisation.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/base/time_range.h"
#include "fq/base/utils.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

std::string RunOrgID(std::string_view configured,
                     const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto v = getenv ? getenv("FQ_ORG_ID") : runtime::env::Lookup("FQ_ORG_ID");
  if (v && !v->empty()) return *v;
  return std::string(configured);
}

model::DataPreferences OverrideDataPreference(model::DataPreferences backend,
                                              const config::v2::DataPreferences& configured) {
  // The loop below dereferences the map without a check, so it has to exist first.
  if (!backend.Toggles) backend.Toggles.emplace();
  // Pointers to the optionals let the loop tell a kind left unset from one set to false. The names
  // are the keys IngestsDataSet looks up, so a new kind needs its row here.
  const std::pair<const std::optional<bool>*, const char*> kinds[] = {
      {&configured.Metrics, "metric"},
      {&configured.FQAC, "fqac"},
      {&configured.Alert, "alert"},
      {&configured.Event, "event"},
      {&configured.Health, "health"},
      {&configured.ClusterPattern, "cluster_pattern"},
      {&configured.ClusterSample, "cluster_sample"},
      {&configured.Log, "log"},
      {&configured.Heartbeat, "heartbeat"},
      {&configured.Archive, "archive"},
      {&configured.AgentSelfLog, "agent_self_log"},
  };
  for (const auto& [value, kind] : kinds) {
    // `*value` tests whether the kind is set and `**value` reads the setting: Log = false writes
    // {false, false} over the backend's entry, while an unset Log leaves that entry alone.
    if (*value) (*backend.Toggles)[kind] = model::DataSetToggles{.Ingest = **value, .FrontEnd = **value};
  }
  return backend;
}

bool IngestsDataSet(const model::DataPreferences& prefs, std::string_view kind) {
  if (!prefs.Toggles) return false;
  auto it = prefs.Toggles->find(std::string(kind));
  return it != prefs.Toggles->end() && it->second.Ingest;
}

namespace {

// "2006-01-02T15:04:05.000Z" exactly.
Result<WallTime> ParseActivationDate(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  int consumed = 0;
  // sscanf already returns 7 once the milliseconds are read, even if the "Z" does not match.
  // `consumed` is written only after the "Z", so it stays 0 in that case and the text is refused.
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &s, &ms,
                  &consumed) != 7 ||
      consumed != 24) {
    return Errorf("parsing time %q as \"2006-01-02T15:04:05.000Z\": cannot parse", text);
  }
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm reads the
  // fields as UTC, as the "Z" demands, and the milliseconds are added afterwards because tm holds
  // whole seconds.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

}  // namespace

Duration OnboardingSourceWait(const runtime::Vars& vars) {
  const std::string secs = vars.Get("FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS");
  if (secs.empty()) return kOnboardingSourceWait;
  const auto n = number::ParseInt(secs);
  if (!n) return kOnboardingSourceWait;
  // A number of seconds no wait can hold is not a setting either.
  return CheckedDuration<std::chrono::seconds>(*n).value_or(kOnboardingSourceWait);
}

bool CheckOnboarding(const Context& ctx, runtime::Logger& logger, model::AdminClient& admin,
                     std::string_view agent_mode, const runtime::Vars& vars, Clock& clock) {
  auto state = admin.GetOrgState(ctx);
  if (!state) {
    logger.Warn("Failed to get orgState, err: %v", state.error());
    return false;
  }
  // The null test comes first because the later operands read through the state.
  if (!*state || agent_mode != "standalone" || (*state)->AgentOnboardingBehaviorChangesDisabled ||
      (*state)->FirstAgentActivationDate.empty()) {
    return false;
  }
  auto activated = ParseActivationDate((*state)->FirstAgentActivationDate);
  if (!activated) {
    logger.Warn("Failed to parse orgState.FirstAgentActivated, err: %v", activated.error());
    return false;
  }
  Duration offset = kOnboardingOffset;
  if (auto d = ParseDuration(vars.Get("FQ_ONBOARDING_OFFSET_DURATION"))) offset = *d;
  // With an activation at 12:00:00 and the default offset, this is true up to 12:01:59.999 and
  // false from 12:02:00. An activation date ahead of the clock also counts as onboarding.
  return clock.Now() < *activated + offset;
}

Result<int64_t> ParseDecimalSize(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid size %q", text); };
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // Only digits and dots belong to the number: "-5" has none and is invalid, and "1e3" leaves the
  // unknown unit "e3".
  size_t digits = 0;
  while (digits < t.size() && ((t[digits] >= '0' && t[digits] <= '9') || t[digits] == '.')) {
    ++digits;
  }
  if (digits == 0) return invalid();
  auto number = utils::ParseFloatText(t.substr(0, digits));
  if (!number || *number < 0) return invalid();
  std::string unit;
  for (char c : t.substr(digits)) {
    if (c == ' ') continue;
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // "1.5 GB" arrives here as "gb", becomes "g" and yields 1500000000. The length test keeps a lone
  // "b" as bytes and leaves "kib" to be refused.
  if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
  double multiplier = 1;
  if (unit.empty() || unit == "b") {
    multiplier = 1;
  } else if (unit == "k") {
    multiplier = 1e3;
  } else if (unit == "m") {
    multiplier = 1e6;
  } else if (unit == "g") {
    multiplier = 1e9;
  } else if (unit == "t") {
    multiplier = 1e12;
  } else if (unit == "p") {
    multiplier = 1e15;
  } else {
    return invalid();
  }
  double bytes = *number * multiplier;
  // Casting a double beyond int64_t's range is undefined, so the limit sits just under its maximum
  // of about 9.22e18; "10000p" is refused. The cast then drops any fraction of a byte.
  if (bytes >= 9.2e18) return invalid();
  return static_cast<int64_t>(bytes);
}

}  // namespace fq::agent
