#include "fq/base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "fq/base/channel.h"
#include "fq/base/periodic.h"

namespace fq {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(Clock, RefusesNonPositivePeriods) {
  FakeClock clock;
  for (Duration d : {Duration(0), Duration(-1s)}) {
    SCOPED_TRACE(FormatDuration(d));
    auto timer = clock.NewTimer(d);
    ASSERT_FALSE(timer);
    EXPECT_THAT(timer.error().message(), HasSubstr("non-positive interval for NewTimer"));
    auto ticker = clock.NewTicker(d);
    ASSERT_FALSE(ticker);
    EXPECT_THAT(ticker.error().message(), HasSubstr("non-positive interval for NewTicker"));
    EXPECT_FALSE(clock.AfterFunc(d, [] {}));
    EXPECT_FALSE(SystemClock().NewTicker(d));
  }
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(FakeClock, RunsCallsInDeadlineOrderAtTheirTime) {
  FakeClock clock;
  const WallTime start = clock.Now();
  std::vector<std::pair<int, Duration>> ran;
  auto record = [&](int id) { return [&, id] { ran.emplace_back(id, clock.Now() - start); }; };
  ASSERT_TRUE(clock.AfterFunc(3s, record(3)));
  ASSERT_TRUE(clock.AfterFunc(1s, record(1)));
  auto stopped = clock.AfterFunc(2s, record(2));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(clock.Armed(), 3u);
  EXPECT_TRUE((*stopped)->Stop());
  EXPECT_FALSE((*stopped)->Stop());

  clock.Advance(2500ms);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(clock.Now() - start, 2500ms);
  clock.Advance(1s);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock.MonotonicNow() - (clock.MonotonicNow() - 3500ms), 3500ms);
  EXPECT_FALSE(clock.AdvanceToNext());
}

TEST(Timer, FiresOnceAndStopsAndResets) {
  FakeClock clock;
  auto timer = clock.NewTimer(1min);
  ASSERT_TRUE(timer);
  clock.Advance(59s);
  EXPECT_EQ((*timer)->C().TryReceive(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ((*timer)->C().TryReceive(), clock.Now());
  clock.Advance(10min);
  EXPECT_EQ((*timer)->C().TryReceive(), std::nullopt);

  ASSERT_TRUE((*timer)->Reset(5s));
  EXPECT_TRUE((*timer)->Stop());
  clock.Advance(10s);
  EXPECT_EQ((*timer)->C().TryReceive(), std::nullopt);
  EXPECT_FALSE((*timer)->Reset(0s));
}

TEST(Ticker, TicksEveryPeriodAndDropsWhatNobodyReads) {
  FakeClock clock;
  const WallTime start = clock.Now();
  auto ticker = clock.NewTicker(3s);
  ASSERT_TRUE(ticker);
  auto& ticks = (*ticker)->C();
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(3s);
    EXPECT_EQ(ticks.TryReceive(), start + i * 3s);
  }
  // Nobody reads for five periods: one tick waits, the rest are dropped, the phase is kept.
  clock.Advance(15s);
  EXPECT_EQ(ticks.TryReceive(), start + 12s);
  EXPECT_EQ(ticks.TryReceive(), std::nullopt);
  clock.Advance(3s);
  EXPECT_EQ(ticks.TryReceive(), start + 27s);

  ASSERT_TRUE((*ticker)->Reset(1min));
  clock.Advance(59s);
  EXPECT_EQ(ticks.TryReceive(), std::nullopt);
  clock.Advance(1s);
  EXPECT_TRUE(ticks.TryReceive().has_value());

  (*ticker)->Stop();
  clock.Advance(1h);
  EXPECT_EQ(ticks.TryReceive(), std::nullopt);
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(Sleep, EndsWithTheTimeOrTheContext) {
  FakeClock clock;
  Result<void> slept;
  std::thread sleeper([&] { slept = clock.Sleep(Background(), 1h); });
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(1h);
  sleeper.join();
  EXPECT_TRUE(slept);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread cancelled([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForArmed(1));
  cancel();
  cancelled.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(ErrCanceled()));
  EXPECT_EQ(clock.Armed(), 0u);  // the sleep's timer is released

  EXPECT_TRUE(clock.Sleep(Background(), 0s));
  EXPECT_TRUE(clock.Sleep(ctx, 1s).error().Is(ErrCanceled()));
}

TEST(RunEvery, CallsOnEachTickUntilTheContextEndsThenStopsTheTicker) {
  FakeClock clock;
  auto ticker = clock.NewTicker(1s);
  ASSERT_TRUE(ticker);
  Channel<int> calls(10);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] {
    RunEvery(ctx, **ticker, [&] { (void)calls.Send(Background(), 1); });
  });
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(calls.ReceiveFor(60s));
  }
  cancel();
  loop.join();
  EXPECT_EQ(clock.Armed(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(calls.TryReceive(), std::nullopt);
}

TEST(RunEvery, RunsEachJobOnItsOwnTickerThenStopsThemAll) {
  FakeClock clock;
  auto fast = clock.NewTicker(1s);
  auto slow = clock.NewTicker(3s);
  ASSERT_TRUE(fast && slow);
  Channel<char> calls(20);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] {
    RunEvery(ctx, {{**fast, [&] { (void)calls.Send(Background(), 'f'); }},
                   {**slow, [&] { (void)calls.Send(Background(), 's'); }}});
  });
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    // At the third second both tickers fire: take both before moving on.
    for (int want = i == 2 ? 2 : 1; want > 0; --want) {
      auto got = calls.ReceiveFor(60s);
      ASSERT_TRUE(got);
      seen += *got;
    }
  }
  std::sort(seen.begin() + 2, seen.end());
  EXPECT_EQ(seen, "fffs");
  cancel();
  loop.join();
  EXPECT_EQ(clock.Armed(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(calls.TryReceive(), std::nullopt);
}

// A stop that comes with a tick wins: a task whose context has ended never runs its job once
// more. Run many times, since a select between two ready cases could take either.
TEST(RunEvery, ATickWaitingWhenTheContextEndsIsNotRun) {
  for (bool two_jobs : {false, true}) {
    for (int round = 0; round < 50; ++round) {
      FakeClock clock;
      auto ticker = clock.NewTicker(1s);
      auto other = clock.NewTicker(1s);
      ASSERT_TRUE(ticker && other);
      clock.Advance(1s);  // a tick waits on each ticker
      auto [ctx, cancel] = WithCancel(Background());
      cancel();
      int calls = 0;
      if (two_jobs) {
        RunEvery(ctx, {{**ticker, [&] { ++calls; }}, {**other, [&] { ++calls; }}});
      } else {
        RunEvery(ctx, **ticker, [&] { ++calls; });
      }
      ASSERT_EQ(calls, 0) << (two_jobs ? "two jobs" : "one job") << ", round " << round;
    }
  }
}

TEST(SystemClock, TimerFires) {
  auto timer = SystemClock().NewTimer(1ms);
  ASSERT_TRUE(timer);
  auto got = (*timer)->C().ReceiveFor(60s);
  ASSERT_TRUE(got);
  EXPECT_LE(*got, SystemClock().Now());
}

// The clock's thread is woken only for a call due before it would look by itself; every call
// still fires, whether it came before or after the one the thread waits for, and whether that
// one was stopped first.
TEST(SystemClock, CallsFireWhateverTheyCameAfter) {
  struct Case {
    const char* name;
    Duration waited_for;  // armed first: what the clock's thread then waits for
    bool stop_it;
    Duration later;  // armed next
  };
  const Case cases[] = {
      {"sooner than a far call", 1h, false, 1ms},
      {"sooner than a stopped far call", 1h, true, 1ms},
      {"after a near call that fires", 5ms, false, 20ms},
      {"after a near call that was stopped", 5ms, true, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> fired(2);
    auto first = SystemClock().AfterFunc(c.waited_for, [&] { fired.TrySend(1); });
    ASSERT_TRUE(first);
    // On a loaded machine the near call may have fired already.
    const bool stopped = c.stop_it && (*first)->Stop();
    auto second = SystemClock().AfterFunc(c.later, [&] { fired.TrySend(2); });
    ASSERT_TRUE(second);
    const bool first_fires = !stopped && c.waited_for < c.later;
    if (first_fires) {
      auto got = fired.ReceiveFor(60s);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 1);
    }
    auto got = fired.ReceiveFor(60s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2);
    (*first)->Stop();
  }
}

TEST(SystemClock, DeadlineEndsContext) {
  auto [ctx, cancel] = WithTimeout(Background(), 1ms);
  ASSERT_TRUE(ctx.Done().WaitFor(60s));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace fq
