// A timeline of the process's threads: every 10 ms the state of each thread is read from
// /proc/self/task/<tid>/stat and schedstat (running, runnable: ready but waiting for a core,
// sleeping, blocked in the kernel, stopped), and runs of one state become spans in the
// trace-event JSON that common trace viewers open ("traceEvents", "X" spans per state, thread
// names as metadata, the named task's name where the thread runs one).
//
//   auto json = CaptureTrace(ctx, std::chrono::seconds(5));
#pragma once

#include <string>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::platform::profiler {

inline constexpr Duration kTraceSamplePeriod = std::chrono::milliseconds(10);

// "a trace is already running": one trace at a time in a process.
const Error& ErrTraceRunning();

// Samples for `d` (or until `ctx` ends, which keeps what was sampled).
Result<std::string> CaptureTrace(const Context& ctx, Duration d);

}  // namespace fq::platform::profiler
