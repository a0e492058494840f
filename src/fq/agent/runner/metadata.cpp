/*
 * Turns environment settings into the agent mode, the polling periods and the placeholder key.
 * GetAgentMode tests the modes in a fixed order, and that order decides which variable wins when
 * both the mode and the aggregator destination are set. ReadCheckPeriods does not log; it returns
 * its warning text for the caller to log.
 */
#include "fq/agent/runner/metadata.h"

#include <cstdlib>
#include <filesystem>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/runtime/env.h"

namespace fq::agent {

namespace {

std::string EnvOrEmpty(const char* name) { return runtime::env::Lookup(name).value_or(""); }

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing or unreadable path counts as not a
  // directory.
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool ParsesAsInt(std::string_view text) { return number::ParseInt(text).ok(); }

}  // namespace

std::string PlaceholderAPIKey() {
  // A variable set to an empty string counts as unset.
  std::string configured = EnvOrEmpty("FQ_PLACEHOLDER_API_KEY");
  return configured.empty() ? std::string(kDefaultPlaceholderAPIKey) : configured;
}

Result<std::string> GetAgentMode(const runtime::Vars& vars) {
  // Lower-cased first, so "Aggregator" and "AGGREGATOR" both select aggregator mode; the final
  // error also shows the lower-case form.
  std::string mode = ascii::ToLower(vars.Get("FQ_AGENT_MODE"));
  std::string destination = vars.Get("FQ_AGGREGATOR_DESTINATION");
  // Tested first, so compactor mode holds even when a destination is set.
  if (mode == model::kAgentModeCompactor) {
    if (!ParsesAsInt(vars.Get("FQ_COMPACTOR_PORT"))) {
      return Errorf("FQ_COMPACTOR_PORT must be set to a valid port number in compactor mode");
    }
    if (!IsDirectory(vars.Get("FQ_COMPACTOR_DATA_DIR"))) {
      return Errorf("%s must be set to valid directory in compactor mode", "FQ_COMPACTOR_DATA_DIR");
    }
    return std::string(model::kAgentModeCompactor);
  }
  if ((mode.empty() || mode == model::kAgentModeStandalone) && destination.empty()) {
    return std::string(model::kAgentModeStandalone);
  }
  if (mode == model::kAgentModeArchiver && destination.empty()) {
    if (vars.Get("FQ_ARCHIVER_PORT").empty()) {
      return Errorf("FQ_ARCHIVER_PORT must be set for archiver mode");
    }
    return std::string(model::kAgentModeArchiver);
  }
  // From here a destination outweighs the mode: "standalone" with a destination gives the
  // processor mode.
  if (!destination.empty()) return std::string(model::kAgentModeProcessor);
  if (mode == model::kAgentModeAggregator) {
    if (vars.Get("FQ_AGGREGATOR_LISTEN_PORT").empty()) {
      return Errorf("FQ_AGGREGATOR_LISTEN_PORT must be set for aggregator mode");
    }
    return std::string(model::kAgentModeAggregator);
  }
  // Reached only with an unrecognised mode and an empty destination.
  return Errorf("invalid combination of FQ_AGENT_MODE:%q and FQ_AGGREGATOR_DESTINATION:%q", mode,
                destination);
}

CheckPeriods ReadCheckPeriods(std::string_view conf_check_interval) {
  CheckPeriods out;
  // Set before parsing, so the failing branches below only have to fill in the warning.
  out.check = kDefaultConfCheckPeriod;
  if (!conf_check_interval.empty()) {
    auto parsed = ParseDuration(conf_check_interval);
    if (!parsed) {
      out.warning = Sprintf("Invalid FQ_CONF_CHECK_INTERVAL=%q, err: %v. Default %v will be used",
                            conf_check_interval, parsed.error(), kDefaultConfCheckPeriod);
    } else if (*parsed <= Duration::zero()) {
      // The poller needs a positive period.
      out.warning =
          Sprintf("Invalid FQ_CONF_CHECK_INTERVAL=%q, err: %v. Default %v will be used",
                  conf_check_interval, "the period must be positive", kDefaultConfCheckPeriod);
    } else {
      out.check = *parsed;
    }
  }
  // Derived from the period finally chosen: 60 s gives 30 s, 20 s gives 10 s, and 5 minutes is
  // capped at 30 s.
  out.onboarding = std::min(out.check / 2, kMaxOnboardingPeriod);
  return out;
}

}  // namespace fq::agent
