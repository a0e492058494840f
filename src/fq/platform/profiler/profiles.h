// The named profiles of this process, in the pprof form (gzip'd), as the profiling server
// serves them and the self-profile upload sends them:
//   "heap"          sampled allocations still live, with their stacks (jemalloc's sampling)
//   "allocs"        the same samples counted since sampling began ("alloc_space" by default)
//   "goroutine"     the stack of every thread now, labelled "thread" with its task's name
//   "threadcreate"  the stacks that started the named tasks, with how many each started
//   "block"         the stacks that waited on channels, selects and contexts
//   ("fq/base/contention.h") "mutex"         the stacks that held a contended Mutex while others
//   waited
// Heap sampling and the recording of waits and contention cost nothing until someone asks:
//
//   StartRecordingFor("heap");                 // counted: one Stop for each Start
//   auto gz = CaptureNamedProfile("heap");     // "unknown profile 'x'" for another name
//   StopRecordingFor("heap");
//
// Without jemalloc's profiling (glibc's allocator, a sanitizer build, or an agent started with
// other allocator settings) "heap" and "allocs" hold the allocator's totals as one sample.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::platform::profiler {

// The names above.
bool NamedProfile(std::string_view type);

void StartRecordingFor(std::string_view type);
void StopRecordingFor(std::string_view type);

Result<std::string> CaptureNamedProfile(std::string_view type);

// Whether "heap" and "allocs" carry allocation stacks in this process.
bool HeapSamplingAvailable();

// The allocator's totals and the process's threads, for the profiles' text forms.
struct MemoryTotals {
  int64_t in_use_bytes = 0;    // held by the program now
  int64_t obtained_bytes = 0;  // taken from the system by the allocator
};
MemoryTotals ReadMemoryTotals();
// "Threads:" of /proc/self/status.
int64_t ThreadCount();

namespace internal {
Result<std::string> CaptureHeap(bool allocs);
void StartHeapSampling();
void StopHeapSampling();
Result<std::string> CaptureThreadStacks();
// The kernel's ids of this process's threads, and a thread's kernel name ("comm").
std::vector<long> ThreadIds();
std::string KernelThreadName(long tid);
}  // namespace internal

}  // namespace fq::platform::profiler
