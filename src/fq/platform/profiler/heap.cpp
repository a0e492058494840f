// Heap profiles from jemalloc's own sampling. The agent starts jemalloc with profiling built in
// but inactive ("prof:true,prof_active:false" in fq::kMallocConf): until a profile is asked
// for, allocations pay nothing for it. StartHeapSampling switches "prof.active" on; a capture
// has jemalloc write its samples ("prof.dump", the heap_v2 text form) into a private temporary
// directory and turns them into a pprof profile.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "fq/base/format.h"
#include "fq/platform/host/proc.h"
#include "fq/platform/profiler/pprof.h"
#include "fq/platform/profiler/profiles.h"

// jemalloc's control call, present only when the binary is linked with jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace fq::platform::profiler {

namespace {

bool JemallocFlag(const char* name) {
  bool on = false;
  size_t len = sizeof(on);
  return mallctl != nullptr && mallctl(name, &on, &len, nullptr, 0) == 0 && on;
}

std::mutex g_heap_mu;
int g_heap_users = 0;  // under g_heap_mu

struct HeapCounts {
  double live_objects = 0, live_bytes = 0, all_objects = 0, all_bytes = 0;
};

struct HeapStack {
  std::vector<uintptr_t> pcs;
  HeapCounts counts;
};

// The sampled counts stand for more: an allocation of n bytes is sampled with the chance
// 1 - exp(-n / period).
double Unsample(double objects, double bytes, double period) {
  if (objects <= 0 || bytes <= 0 || period <= 0) return 1;
  const double chance = 1 - std::exp(-(bytes / objects) / period);
  return chance > 0 ? 1 / chance : 1;
}

// "  t*: 954: 3978021 [954: 3978021]"
bool ParseCounts(std::string_view line, HeapCounts& out) {
  auto at = line.find("t*:");
  if (at == std::string_view::npos) return false;
  line.remove_prefix(at + 3);
  int64_t v[4] = {0, 0, 0, 0};
  int n = 0;
  const char* p = line.data();
  const char* end = line.data() + line.size();
  while (n < 4 && p < end) {
    while (p < end && (*p < '0' || *p > '9')) ++p;
    if (p == end) break;
    auto [next, ec] = std::from_chars(p, end, v[n]);
    if (ec != std::errc()) return false;
    ++n;
    p = next;
  }
  if (n < 2) return false;
  out.live_objects = static_cast<double>(v[0]);
  out.live_bytes = static_cast<double>(v[1]);
  out.all_objects = static_cast<double>(v[2]);
  out.all_bytes = static_cast<double>(v[3]);
  return true;
}

// "@ 0x7f.. 0x55.." -> addresses
std::vector<uintptr_t> ParseStack(std::string_view line) {
  std::vector<uintptr_t> pcs;
  line.remove_prefix(1);
  while (!line.empty()) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.starts_with("0x")) line.remove_prefix(2);
    size_t len = 0;
    while (len < line.size() && line[len] != ' ') ++len;
    uintptr_t pc = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + len, pc, 16);
    if (ec == std::errc() && p == line.data() + len && pc != 0) pcs.push_back(pc);
    line.remove_prefix(len);
  }
  return pcs;
}

// The object a program address lives in, or null.
const void* ObjectOf(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return nullptr;
  return info.dli_fbase;
}

// The allocator's totals as one sample: what a heap profile holds without sampling.
Result<std::string> TotalsProfile(bool allocs) {
  ProfileBuilder b;
  b.StampNow();
  const MemoryTotals m = ReadMemoryTotals();
  b.SampleType("alloc_objects", "count");
  b.SampleType("alloc_space", "bytes");
  b.SampleType("inuse_objects", "count");
  b.SampleType("inuse_space", "bytes");
  b.Period("space", "bytes", 512 * 1024);
  b.Sample("allocator", {0, m.obtained_bytes, 0, m.in_use_bytes});
  if (allocs) b.profile().set_default_sample_type(b.Str("alloc_space"));
  return GzipProfile(b.profile());
}

Result<std::string> DumpSamples() {
  std::error_code ec;
  std::string dir = (std::filesystem::temp_directory_path(ec) / "fq-heap-XXXXXX").string();
  if (ec) dir = "/tmp/fq-heap-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return Errorf("failed to make a directory for the heap profile: %s", std::strerror(errno));
  }
  const std::string path = dir + "/heap";
  const char* name = path.c_str();
  const int rc = mallctl("prof.dump", nullptr, nullptr, &name, sizeof(name));
  std::string text;
  if (rc == 0) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  std::filesystem::remove_all(dir, ec);
  if (rc != 0)
    return Errorf("the allocator could not write its heap profile: %s", std::strerror(rc));
  return text;
}

}  // namespace

bool HeapSamplingAvailable() { return JemallocFlag("config.prof") && JemallocFlag("opt.prof"); }

namespace internal {

void StartHeapSampling() {
  if (!HeapSamplingAvailable()) return;
  std::lock_guard lock(g_heap_mu);
  if (g_heap_users++ > 0) return;
  bool on = true;
  (void)mallctl("prof.active", nullptr, nullptr, &on, sizeof(on));
}

void StopHeapSampling() {
  if (!HeapSamplingAvailable()) return;
  std::lock_guard lock(g_heap_mu);
  if (g_heap_users == 0 || --g_heap_users > 0) return;
  bool off = false;
  (void)mallctl("prof.active", nullptr, nullptr, &off, sizeof(off));
}

Result<std::string> CaptureHeap(bool allocs) {
  if (!HeapSamplingAvailable()) return TotalsProfile(allocs);
  auto dump = DumpSamples();
  if (!dump) return dump.error();

  std::istringstream in(*dump);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("heap_v2/")) {
    return Errorf("the allocator's heap profile is not in the heap_v2 form: %q",
                  line.substr(0, 40));
  }
  double period = 0;
  {
    int64_t p = 0;
    std::from_chars(line.data() + 8, line.data() + line.size(), p);
    period = static_cast<double>(p);
  }
  std::vector<HeapStack> stacks;
  while (std::getline(in, line)) {
    if (line.starts_with("MAPPED_LIBRARIES:")) break;
    if (line.starts_with("@")) {
      stacks.push_back({ParseStack(line), {}});
    } else if (!stacks.empty() && line.find("t*:") != std::string::npos) {
      ParseCounts(line, stacks.back().counts);
    }
  }

  ProfileBuilder b;
  b.StampNow();
  b.SampleType("alloc_objects", "count");
  b.SampleType("alloc_space", "bytes");
  b.SampleType("inuse_objects", "count");
  b.SampleType("inuse_space", "bytes");
  b.Period("space", "bytes", static_cast<int64_t>(period));
  if (allocs) b.profile().set_default_sample_type(b.Str("alloc_space"));
  b.ExecutableMapping();
  // The allocator's own frames (taking the sample) lead every stack: the stack starts at the
  // first frame outside it.
  const void* allocator = ObjectOf(reinterpret_cast<uintptr_t>(mallctl));
  for (const auto& s : stacks) {
    const HeapCounts& c = s.counts;
    if (c.all_objects <= 0 && c.live_objects <= 0) continue;
    std::vector<uintptr_t> pcs;
    size_t first = 0;
    while (first < s.pcs.size() && allocator != nullptr && ObjectOf(s.pcs[first]) == allocator) {
      ++first;
    }
    for (size_t i = first; i < s.pcs.size(); ++i) pcs.push_back(s.pcs[i] - 1);  // inside the call
    const double live = Unsample(c.live_objects, c.live_bytes, period);
    const double all = Unsample(c.all_objects, c.all_bytes, period);
    auto whole = [](double v) { return static_cast<int64_t>(std::llround(v)); };
    b.StackSample(pcs, {whole(c.all_objects * all), whole(c.all_bytes * all),
                        whole(c.live_objects * live), whole(c.live_bytes * live)});
  }
  return GzipProfile(b.profile());
}

}  // namespace internal

MemoryTotals ReadMemoryTotals() {
  const host::MallocStats m = host::ReadMallocStats();
  MemoryTotals t;
  t.in_use_bytes = static_cast<int64_t>(m.InUse);
  t.obtained_bytes = static_cast<int64_t>(m.Obtained);
  return t;
}

}  // namespace fq::platform::profiler
