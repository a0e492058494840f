// The workflow engine's runtime views served from the process holder: what the holder holds when
// a run starts (its settings, services and the process's settings table).
//
//   auto views = holders::WorkflowViews(holders::ProcessRuntime::Process());
//   pipeline::Manager manager(views->Manager(), ingesters, cursors, generator);
#pragma once

#include <memory>

#include "fq/holders/process_runtime.h"
#include "fq/runtime/env.h"
#include "fq/workflow/views.h"

namespace fq::holders {

std::shared_ptr<workflow::RunViews> WorkflowViews(
    ProcessRuntime& holder, const runtime::Vars& vars = runtime::env::ProcessVars());

}  // namespace fq::holders
