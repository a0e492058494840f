// Profiles of the agent's own process in the published pprof format (a gzip-compressed
// Profile message), by the names the backend asks for: "cpu" (the CPU profiler over a window),
// and the named profiles of "fq/platform/profiler/profiles.h" ("heap", "allocs", "goroutine",
// "threadcreate", "block", "mutex"), each sample with its stack.
//
//   auto bytes = CaptureProfile(ctx, logger, "heap");   // gzip'd profile bytes
#pragma once

#include <string>
#include <string_view>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::runtime {
class Logger;
}

namespace fq::backend::selfprofile {

// How long a "cpu" capture samples (the profiling server's default too).
inline constexpr Duration kCpuProfileWindow = std::chrono::seconds(30);

// The types the capture knows, "trace" included (which it refuses).
bool KnownType(std::string_view type);
// The names FQ_PPROF_TYPES accepts.
bool AllowedInSetting(std::string_view type);

// "unsupported profile type: %s" outside the known set; "unknown profile '%s'" for a known
// name without a profile ("trace"). "cpu" samples for `cpu_window`, less when `ctx` ends first.
Result<std::string> CaptureProfile(const Context& ctx, runtime::Logger& logger,
                                   std::string_view type, Duration cpu_window = kCpuProfileWindow);

}  // namespace fq::backend::selfprofile
