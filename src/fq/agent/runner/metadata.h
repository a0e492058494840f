// The agent's start-up settings and the small rules that derive them from the environment: the
// agent mode, the configuration check period and the API key in its masked form.
#pragma once

#include <string>
#include <string_view>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/config/v2/apikey.h"
#include "fq/model/records.h"
#include "fq/model/masking.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}

namespace fq::agent {

// How the process runs.
enum class RunMode : int { kConsole = 0, kService = 1, kServiceControl = 2 };

// The API key of a local configuration when neither FQ_API_KEY nor the registry gives one. It
// identifies nothing at a backend; FQ_PLACEHOLDER_API_KEY replaces it.
inline constexpr std::string_view kDefaultPlaceholderAPIKey =
    "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
std::string PlaceholderAPIKey();

// The start-up settings of the runner, filled by the entry point and completed by InitGlobals.
struct Metadata {
  bool DisableFQBackend = false;
  std::string ConfPath;
  bool SkipConfDownload = false;
  std::string APIEndpoint;
  std::string APIKey;
  bool DisableAPITLSVerification = false;
  std::string SSLKeyLogFile;
  RunMode Mode = RunMode::kConsole;
  std::string AppPath;
  Duration ConfCheckPeriod{0};
  Duration OnboardingPeriod{0};
  bool DisableConfigReload = false;
  bool DisableOnboarding = false;
  bool RunningConfigTest = false;
  std::string AgentMode;
  runtime::Logger* Logger = nullptr;

  // The configuration comes from the local file, not the backend.
  bool LocalConfig() const { return SkipConfDownload || DisableFQBackend; }
};

// The agent mode from FQ_AGENT_MODE and FQ_AGGREGATOR_DESTINATION; the error is the text the
// start ends with.
Result<std::string> GetAgentMode(const runtime::Vars& vars);

inline constexpr Duration kDefaultConfCheckPeriod = std::chrono::seconds(60);
inline constexpr Duration kMaxOnboardingPeriod = std::chrono::seconds(30);

struct CheckPeriods {
  Duration check{0};
  Duration onboarding{0};
  // The warning to log when FQ_CONF_CHECK_INTERVAL was set but unusable; empty otherwise.
  std::string warning;
};
// The configuration check period from FQ_CONF_CHECK_INTERVAL (60 s by default; a value that does
// not parse, or is not positive, keeps the default) and the onboarding period, half of it and at
// most 30 s.
CheckPeriods ReadCheckPeriods(std::string_view conf_check_interval);

// "<first 8 bytes>-xxxx-xxxx-xxxx-xxxxxxxxxxxx" for a 36-byte key, else "Invalid apiKey: invalid".
using model::MaskAPIKey;

}  // namespace fq::agent
