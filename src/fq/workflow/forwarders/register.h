// The rows that build the workflow's forwarders.
#pragma once

#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow::forwarders {

// "NewArchiveRecorder", "NewLogBufferedPusher", "NewEventPusher", "NewOnDemandProcessor". The rows
// build on `rt`, or on a static runtime of defaults when it is absent.
Result<void> Register(ptypes::ProcessorRegistry& processors, RuntimePtr rt = nullptr);

}  // namespace fq::workflow::forwarders
