// The agent's own traffic statistics, and optionally the statistics of log-to-metric rules,
// in the Prometheus text format on the port FQ_PROM_PORT (8087 by default). One process-wide
// instance of package state: Start and Stop follow the agent's runs, while the traffic vectors
// (and so their totals) live as long as the process.
//
// The traffic operations sit on per-line and per-send paths: a flag check, one series lookup
// by label values and one atomic addition per vector.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::metrics::promstats {

inline constexpr int kDefaultPromPort = 8087;
inline constexpr std::string_view kPromPortVar = "FQ_PROM_PORT";

// Starts the exposition once; a second Start only replaces the logger (which must outlive the
// exposition).
void Start(runtime::Logger& logger, bool internal_metrics_enabled, bool rule_metrics_enabled);
// Stops serving and drops the rule vectors; always writes the shut-down line.
void Stop();

void AddIncomingStats(std::string_view logical_source, double lines, double bytes);
void AddOutgoingStats(std::string_view destination, std::string_view integration_name,
                      std::string_view logical_source, std::string_view data_type, double lines,
                      double bytes, double uncompressed_bytes, double raw_bytes);
void AddOutgoingStatus(bool success, std::string_view destination,
                       std::string_view integration_name);
// Lines a destination gave up on (neither sent nor kept in an output buffer).
void AddOutgoingDropped(std::string_view destination, std::string_view integration_name,
                        std::string_view data_type, double lines);
void IncrementOpenFiles(std::string_view file_path);
void DecrementOpenFiles(std::string_view file_path);

// Statistic names "<...>|<prefix>.<type>" to values, with one label set and an optional name
// override. "count" and "sum" statistics go to counters (added to); every other type goes to
// gauges, which are set to the reported value.
void AddRuleMetrics(const std::map<std::string, double>& stats,
                    const std::map<std::string, std::string>& labels,
                    std::string_view name_override);
// Removes the series with exactly this label set from each statistic's rule vector.
void DeleteLabels(std::span<const std::string> stat_names, std::string_view name_override,
                  const std::map<std::string, std::string>& labels);

// The port FQ_PROM_PORT asks for: 8087 when empty or not a decimal integer (with an info line).
int GetPromPort(const runtime::Vars& vars, runtime::Logger& logger);
// The statistic type of a name: the part after the last "|", split at ".", its last piece.
struct StatName {
  std::string short_name;
  std::string stat_type;
};
Result<StatName> GetStatType(std::string_view stat_name);
// The Prometheus name of a rule statistic ("" when none can be made).
std::string GetMetricName(const StatName& name, std::string_view name_override);

// For tests and diagnostics: whether the exposition runs, the port it listens on (the bound
// one when the setting asked for port 0), and the text a scrape returns now.
bool Running();
// Whether the running exposition also serves the log-to-metric rules' statistics.
bool RuleMetricsEnabled();
int BoundPort();
std::string Exposition();

}  // namespace fq::metrics::promstats
