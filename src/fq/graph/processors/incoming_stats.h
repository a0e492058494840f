// The incoming statistics processor the execution flow puts directly behind every input node
// (and behind source-manipulating processors): per source it measures the bytes and lines that
// enter the pipeline, adds them to the agent's Prometheus incoming counters, drops items of
// zero bytes and lets everything else continue. Two metric reporters (kept out of the
// aggregator exchange) turn the measurements into incoming_bytes.sum and incoming_lines.count
// per source, which are published as "incoming-stats-flushed" events whose payload is the
// flushed item::Items (borrowed by each subscriber: deep-copy what you keep).
//
// When the run's metric report interval changes, both reporters are replaced by new ones built
// for the new interval; the old ones publish what they gathered first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/graph/registry.h"
#include "fq/model/contracts.h"

namespace fq::graph::processors {

inline constexpr Duration kIncomingStatsReporterInterval = std::chrono::seconds(5);
inline constexpr Duration kIncomingStatsConfigTestInterval = std::chrono::seconds(2);
inline constexpr Duration kIncomingStatsOnboardingInterval = std::chrono::seconds(5);
inline constexpr Duration kIncomingStatsRetention = std::chrono::hours(3);
// An item type the processor does not measure is logged at most this often per type.
inline constexpr Duration kIncomingStatsErrorLogPeriod = std::chrono::minutes(10);

// What the processor needs of the run beyond its services: the run's report-interval
// configurator (FlowServices::incoming_stats); without it the recording interval
// (FQ_RECORDING_INTERVAL, 60 s) stands fixed.
struct IncomingStatsView {
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval;
};

struct IncomingStatsRuntime {
  std::shared_ptr<const reporters::RunReporterRuntime> run;                  // never null
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval;  // may be null

  static IncomingStatsRuntime From(const FlowServices& rt);
};

// Named "<owner>-incoming-stats-processor"; `owner` is the node it follows, and the scope of
// the source events it follows. Never fails.
Result<std::shared_ptr<Processor>> NewIncomingStatsProcessor(IncomingStatsRuntime runtime,
                                                             const std::string& owner);

// The "incoming_stats_processor" node type, which the flow puts behind inputs.
NodeType IncomingStatsNodeType();

}  // namespace fq::graph::processors
