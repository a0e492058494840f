// Deployment mode, the agent's recording interval and the fixed tables that decide which
// statistics and health entries reach the backend.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fq/base/duration.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::model {

inline constexpr std::string_view kModeProd = "prod";
inline constexpr std::string_view kModeStaging = "staging";
inline constexpr std::string_view kModeLocal = "local";

// Normalised FQ_MODE values and the deployment mode each selects.
const std::map<std::string, std::string, std::less<>>& ModeAliases();

// Reads FQ_MODE through `getenv`: "unknown" when empty, else lower-cased and trimmed. `info`
// receives the line "backend deployment mode: %s" for a set value.
std::string ParseMode(const std::function<std::string(std::string_view)>& getenv,
                      const std::function<void(const std::string&)>& info);
// The deployment mode for a parsed FQ_MODE value; "prod" for anything not in ModeAliases.
std::string ModeFor(std::string_view parsed);
// The deployment mode of this process, read from the environment once.
const std::string& GetMode();

// What reading the recording interval found: the interval and the line to log, if any.
struct RecordingIntervalReading {
  Duration interval{0};
  enum class Line { kNone, kInfo, kWarn } line = Line::kNone;
  std::string message;
};

// Reads a recording interval from the text of the setting `name`: empty gives the default
// silently; a duration text (zero and negative included) gives that duration with an info
// line; anything else gives the default with a warning.
RecordingIntervalReading ReadRecordingInterval(std::string_view value, Duration def,
                                               std::string_view name);

// The recording interval of the setting `name` in `vars`, logged to `logger` as
// ReadRecordingInterval says. Every caller passes 60s and "FQ_RECORDING_INTERVAL".
Duration RecordingInterval(Duration def, std::string_view name, const runtime::Vars& vars,
                           runtime::Logger& logger);
// The same with the process's settings table and default logger.
Duration RecordingInterval(Duration def, std::string_view name);

inline constexpr Duration kDefaultRecordingInterval = std::chrono::seconds(60);
inline constexpr std::string_view kRecordingIntervalVar = "FQ_RECORDING_INTERVAL";

// Metrics that are never throttled, looked up by the part of the name before the first ".".
const std::map<std::string, bool, std::less<>>& EssentialMetrics();
bool IsEssentialMetric(std::string_view metric_name);
// In processor mode, thresholds are still evaluated for these metrics.
const std::set<std::string, std::less<>>& IncomingStatMetrics();
// The data points of the incoming and outgoing metrics category.
const std::set<std::string, std::less<>>& IncomingOutgoingMetricNames();
// Field names as users write them in archive queries -> the stored fields they stand for. Its
// keys are reserved: configurations may not name their own fields so.
const std::map<std::string, std::string, std::less<>>& QueryFieldAliases();
// Component kinds whose health reaches the backend by default.
const std::map<std::string, bool, std::less<>>& HealthComponents();
// The data-set kinds a processor-mode agent sends.
const std::set<std::string, std::less<>>& ProcessorDataSets();
// The names of the agent's resource statistics (metric category "resource").
const std::set<std::string, std::less<>>& ResourceStatNames();
// The statistic of the agent that counts its concurrent tasks.
inline constexpr std::string_view kAgentTaskCountStat = "agent_num_goroutine.value";
// Takes the number in front of an archive path-prefix order entry ("15Minute" -> "15").
std::string_view LeadingDigits(std::string_view text);

}  // namespace fq::model
