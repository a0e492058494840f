// Run-wide services of a workflow (v2) run that live exactly as long as the run.
//
//   auto watcher = StartCaptureFlushWatcher(holder, ctx, stoppers);
//   watcher->RegisterWorkflow(context);   // each built workflow
#pragma once

#include <memory>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/runtime/stop_register.h"

namespace fq::holders {
class ProcessRuntime;
}
namespace fq::workflow::reporters {
class CaptureFlushWatcher;
}

namespace fq::agent {

// The capture flush watcher over the holder's reporter view, started and registered with the
// run's stop register: an alert then flushes the captures of the workflows its mode picks.
Result<std::shared_ptr<workflow::reporters::CaptureFlushWatcher>> StartCaptureFlushWatcher(
    holders::ProcessRuntime& holder, const Context& ctx, runtime::StopRegister& stoppers);

}  // namespace fq::agent
