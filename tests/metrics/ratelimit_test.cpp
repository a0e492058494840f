/*
 * Exercises the limiters that New builds and the recorders from NewRecorder against a fake
 * runtime. FakeRuntime supplies clock, CPU figure, onboarding flag and registry, and a test
 * changes its public fields between calls to steer a limiter already built. Unless a test needs
 * period resets, booking or the CPU subscription, it leaves out Start, so a static limiter's count
 * simply adds up. Limiter time moves only through Advance on the fake clock.
 */
#include "fq/metrics/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fq/metrics/registry.h"
#include "fq/model/contracts.h"
#include "support/capture_logger.h"

namespace fq::metrics::ratelimit {
namespace {

using namespace std::chrono_literals;

// A name without an entry yields nullopt, which is different from a stored limit of 0.
class Provider final : public model::RateLimitProvider {
 public:
  std::optional<int32_t> GetStaticRateLimit(std::string_view key) override {
    auto it = limits.find(std::string(key));
    if (it == limits.end()) return std::nullopt;
    return it->second;
  }
  void SetStaticRateLimit(std::string_view key, int64_t limit) override {
    limits[std::string(key)] = static_cast<int32_t>(limit);
  }
  std::map<std::string, int32_t> limits;
};

class FakeRuntime final : public LimiterView {
 public:
  // Needs logger and clock to be declared before registry, so that they exist when NewRegistry
  // takes them.
  FakeRuntime() : registry(NewRegistry("test", logger, clock)) {}
  std::string GetTag() const override { return "tag"; }
  runtime::Logger& Logger() const override { return logger; }
  Clock& GetClock() const override { return clock; }
  std::shared_ptr<R> Registry() const override { return registry; }
  bool IsOnboarding() const override { return onboarding; }
  model::RateLimitProvider* GetRateLimitProvider() const override { return &provider; }
  double SoftCPULimit() const override { return soft_cpu; }
  int32_t CPUUsage() const override { return cpu; }
  void SubscribeCPU(const std::string& c) const override { subscribed.insert(c); }
  void UnsubscribeCPU(const std::string& c) const override { subscribed.erase(c); }

  // Mutable because the const accessors of LimiterView hand out non-const references and the const
  // subscription calls change the set.
  mutable std::set<std::string> subscribed;
  mutable test::CaptureLogger logger;
  mutable FakeClock clock;
  mutable Provider provider;
  std::shared_ptr<R> registry;
  bool onboarding = false;
  double soft_cpu = 0.5;
  int32_t cpu = 0;
};

TEST(RateLimit, FactoryNamesAndNoOp) {
  FakeRuntime rt;
  EXPECT_EQ(New(rt, "p", 1, 0, 1s)->Name(), "p-cpu-RateLimiter");
  EXPECT_EQ(New(rt, "p", 3, 5, 1s)->Name(), "p-static-rate-limiter");
  // Strategies 1 and 3 pick the CPU and static limiters above; these numbers pick neither and get
  // a limiter that passes everything.
  for (int strategy : {0, 2, 7}) {
    auto l = New(rt, "p", strategy, 0, 1s);
    EXPECT_EQ(l->Name(), "p-noOp-RateLimiter");
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(l->Allow());
  }
}

TEST(RateLimit, StaticLimitLetsLimitMinusOneThroughPerPeriod) {
  FakeRuntime rt;
  struct Case {
    int32_t limit;
    int passes;
  };
  // The call that reaches the limit is itself dropped: with limit 3, calls 1 and 2 pass and the
  // other eight fail. Limits 0 and 1 both pass nothing.
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{3, 2}}) {
    auto l = New(rt, "s", kStrategyStatic, c.limit, 1s);
    int passed = 0;
    for (int i = 0; i < 10; ++i) passed += l->Allow();
    EXPECT_EQ(passed, c.passes) << c.limit;
  }
}

// Runs of calls answered at once pass what the same calls one by one pass: of a static
// limiter, the first of them, whatever the period's count already is; a no-op limiter passes
// every one; a limiter whose drops fall anywhere answers line by line.
TEST(RateLimit, AllowFirstAnswersAsTheCallsOneByOne) {
  FakeRuntime rt;
  // Without Start the count carries over from run to run, 19 calls in all. With limit 9 eight may
  // pass: the runs of 1, 3 and 2 pass whole, the run of 7 gets 2, the later ones 0. Limit 40 is
  // not reached.
  const std::vector<size_t> runs = {0, 1, 3, 2, 7, 1, 0, 5};
  for (int32_t limit : {0, 1, 2, 5, 9, 40}) {
    SCOPED_TRACE(limit);
    auto by_call = New(rt, "a", kStrategyStatic, limit, 1s);
    auto at_once = New(rt, "b", kStrategyStatic, limit, 1s);
    for (size_t n : runs) {
      size_t want = 0;
      for (size_t i = 0; i < n; ++i) {
        const bool passed = by_call->Allow();
        if (passed) {
          // A bare number of passes describes a run only if no pass follows a drop; i equals want
          // just as long as that holds.
          EXPECT_EQ(i, want) << "the passing calls come first";
        }
        want += passed;
      }
      EXPECT_EQ(at_once->AllowFirst(n), std::optional<size_t>(want)) << n;
    }
    // One more single call shows that AllowFirst left the same count behind as the separate calls.
    EXPECT_EQ(at_once->Allow(), by_call->Allow());
  }
  EXPECT_EQ(New(rt, "n", 0, 0, 1s)->AllowFirst(6), std::optional<size_t>(6));
  EXPECT_EQ(New(rt, "c", 1, 0, 1s)->AllowFirst(6), std::nullopt);
}

TEST(RateLimit, StaticPeriodResetsAndBooksWhatPassed) {
  FakeRuntime rt;
  auto l = New(rt, "s", kStrategyStatic, 3, 1s);
  l->Start();
  l->Start();
  for (int i = 0; i < 5; ++i) l->Allow();
  // The period task must have armed its timer before time moves; a timer armed after the Advance
  // would not be due.
  ASSERT_TRUE(rt.clock.WaitForArmed(1));
  rt.clock.Advance(1s);
  // The period task takes the tick on its own thread; wait for its booking.
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::map<std::string, double> values;
  while (std::chrono::steady_clock::now() < until) {
    values = rt.registry->Values();
    // Indexing a counter that is not listed yet gives 0, so the loop goes on. Both totals are
    // checked from this one result, so passes have to be visible as soon as drops are.
    if (values["s-static-rate-limiter.total_drop_count"] > 0) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(values["s-static-rate-limiter.total_pass_count"], 2);
  EXPECT_EQ(values["s-static-rate-limiter.total_drop_count"], 3);
  // Five calls had used up the first period, so this one passes only because the tick set the
  // count back.
  EXPECT_TRUE(l->Allow());
  l->Stop();
  l->Stop();
  EXPECT_FALSE(rt.registry->Values().contains("s-static-rate-limiter.total_pass_count"));
}

TEST(RateLimit, OnboardingUsesTheProvidersLimit) {
  FakeRuntime rt;
  // The provider is asked under the limiter's full name, not under the prefix "o".
  rt.provider.limits["o-static-rate-limiter"] = 100;
  auto l = New(rt, "o", kStrategyStatic, 1, 1s);
  EXPECT_FALSE(l->Allow());
  rt.onboarding = true;
  // The flag counts at the time of the call: the limiter's own limit of 1 passes nothing, the
  // provider's 100 lets the second call through, and the third is held to 1 again.
  EXPECT_TRUE(l->Allow());
  rt.onboarding = false;
  EXPECT_FALSE(l->Allow());
}

TEST(RateLimit, CpuLimiterStepsEveryThreeSeconds) {
  FakeRuntime rt;
  rt.soft_cpu = 0.5;
  auto l = New(rt, "c", kStrategyCPU, 0, 1s);
  auto count_passes = [&] {
    int n = 0;
    for (int i = 0; i < 1000; ++i) n += l->Allow();
    return n;
  };
  EXPECT_EQ(count_passes(), 1000);  // at or below the threshold: rate stays 0
  rt.cpu = 80;
  // The limiter is not started yet, so a step takes three seconds on the fake clock and then a
  // call to Allow. The clock stands still during one count, so its 1000 calls share one rate.
  rt.clock.Advance(3s);
  int at5 = count_passes();  // raised to 5 on the first refresh
  // Drops have no fixed places, hence bounds: a rate of 5 percent leaves about 950 passes, one of
  // 95 percent about 50.
  EXPECT_LT(at5, 1000);
  EXPECT_GT(at5, 900);
  for (int i = 0; i < 40; ++i) {
    rt.cpu += 1;  // rising: one step every 3 s, up to 95
    rt.clock.Advance(3s);
    l->Allow();
  }
  int at95 = count_passes();
  EXPECT_LT(at95, 120);
  rt.cpu = 10;
  for (int i = 0; i < 30; ++i) {
    rt.clock.Advance(3s);
    l->Allow();
  }
  EXPECT_EQ(count_passes(), 1000);  // back down to 0, never below

  // Running, the limiter is subscribed to the measurements; a limiter without a threshold never.
  EXPECT_TRUE(rt.subscribed.empty());
  l->Start();
  EXPECT_EQ(rt.subscribed, std::set<std::string>{"c-cpu-RateLimiter"});
  l->Stop();
  EXPECT_TRUE(rt.subscribed.empty());

  FakeRuntime off;
  // A threshold of 0 turns the limiter off, so even 100 percent CPU drops nothing.
  off.soft_cpu = 0;
  off.cpu = 100;
  auto never = New(off, "n", kStrategyCPU, 0, 1s);
  off.clock.Advance(3s);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(never->Allow());
  never->Start();
  EXPECT_TRUE(off.subscribed.empty());
  never->Stop();
}

TEST(RateLimit, RecorderCountsAndNoOpCountsNothing) {
  FakeRuntime rt;
  auto r = NewRecorder(rt, "g");
  r->Start();
  for (bool b : {true, true, false}) r->Add(b);
  EXPECT_EQ(r->GetPassCount(), 2);
  EXPECT_EQ(r->GetDropCount(), 1);
  EXPECT_EQ(rt.registry->Values()["g-drop-rate-recorder.clustering_passed_lines_total"], 2);
  r->AddMany(3, 0);
  r->AddMany(0, 2);
  r->AddMany(1, 4);
  // Passes are 2 + 3 + 0 + 1 = 6, drops 1 + 0 + 2 + 4 = 7.
  EXPECT_EQ(r->GetPassCount(), 6);
  EXPECT_EQ(r->GetDropCount(), 7);
  r->Stop();
  r->Stop();
  NoOpRecorder().Add(true);
  NoOpRecorder().AddMany(2, 1);
  EXPECT_EQ(NoOpRecorder().GetPassCount(), 0);
}

}  // namespace
}  // namespace fq::metrics::ratelimit
