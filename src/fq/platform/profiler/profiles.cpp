/*
 * Maps a profile's name to the code that records and captures it, and builds the contention and
 * thread-creation profiles from records kept elsewhere. Recording is switched separately from
 * capturing: a capture turns nothing on and encodes what has been gathered by then.
 */
#include "fq/platform/profiler/profiles.h"

#include "fq/base/contention.h"
#include "fq/base/format.h"
#include "fq/base/stack.h"
#include "fq/base/task.h"
#include "fq/platform/profiler/pprof.h"

namespace fq::platform::profiler {

namespace {

Result<std::string> ContentionProfile(ContentionKind kind) {
  ProfileBuilder b;
  b.StampNow();
  b.SampleType("contentions", "count");
  b.SampleType("delay", "nanoseconds");
  b.Period("contentions", "count", 1);
  b.ExecutableMapping();
  for (const auto& r : ContentionRecords(kind)) {
    // A record without a stack still carries counts, so it goes under a named frame and the totals
    // stay whole.
    if (r.stack.empty()) {
      b.Sample("[more stacks than are kept]", {r.count, r.delay_ns});
    } else {
      b.StackSample(r.stack, {r.count, r.delay_ns});
    }
  }
  return GzipProfile(b.profile());
}

Result<std::string> ThreadCreateProfile() {
  ProfileBuilder b;
  b.StampNow();
  b.SampleType("threadcreate", "count");
  b.Period("threadcreate", "count", 1);
  b.ExecutableMapping();
  for (const auto& r : TaskCreationStacks()) {
    if (r.stack.empty()) {
      b.Sample("[more stacks than are kept]", {r.count});
    } else {
      b.StackSample(r.stack, {r.count});
    }
  }
  // Libraries start threads of their own, which the task starter never sees: the ones alive
  // now are counted without a stack.
  const int64_t others = ThreadCount() - static_cast<int64_t>(RunningTasks().size()) - 1;
  // With 12 threads and 8 running tasks this gives 12 - 8 - 1 = 3. The two counts are read at
  // different moments, so the result can drop to zero or below, and then no sample is added.
  if (others > 0) b.Sample("[threads started outside the agent's tasks]", {others});
  return GzipProfile(b.profile());
}

}  // namespace

bool NamedProfile(std::string_view type) {
  for (std::string_view t : {"heap", "allocs", "goroutine", "threadcreate", "block", "mutex"}) {
    if (t == type) return true;
  }
  return false;
}

namespace {

// "heap" and "allocs" share one user count, so sampling stays on until the users of both have
// stopped. Other names, "goroutine" and "threadcreate" among them, have nothing to switch and are
// ignored.
void SetRecording(std::string_view type, bool on) {
  if (type == "heap" || type == "allocs") {
    on ? internal::StartHeapSampling() : internal::StopHeapSampling();
  } else if (type == "block" || type == "mutex") {
    const auto kind = type == "block" ? ContentionKind::kBlock : ContentionKind::kMutex;
    on ? StartRecording(kind) : StopRecording(kind);
  }
}

}  // namespace

void StartRecordingFor(std::string_view type) { SetRecording(type, true); }
void StopRecordingFor(std::string_view type) { SetRecording(type, false); }

// Accepts the same names as NamedProfile, so a new profile has to be added to both. "heap" and
// "allocs" carry the same four values and differ only in the default sample type.
Result<std::string> CaptureNamedProfile(std::string_view type) {
  if (type == "heap") return internal::CaptureHeap(false);
  if (type == "allocs") return internal::CaptureHeap(true);
  if (type == "goroutine") return internal::CaptureThreadStacks();
  if (type == "threadcreate") return ThreadCreateProfile();
  if (type == "block") return ContentionProfile(ContentionKind::kBlock);
  if (type == "mutex") return ContentionProfile(ContentionKind::kMutex);
  return Errorf("unknown profile '%s'", type);
}

}  // namespace fq::platform::profiler
