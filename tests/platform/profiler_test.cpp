// The CPU profiler, the named profiles, the thread-state trace and the symbol look-up on this
// test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fq/base/channel.h"
#include "fq/base/contention.h"
#include "fq/base/task.h"
#include "fq/codec/gzip.h"
#include "fq/codec/json.h"
#include "fq/platform/profiler/cpu.h"
#include "fq/platform/profiler/profiles.h"
#include "fq/platform/profiler/symbols.h"
#include "fq/platform/profiler/trace.h"
#include "profile.pb.h"
#include "support/eventually.h"
#include "support/pprof.h"

namespace fq::platform::profiler {
namespace {

using namespace std::chrono_literals;
namespace pb = perftools::profiles;

std::atomic<bool> g_spin{false};

// Not instrumented by the race detector: its checks would run in the detector's own functions,
// which keep no frame pointers, so a sample there could not be traced back to this one.
__attribute__((noinline, no_sanitize("thread"))) void SpinInTheProfilerTestFunction() {
  volatile uint64_t x = 0;
  // The flag is read only between long runs of work: under the race detector its read is a
  // call into the detector, and a sample taken there would miss this frame.
  while (g_spin.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 1'000'000; ++i) x = x + 1;
  }
}

// A named task spinning in SpinInTheProfilerTestFunction until the object goes.
struct Spinner {
  Spinner() {
    g_spin.store(true);
    task = StartNamedTask("profiled-spin", [] { SpinInTheProfilerTestFunction(); });
  }
  ~Spinner() {
    g_spin.store(false);
    task.Join();
  }
  Task task;
};

pb::Profile Decode(const std::string& gz) {
  auto reader = codec::GzipReader::Open(gz);
  EXPECT_TRUE(reader);
  auto raw = reader->ReadAll(codec::kDefaultMaxDecompressedBytes);
  EXPECT_TRUE(raw);
  pb::Profile p;
  EXPECT_TRUE(p.ParseFromString(*raw));
  return p;
}

TEST(CpuProfile, TheSpinningFunctionIsInMostSamples) {
  Spinner spin;
  auto gz = CaptureCpuProfile(Background(), 1s);
  ASSERT_TRUE(gz) << gz.error().message();
  const auto p = Decode(*gz);
  auto str = [&](int64_t i) { return p.string_table(static_cast<int>(i)); };
  ASSERT_EQ(p.sample_type_size(), 2);
  EXPECT_EQ(str(p.sample_type(0).type()), "samples");
  EXPECT_EQ(str(p.sample_type(1).unit()), "nanoseconds");
  EXPECT_EQ(p.period(), 10'000'000);

  std::map<uint64_t, std::string> function_of_location;
  std::map<uint64_t, std::string> functions;
  for (const auto& f : p.function()) functions[f.id()] = str(f.name());
  for (const auto& l : p.location()) {
    ASSERT_GE(l.line_size(), 1);
    function_of_location[l.id()] = functions[l.line(0).function_id()];
  }
  int64_t all = 0, spinning = 0;
  int deepest = 0;
  for (const auto& s : p.sample()) {
    all += s.value(0);
    EXPECT_EQ(s.value(1), s.value(0) * 10'000'000);
    bool in = false;
    for (uint64_t id : s.location_id()) {
      in =
          in || function_of_location[id].find("SpinInTheProfilerTestFunction") != std::string::npos;
    }
    if (in) {
      spinning += s.value(0);
      deepest = std::max(deepest, s.location_id_size());
    }
  }
  ASSERT_GT(all, 10) << "a second of one busy thread at 100 Hz";
  EXPECT_GT(spinning * 2, all) << spinning << " of " << all;
  // The frame pointers lead from the spinning function to the task that called it.
  EXPECT_GE(deepest, 3);
}

// Whether a profile samples now: its interval timer of the process's CPU time is armed.
bool ProfilingTimerRuns() {
  itimerval t{};
  return getitimer(ITIMER_PROF, &t) == 0 && (t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0);
}

TEST(CpuProfile, OneAtATime) {
  auto [ctx, cancel] = WithCancel(Background());
  // The long profile and the short ones race to start: each tries until it got its answer.
  std::thread first([ctx = ctx] {
    for (;;) {
      auto got = CaptureCpuProfile(ctx, 50s);
      if (got || !got.error().Is(ErrProfileRunning())) {
        EXPECT_TRUE(got);
        return;
      }
    }
  });
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!refused && std::chrono::steady_clock::now() < until) {
    auto second = CaptureCpuProfile(Background(), 1ms);
    refused = !second && second.error().Is(ErrProfileRunning());
    // The short one won: it asks again only once the long one holds the profiler (its timer
    // runs), or back-to-back short profiles would leave the other thread no gap to start in.
    if (!refused && !test::Eventually(ProfilingTimerRuns, 30s)) break;
  }
  cancel();
  first.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(CaptureCpuProfile(Background(), 1ms)) << "free again";
}

// Each named profile is a valid gzip'd pprof profile whose samples carry stacks: the test's
// own function is named in one of them.
class NamedProfiles : public ::testing::Test {
 protected:
  pb::Profile Take(std::string_view type) {
    auto gz = CaptureNamedProfile(type);
    EXPECT_TRUE(gz) << type << ": " << gz.error().message();
    if (!gz) return {};
    bool ok = false;
    auto p = fq::test::DecodeProfile(*gz, &ok);
    EXPECT_TRUE(ok) << type << " is not a gzip'd Profile";
    EXPECT_GT(p.time_nanos(), 0);
    return p;
  }
  // Takes the profile until a sample names `function` (sampled profiles may need a few rounds).
  bool Names(
      std::string_view type, std::string_view function, pb::Profile& p,
      const std::function<void()>& between = [] {}) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      p = Take(type);
      if (fq::test::SampleNaming(p, function) >= 0) return true;
      between();
    }
    return false;
  }
};

__attribute__((noinline)) Task StartATaskForTheThreadProfile() {
  return StartNamedTask("profiled-start", [] {});
}

TEST_F(NamedProfiles, ThreadCreationNamesTheStackThatStartedTheTask) {
  StartATaskForTheThreadProfile().Join();
  pb::Profile p;
  ASSERT_TRUE(Names("threadcreate", "StartATaskForTheThreadProfile", p))
      << fq::test::DescribeStacks(p);
  EXPECT_EQ(fq::test::SampleTypes(p), (std::vector<std::string>{"threadcreate"}));
  const int i = fq::test::SampleNaming(p, "StartATaskForTheThreadProfile");
  EXPECT_GE(p.sample(i).value(0), 1);
  EXPECT_GE(fq::test::SampleNaming(p, "StartNamedTask"), 0) << "the starter is the top frame";
}

__attribute__((noinline)) void WaitInTheGoroutineTestFunction(Channel<int>& ch) {
  (void)ch.Receive(Background());
}

TEST_F(NamedProfiles, ThreadStacksShowWhereEachTaskWaitsWithItsName) {
  Channel<int> release;
  Task waiting = StartNamedTask("profiled-wait", [&] { WaitInTheGoroutineTestFunction(release); });
  pb::Profile p;
  const bool named = Names("goroutine", "WaitInTheGoroutineTestFunction", p);
  ASSERT_TRUE(release.Send(Background(), 1));
  waiting.Join();
  ASSERT_TRUE(named) << fq::test::DescribeStacks(p);
  EXPECT_EQ(fq::test::SampleTypes(p), (std::vector<std::string>{"goroutine"}));
  const auto& sample = p.sample(fq::test::SampleNaming(p, "WaitInTheGoroutineTestFunction"));
  ASSERT_EQ(sample.label_size(), 1);
  EXPECT_EQ(p.string_table(sample.label(0).key()), "thread");
  EXPECT_EQ(p.string_table(sample.label(0).str()), "profiled-wait");
  // The capturing thread is in the profile too.
  EXPECT_GE(fq::test::SampleNaming(p, "CaptureThreadStacks"), 0) << fq::test::DescribeStacks(p);
}

__attribute__((noinline)) void BlockOnANeverFilledChannel() {
  Channel<int> never(1);
  // A wait of 20 ms in one piece is always recorded (shorter ones are sampled by their length).
  (void)never.ReceiveFor(20ms);
}

// The waits and their delay that the profile's samples through BlockOnANeverFilledChannel add
// up to. The profile holds what was recorded since the process started, so a test compares
// them before and after (the binary may run its tests more than once).
std::pair<int64_t, int64_t> NeverFilledWaits(const pb::Profile& p) {
  std::pair<int64_t, int64_t> sum{0, 0};
  const auto stacks = fq::test::SampleStacks(p);
  for (size_t i = 0; i < stacks.size(); ++i) {
    for (const auto& name : stacks[i]) {
      if (name.find("BlockOnANeverFilledChannel") == std::string::npos) continue;
      sum.first += p.sample(static_cast<int>(i)).value(0);
      sum.second += p.sample(static_cast<int>(i)).value(1);
      break;
    }
  }
  return sum;
}

TEST_F(NamedProfiles, BlockedWaitsAreRecordedOnlyWhileAsked) {
  const auto before = NeverFilledWaits(Take("block"));
  BlockOnANeverFilledChannel();
  pb::Profile p = Take("block");
  EXPECT_EQ(NeverFilledWaits(p), before) << "not recorded while nobody asks";
  EXPECT_EQ(fq::test::SampleTypes(p), (std::vector<std::string>{"contentions", "delay"}));

  // A loaded machine may wake the waiter early, and the pieces of a split wait are sampled by
  // their length: waits are repeated, within a bound, until one is recorded.
  auto after = before;
  for (int i = 0; i < 50 && after.first < before.first + 1; ++i) {
    StartRecordingFor("block");
    BlockOnANeverFilledChannel();
    StopRecordingFor("block");
    p = Take("block");
    after = NeverFilledWaits(p);
  }
  EXPECT_GE(after.first, before.first + 1) << fq::test::DescribeStacks(p);
  // The delay is in nanoseconds; how much of the 20 ms one wait records depends on the machine's
  // load (a wake-up may split it), so only its presence is asserted.
  EXPECT_GT(after.second, before.second) << "the delay in nanoseconds";
}

std::atomic<bool> g_contend{false};

// Holds the lock for a while each round, so that the other thread waits for it.
__attribute__((noinline)) void HoldTheProfiledMutex(Mutex& mu) {
  while (g_contend.load()) {
    std::lock_guard lock(mu);
    const auto until = std::chrono::steady_clock::now() + 200us;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

TEST_F(NamedProfiles, ContendedLocksNameTheHolder) {
  StartRecordingFor("mutex");
  Mutex mu;
  g_contend.store(true);
  Task holder = StartNamedTask("profiled-holder", [&] { HoldTheProfiledMutex(mu); });
  Task waiter = StartNamedTask("profiled-waiter", [&] { HoldTheProfiledMutex(mu); });
  pb::Profile p;
  const bool named = Names("mutex", "HoldTheProfiledMutex", p);
  g_contend.store(false);
  holder.Join();
  waiter.Join();
  StopRecordingFor("mutex");
  ASSERT_TRUE(named) << fq::test::DescribeStacks(p);
  const int i = fq::test::SampleNaming(p, "HoldTheProfiledMutex");
  EXPECT_EQ(p.sample(i).value(0) % kMutexSampleFraction, 0) << "scaled for the sampling";
  EXPECT_GT(p.sample(i).value(1), 0);
}

__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> AllocateForTheHeapProfile() {
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 256; ++i) kept.push_back(std::make_unique<char[]>(64 << 10));
  return kept;
}

TEST_F(NamedProfiles, HeapHoldsSampledAllocationsWithStacksWhereTheAllocatorSamples) {
  if (!HeapSamplingAvailable()) {
    // glibc's allocator: the totals as one sample.
    pb::Profile p = Take("heap");
    EXPECT_EQ(fq::test::SampleTypes(p), (std::vector<std::string>{"alloc_objects", "alloc_space",
                                                                  "inuse_objects", "inuse_space"}));
    ASSERT_EQ(p.sample_size(), 1);
    EXPECT_GT(p.sample(0).value(3), 0);
    GTEST_SKIP() << "this test binary does not run on jemalloc with profiling; the agent's "
                    "process test covers it";
  }
  StartRecordingFor("heap");
  auto kept = AllocateForTheHeapProfile();
  pb::Profile heap = Take("heap");
  pb::Profile allocs = Take("allocs");
  StopRecordingFor("heap");
  EXPECT_GE(fq::test::SampleNaming(heap, "AllocateForTheHeapProfile"), 0)
      << fq::test::DescribeStacks(heap);
  EXPECT_GE(fq::test::SampleNaming(allocs, "AllocateForTheHeapProfile"), 0);
  EXPECT_EQ(allocs.string_table(allocs.default_sample_type()), "alloc_space");
}

TEST_F(NamedProfiles, OtherNamesAreUnknown) {
  EXPECT_FALSE(NamedProfile("trace"));
  auto got = CaptureNamedProfile("trace");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unknown profile 'trace'");
}

// A JSON number as a whole number, whatever kind the reader gave it.
int64_t Whole(const Value* v) {
  if (auto i = v->WidenSigned()) return *i;
  if (auto u = v->WidenUnsigned()) return static_cast<int64_t>(*u);
  return static_cast<int64_t>(v->WidenFloat().value_or(-1));
}

TEST(Trace, ListsTheSpinningTaskRunningAndTheWaitingOneSleeping) {
  Channel<int> never(1);
  auto [stop, cancel] = WithCancel(Background());
  Task waiting = StartNamedTask("traced-wait", [&, stop = stop] {
    std::optional<int> v;
    Select({DoneCase(stop), RecvCase(never, v)});
  });
  std::string json;
  {
    Spinner spin;
    auto got = CaptureTrace(Background(), 1s);
    ASSERT_TRUE(got) << got.error().message();
    json = *got;
  }
  cancel();
  waiting.Join();

  auto doc = codec::ParseJson(json);
  ASSERT_TRUE(doc) << json.substr(0, 200);
  const auto* events = doc->AsMap()->Find("traceEvents")->AsList();
  ASSERT_NE(events, nullptr);
  std::map<int64_t, std::string> names;
  std::map<std::string, std::set<std::string>> states;  // by thread name
  for (const auto& e : *events) {
    const auto& m = *e.AsMap();
    if (*m.Find("ph")->AsText() == "M")
      names[Whole(m.Find("tid"))] = *m.Find("args")->AsMap()->Find("name")->AsText();
  }
  for (const auto& e : *events) {
    const auto& m = *e.AsMap();
    if (*m.Find("ph")->AsText() != "X") continue;
    EXPECT_GE(Whole(m.Find("dur")), 1);
    states[names[Whole(m.Find("tid"))]].insert(std::string(*m.Find("name")->AsText()));
  }
  EXPECT_TRUE(states["profiled-spin"].contains("running")) << json.substr(0, 2000);
  // Its first reading may still find it on its way to the wait.
  EXPECT_TRUE(states["traced-wait"].contains("sleeping")) << json.substr(0, 2000);
  EXPECT_FALSE(states["traced-wait"].contains("blocked"));
}

TEST(Symbols, NameTheExecutablesFunctionsAndTheLibraries) {
  const auto& symbols = Symbolizer::Self();
  auto own = symbols.Lookup(reinterpret_cast<uintptr_t>(&SpinInTheProfilerTestFunction) + 1);
  ASSERT_TRUE(own);
  EXPECT_THAT(own->name, ::testing::HasSubstr("SpinInTheProfilerTestFunction"));
  EXPECT_EQ(own->start, reinterpret_cast<uintptr_t>(&SpinInTheProfilerTestFunction));
  auto libc = symbols.Lookup(reinterpret_cast<uintptr_t>(&::write));
  ASSERT_TRUE(libc);
  EXPECT_THAT(libc->name, ::testing::HasSubstr("write"));
  EXPECT_EQ(Demangle("_ZN2fq5ValueD1Ev"), "fq::Value::~Value()");
  EXPECT_EQ(Demangle("plain"), "plain");
}

}  // namespace
}  // namespace fq::platform::profiler
