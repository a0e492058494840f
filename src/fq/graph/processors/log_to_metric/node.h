// The "log_to_metric" node type: its definition from a configured node (defaults applied,
// anomaly keys left out taken from the agent-wide settings) and its registration.
#pragma once

#include <memory>

#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/graph/processors/log_to_metric/processor.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/graph/registry.h"
#include "fq/model/run_settings.h"

namespace fq::graph::processors::log_to_metric {

inline constexpr std::string_view kNodeType = "log_to_metric";

// The definition of `node`; fails naming the node when its pattern does not compile.
// `eviction_interval_text` is the FQ_HISTOGRAM_EVICTION_INTERVAL setting ("" when unset).
Result<OccurrenceProcessorDef> DefFromNode(const config::v3::Node& node,
                                           const model::RunSettings& agent,
                                           std::string_view eviction_interval_text);

// Builds the processor of a configured node; its defaults come from the run's settings.
Result<std::shared_ptr<Processor>> CreateProcessor(
    const std::shared_ptr<reporters::RunReporterRuntime>& runtime, const config::v3::Node& node);

NodeType LogToMetricNodeType();

}  // namespace fq::graph::processors::log_to_metric
