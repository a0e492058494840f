// The agent's own profiles by the backend's names: each a gzip'd pprof profile whose samples
// carry stacks, and the refusals with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "backend/support.h"
#include "fq/backend/selfprofile/profile.h"
#include "fq/base/task.h"
#include "fq/platform/profiler/profiles.h"
#include "support/capture_logger.h"
#include "support/sanitizer.h"

namespace fq::backend {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_busy{false};

// Not instrumented by the race detector, whose own functions keep no frame pointers.
__attribute__((noinline, no_sanitize("thread"))) void KeepTheSelfProfileBusy() {
  volatile uint64_t x = 0;
  while (g_busy.load(std::memory_order_relaxed)) x = x + 1;
}

TEST(SelfProfile, EachTypeIsAGzipProfileWithStacks) {
  struct Case {
    std::string_view type;
    std::vector<std::string> sample_types;
    std::string_view function;  // a frame one of its samples names
  };
  const Case cases[] = {
      {"cpu", {"samples", "cpu"}, "KeepTheSelfProfileBusy"},
      // Under the race detector a thread takes a signal only inside the detector's own
      // functions, which keep no frame pointers: the stack it gives stops there.
      {"goroutine", {"goroutine"}, fq::test::kThreadSanitizer ? "" : "KeepTheSelfProfileBusy"},
      {"threadcreate", {"threadcreate"}, "StartNamedTask"},
      // ReceiveFor is inlined where the tests are optimised; the wait it hands on is not.
      {"block", {"contentions", "delay"}, "ReceiveUntil"},
      {"mutex", {"contentions", "delay"}, ""},
      {"heap", {"alloc_objects", "alloc_space", "inuse_objects", "inuse_space"}, ""},
      {"allocs", {"alloc_objects", "alloc_space", "inuse_objects", "inuse_space"}, ""},
  };
  g_busy.store(true);
  Task busy = StartNamedTask("selfprofile-busy", [] { KeepTheSelfProfileBusy(); });
  platform::profiler::StartRecordingFor("block");
  {
    // A wait this long is always recorded, the receive's yields before it parks included (on a
    // loaded machine they can take the whole time-out).
    Channel<int> never(1);
    for (int i = 0; i < 20; ++i) (void)never.ReceiveFor(20ms);
  }
  platform::profiler::StopRecordingFor("block");
  fq::test::CaptureLogger log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto gz = selfprofile::CaptureProfile(Background(), log, c.type, 1s);
    ASSERT_TRUE(gz) << gz.error().message();
    bool ok = false;
    auto p = fq::test::DecodeProfile(*gz, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fq::test::SampleTypes(p), c.sample_types);
    if (!c.function.empty()) {
      EXPECT_GE(fq::test::SampleNaming(p, c.function), 0) << fq::test::DescribeStacks(p);
    }
  }
  g_busy.store(false);
  busy.Join();
}

TEST(SelfProfile, RefusesWhatItCannotTake) {
  fq::test::CaptureLogger log;
  struct Case {
    std::string_view type;
    std::string_view error;
  };
  const Case cases[] = {
      {"wall", "unsupported profile type: wall"},
      {"trace", "unknown profile 'trace'"},
  };
  for (const auto& c : cases) {
    auto got = selfprofile::CaptureProfile(Background(), log, c.type);
    ASSERT_FALSE(got) << c.type;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(selfprofile::KnownType("trace"));
  EXPECT_FALSE(selfprofile::AllowedInSetting("trace"));
  EXPECT_TRUE(selfprofile::AllowedInSetting("cpu"));
}

TEST(SelfProfile, ACpuProfileEndsWithItsContext) {
  fq::test::CaptureLogger log;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  auto got = selfprofile::CaptureProfile(ctx, log, "cpu", 50s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s) << "not the whole window";
}

}  // namespace
}  // namespace fq::backend
