// The component samples of the workflow's reporters.
#pragma once

#include "fq/base/component.h"

namespace fq::workflow::reporters {

// "workflow_capture_flush_watcher", "workflow_cluster_reporter",
// "workflow_observation_reporter": built over a store, a pusher and a notifier that keep
// nothing.
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::workflow::reporters
