// Turns an ordered list of filter definitions into the processors that run them at the head of a
// log pipe, and supplies the processors two source kinds need at the head of their rule pipes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/pipeline_def.h"
#include "fq/workflow/ptypes/contracts.h"
#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow::pipeline {

inline constexpr std::string_view kMetricTimeFilter = "metric-time-filter";
inline constexpr std::string_view kClusterTimeFilter = "cluster-time-filer";  // spelled so
inline constexpr std::string_view kNoOpTimeFilter = "no-op-time-filter";

// "noop-filter-processor": passes every log unchanged; one instance serves every pipe.
const std::shared_ptr<ptypes::LogProcessor>& NoOpFilterProcessor();

// A time filter first (from the "NewTimeFilter" row, named `name`) when the source has late
// arrival handling and the kind is not "no-op-time-filter"; then one processor per definition,
// named "<name>-<definition name>", from the filter type's row. An empty list gives the time
// filter alone or the no-op processor. A type outside the known kinds, or one without a row,
// fails with an error naming it.
Result<std::vector<std::shared_ptr<ptypes::LogProcessor>>> CreateFilterProcessors(
    const ptypes::FilterTypeRegistry& filters, const ptypes::ProcessorRegistry& processors,
    std::string_view name, const std::vector<model::FilterDef>& defs, std::string_view time_kind,
    std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
    const std::map<std::string, model::FilterDef>& filter_map);

// What a rule pipe of the definition runs first: the OTLP log transformer for an "otlp" source
// of data type "otlp_log", a traffic processor ("<name>-k8s-traffic-processor") for a
// "K8sTraffic" source, nothing for any other.
Result<std::vector<std::shared_ptr<ptypes::LogProcessor>>> SourceSpecificRulePipeProcessors(
    const ptypes::ProcessorRegistry& processors, std::string_view name,
    const model::PipelineDef& def);

// Looks the request's row up and builds the processor; a row that gives nothing is an error.
Result<std::shared_ptr<ptypes::LogProcessor>> BuildProcessor(
    const ptypes::ProcessorRegistry& processors, ptypes::ProcessorRequest request);

}  // namespace fq::workflow::pipeline
