// The rows that build the workflow's forwarders, and their component samples.
#pragma once

#include "fq/base/component.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow::forwarders {

// "NewArchiveRecorder", "NewLogBufferedPusher", "NewEventPusher", "NewOnDemandProcessor". `rt`
// absent: each row reads ProcessRuntime() when it builds.
Result<void> RegisterRows(ptypes::ProcessorRegistry& processors, RuntimePtr rt = nullptr);

// "workflow_archive_recorder", "workflow_log_buffered_pusher", "workflow_event_pusher",
// "workflow_on_demand_processor": one sample each, run through the frame's component adapter.
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::workflow::forwarders
