#include "fq/backend/selfprofile/profile.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/platform/host/proc.h"
#include "fq/platform/profiler/pprof.h"

namespace fq::backend::selfprofile {

namespace {

using platform::profiler::ProfileBuilder;

}  // namespace

bool KnownType(std::string_view type) {
  for (std::string_view t :
       {"heap", "allocs", "goroutine", "threadcreate", "block", "mutex", "trace", "cpu"}) {
    if (t == type) return true;
  }
  return false;
}

bool AllowedInSetting(std::string_view type) {
  for (std::string_view t :
       {"cpu", "heap", "block", "mutex", "allocs", "goroutine", "threadcreate"}) {
    if (t == type) return true;
  }
  return false;
}

MemoryTotals ReadMemoryTotals() {
  const platform::host::MallocStats m = platform::host::ReadMallocStats();
  MemoryTotals t;
  t.in_use_bytes = static_cast<int64_t>(m.InUse);
  t.obtained_bytes = static_cast<int64_t>(m.Obtained);
  return t;
}

int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Threads:")) continue;
    std::string_view v(line);
    v.remove_prefix(8);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    int64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  }
  return 0;
}

Result<std::string> CaptureProfile(const Context&, runtime::Logger&, std::string_view type) {
  if (!KnownType(type)) return Errorf("unsupported profile type: %s", type);
  if (type == "cpu") return Errorf("CPU profile is not supported on windows");
  ProfileBuilder b;
  auto now = std::chrono::system_clock::now();
  b.profile().set_time_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  if (type == "heap" || type == "allocs") {
    // The allocator keeps totals, not allocation sites: one sample carries them.
    MemoryTotals m = ReadMemoryTotals();
    b.SampleType("alloc_objects", "count");
    b.SampleType("alloc_space", "bytes");
    b.SampleType("inuse_objects", "count");
    b.SampleType("inuse_space", "bytes");
    b.Period("space", "bytes", 512 * 1024);
    b.Sample("allocator", {0, m.obtained_bytes, 0, m.in_use_bytes});
    if (type == "allocs") b.profile().set_default_sample_type(b.Str("alloc_space"));
  } else if (type == "goroutine") {
    b.SampleType("goroutine", "count");
    b.Period("goroutine", "count", 1);
    std::map<std::string, int64_t> by_name;
    for (const auto& t : RunningTasks()) ++by_name[t.name];
    for (const auto& [name, n] : by_name) b.Sample(name, {n});
  } else if (type == "threadcreate") {
    b.SampleType("threadcreate", "count");
    b.Period("threadcreate", "count", 1);
    b.Sample("threads", {ThreadCount()});
  } else if (type == "block" || type == "mutex") {
    b.SampleType("contentions", "count");
    b.SampleType("delay", "nanoseconds");
    b.Period("contentions", "count", 1);
  } else {
    return Errorf("unknown profile '%s'", type);
  }
  auto gz = platform::profiler::GzipProfile(b.profile());
  if (!gz) return Errorf("failed to save dump to buffer: %v", gz.error());
  return gz;
}

}  // namespace fq::backend::selfprofile
