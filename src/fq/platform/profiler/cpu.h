// CPU profiles of this process: SIGPROF at 100 Hz of the process's CPU time interrupts the
// running thread, whose stack is walked along its frame pointers into a buffer made before the
// profile starts (the handler neither allocates nor locks). The answer is a gzip'd pprof
// profile with the sample types "samples"/"count" and "cpu"/"nanoseconds".
//
//   auto profile = CaptureCpuProfile(ctx, std::chrono::seconds(30));
#pragma once

#include <string>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::platform::profiler {

inline constexpr int kSamplesPerSecond = 100;

// "a CPU profile is already running": one profile at a time in a process.
const Error& ErrProfileRunning();

// Samples for `d` (or until `ctx` ends, which keeps what was sampled).
Result<std::string> CaptureCpuProfile(const Context& ctx, Duration d);

}  // namespace fq::platform::profiler
