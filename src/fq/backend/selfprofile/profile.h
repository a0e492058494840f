// Profiles of the agent's own process in the published pprof format (a gzip-compressed
// Profile message): "goroutine" (the running named tasks, one sample per distinct name),
// "threadcreate" (the process's threads), "heap" and "allocs" (the allocator's totals),
// "block" and "mutex" (their sample types, no samples: nothing records contention).
//
//   auto bytes = CaptureProfile(ctx, logger, "heap");   // gzip'd profile bytes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fq/base/context.h"
#include "fq/base/error.h"

namespace fq::runtime {
class Logger;
}

namespace fq::backend::selfprofile {

// The types the capture knows, "trace" and "cpu" included (which it refuses).
bool KnownType(std::string_view type);
// The names FQ_PPROF_TYPES accepts.
bool AllowedInSetting(std::string_view type);

// "unsupported profile type: %s" outside the known set; "CPU profile is not supported on
// windows" for "cpu"; "unknown profile '%s'" for a known name without a profile ("trace").
Result<std::string> CaptureProfile(const Context& ctx, runtime::Logger& logger,
                                   std::string_view type);

// What the "heap" and "threadcreate" profiles read.
struct MemoryTotals {
  int64_t in_use_bytes = 0;    // held by the program now
  int64_t obtained_bytes = 0;  // taken from the system by the allocator
};
MemoryTotals ReadMemoryTotals();
// "Threads:" of /proc/self/status.
int64_t ThreadCount();

}  // namespace fq::backend::selfprofile
