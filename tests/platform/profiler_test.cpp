// The CPU profiler, the thread-state trace and the symbol look-up on this test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/codec/gzip.h"
#include "fq/codec/json.h"
#include "fq/platform/profiler/cpu.h"
#include "fq/platform/profiler/symbols.h"
#include "fq/platform/profiler/trace.h"
#include "profile.pb.h"

namespace fq::platform::profiler {
namespace {

using namespace std::chrono_literals;
namespace pb = perftools::profiles;

std::atomic<bool> g_spin{false};

// Not instrumented by the race detector: its checks would run in the detector's own functions,
// which keep no frame pointers, so a sample there could not be traced back to this one.
__attribute__((noinline, no_sanitize("thread"))) void SpinInTheProfilerTestFunction() {
  volatile uint64_t x = 0;
  while (g_spin.load(std::memory_order_relaxed)) x = x + 1;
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
  }
  cancel();
  first.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(CaptureCpuProfile(Background(), 1ms)) << "free again";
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
