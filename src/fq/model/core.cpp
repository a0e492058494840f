/*
 * Settles the deployment mode and the recording interval from environment variables, and holds the
 * fixed name tables that classify metrics, health components, data sets and query fields. The mode
 * passes through two steps, reading the variable and then mapping it through the aliases, and the
 * result is cached for the process. The interval is likewise split: one function decides the value
 * and the log line without side effects, and its wrappers supply the variables and write the line.
 * Each table is a function-local static, built on the first call and returned by const reference.
 */
#include "fq/model/core.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::model {
namespace {}  // namespace

const std::map<std::string, std::string, std::less<>>& ModeAliases() {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"", "prod"},        {"production", "prod"}, {"prod", "prod"},
      {"unknown", "prod"}, {"staging", "staging"}, {"local", "local"},
  };
  return aliases;
}

// Normalises case and surrounding blanks but does not check the name, so " Staging " gives
// "staging" and an unheard-of word passes through as it is. An unset or empty variable gives
// "unknown" and logs nothing; `info` may be empty.
std::string ParseMode(const std::function<std::string(std::string_view)>& getenv,
                      const std::function<void(const std::string&)>& info) {
  const std::string raw = getenv("FQ_MODE");
  if (raw.empty()) return "unknown";
  std::string mode(ascii::TrimSpace(ascii::ToLower(raw)));
  if (info) info(Sprintf("backend deployment mode: %s", mode));
  return mode;
}

// Anything without an alias falls back to kModeProd, so a misspelt mode is treated as production
// rather than rejected.
std::string ModeFor(std::string_view parsed) {
  const auto& aliases = ModeAliases();
  auto it = aliases.find(parsed);
  return it == aliases.end() ? std::string(kModeProd) : it->second;
}

// The environment is read once, on the first call, and later changes to the variable have no
// effect. Initialisation of the static is thread-safe, so the mode line is logged once.
const std::string& GetMode() {
  static const std::string mode = ModeFor(ParseMode(
      [](std::string_view name) {
        // getenv needs a terminated string, which a string_view does not promise, and its null for
        // an unset name must not reach the std::string constructor.
        const char* v = std::getenv(std::string(name).c_str());
        return std::string(v ? v : "");
      },
      [](const std::string& line) { runtime::log::Info(line); }));
  return mode;
}

// The default is set first, so an empty value returns it with no message, and an unparsable one
// returns it with a warning. Only a value that parses replaces it.
RecordingIntervalReading ReadRecordingInterval(std::string_view value, Duration def,
                                               std::string_view name) {
  RecordingIntervalReading r;
  r.interval = def;
  if (value.empty()) return r;
  auto parsed = ParseDuration(value);
  if (parsed) {
    r.interval = *parsed;
    r.line = RecordingIntervalReading::Line::kInfo;
    r.message = Sprintf("Agent will use custom recording interval %v as specified by %s env var",
                        *parsed, name);
  } else {
    r.line = RecordingIntervalReading::Line::kWarn;
    r.message =
        Sprintf("Invalid %s=%q so agent will use default recording interval %v", name, value, def);
  }
  return r;
}

Duration RecordingInterval(Duration def, std::string_view name, const runtime::Vars& vars,
                           runtime::Logger& logger) {
  auto r = ReadRecordingInterval(vars.Get(name), def, name);
  switch (r.line) {
    case RecordingIntervalReading::Line::kInfo:
      logger.Info(r.message);
      break;
    case RecordingIntervalReading::Line::kWarn:
      logger.Warn(r.message);
      break;
    case RecordingIntervalReading::Line::kNone:
      break;
  }
  return r.interval;
}

// Uses the process environment and the default logger; the overload above takes both as arguments.
Duration RecordingInterval(Duration def, std::string_view name) {
  return RecordingInterval(def, name, runtime::env::ProcessVars(), runtime::GetDefaultLogger());
}

const std::map<std::string, bool, std::less<>>& EssentialMetrics() {
  static const std::map<std::string, bool, std::less<>> table = {
      {"heartbeat", true},      {"incoming_lines", true}, {"outgoing_lines", true},
      {"incoming_bytes", true}, {"outgoing_bytes", true}, {"pod_count", true},
  };
  return table;
}

// Judges by the part before the first dot, so "incoming_lines.count" is looked up as
// "incoming_lines"; a name with no dot is looked up whole. The entry must also be true, so setting
// one to false has the same effect as removing it.
bool IsEssentialMetric(std::string_view metric_name) {
  const auto head = metric_name.substr(0, metric_name.find('.'));
  const auto& table = EssentialMetrics();
  auto it = table.find(head);
  return it != table.end() && it->second;
}

const std::set<std::string, std::less<>>& IncomingStatMetrics() {
  static const std::set<std::string, std::less<>> table = {"incoming_lines", "incoming_bytes"};
  return table;
}

// These names carry their aggregation suffix and are matched whole, unlike the bare names in the
// two tables above.
const std::set<std::string, std::less<>>& IncomingOutgoingMetricNames() {
  static const std::set<std::string, std::less<>> table = {
      "outgoing_bytes.sum",     "outgoing_uncompressed_bytes.sum",
      "outgoing_raw_bytes.sum", "outgoing_lines.count",
      "incoming_bytes.sum",     "incoming_lines.count",
      "pod_count.value",
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& QueryFieldAliases() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"sourcetype", "source_type"}, {"fq_cluster_name", "tag"}, {"fq.cluster.name", "fq.tag"}};
  return table;
}

const std::map<std::string, bool, std::less<>>& HealthComponents() {
  static const std::map<std::string, bool, std::less<>> table = {
      {"log_buffered_pusher", true},
      {"anomaly_calculator", true},
      {"aggregator", true},
      {"aggregator-server", true},
      {"tracer", true},
      {"tailer", true},
      {"http_client", true},
      {"streamer", true},
      {"reporter", true},
      {"archive_reporter", true},
      {"capture_flush_watcher", true},
      {"pusher", true},
      {"router", true},
      {"buffered-trace-processor", true},
      {"elastic-client", true},
      {"compactor", true},
  };
  return table;
}

const std::set<std::string, std::less<>>& ProcessorDataSets() {
  static const std::set<std::string, std::less<>> table = {"fqac", "archive", "log", "event",
                                                           "metric"};
  return table;
}

const std::set<std::string, std::less<>>& ResourceStatNames() {
  static const std::set<std::string, std::less<>> table = {
      "memory_total.value",          "memory_used.value",          "memory_used_perc.value",
      "disk_read_bytes.value",       "disk_write_bytes.value",     "net_received_bytes.value",
      "net_sent_bytes.value",        "process_count.value",        "agent_mem_alloc.value",
      "agent_mem_to_be_freed.value", "agent_mem_virtual.value",    std::string(kAgentTaskCountStat),
      "agent_gc_target.value",       "agent_gc_pause_ms.value",    "agent_gc_count.value",
      "agent_gc_forced_count.value", "agent_cpu_millicores.value",
  };
  return table;
}

// The result is a view into `text` and lives no longer than its storage: "15m" gives "15", while
// "m15" gives an empty view.
std::string_view LeadingDigits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

}  // namespace fq::model
