#include "fq/backend/selfprofile/profile.h"

#include "fq/base/format.h"
#include "fq/platform/profiler/cpu.h"
#include "fq/platform/profiler/profiles.h"

namespace fq::backend::selfprofile {

bool KnownType(std::string_view type) {
  return type == "trace" || type == "cpu" || platform::profiler::NamedProfile(type);
}

bool AllowedInSetting(std::string_view type) {
  return type == "cpu" || platform::profiler::NamedProfile(type);
}

Result<std::string> CaptureProfile(const Context& ctx, runtime::Logger&, std::string_view type,
                                   Duration cpu_window) {
  if (!KnownType(type)) return Errorf("unsupported profile type: %s", type);
  if (type == "cpu") return platform::profiler::CaptureCpuProfile(ctx, cpu_window);
  if (!platform::profiler::NamedProfile(type)) return Errorf("unknown profile '%s'", type);
  auto gz = platform::profiler::CaptureNamedProfile(type);
  if (!gz) return Errorf("failed to save dump to buffer: %v", gz.error());
  return gz;
}

}  // namespace fq::backend::selfprofile
