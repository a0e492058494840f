// The samples of the workflow engine's component types, one function per area; workflow.cpp
// registers them all.
#pragma once

#include <memory>

#include "fq/workflow/ptypes/contracts.h"
#include "samples/samples.h"

namespace fq::workflow {
namespace frame {
// A processor as a fq::Component, started with a head that takes nothing. `keep` lives as long
// as the component (the fakes the processor runs on). Its health reads "nok" while the
// processor does not run.
std::unique_ptr<Component> AsComponent(std::shared_ptr<ptypes::LogProcessor> processor,
                                       std::shared_ptr<const void> keep = nullptr);
}  // namespace frame

namespace filters {
// "workflow_regex_filter", "workflow_mask_filter", ...: one sample per kind.
Result<void> RegisterSamples(ComponentRegistry& registry);
}  // namespace filters
namespace forwarders {
// "workflow_archive_recorder", "workflow_log_buffered_pusher", "workflow_event_pusher",
// "workflow_on_demand_processor".
Result<void> RegisterSamples(ComponentRegistry& registry);
}  // namespace forwarders
namespace reporters {
// "workflow_capture_flush_watcher", "workflow_cluster_reporter",
// "workflow_observation_reporter": built over a store, a pusher and a notifier that keep
// nothing.
Result<void> RegisterSamples(ComponentRegistry& registry);
}  // namespace reporters
namespace rules {
// "workflow_occurrence_stat_generator", ...: one sample per kind.
Result<void> RegisterSamples(ComponentRegistry& registry);
}  // namespace rules
}  // namespace fq::workflow
