#include "fq/metrics/rate_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "fq/base/clock.h"

namespace fq::metrics {
namespace {

using std::chrono::seconds;

TEST(RateWindow, IdleUntilFirstIncrementAndTicksOnePeriodPerBucket) {
  FakeClock clock;
  RateWindow w(seconds(60), clock);
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(w.Rate(), 0);
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(w.TickPeriod(), seconds(3));

  RateWindow hour(seconds(3600), clock);
  EXPECT_EQ(hour.TickPeriod(), seconds(180));
  RateWindow odd(seconds(10), clock);
  ASSERT_TRUE(odd.WithResolution(3));
  EXPECT_EQ(odd.TickPeriod(), Duration(3'333'333'333));
}

TEST(RateWindow, IncrementStaysBetweenNineteenAndTwentyTicks) {
  FakeClock clock;
  RateWindow w(seconds(60), clock);
  w.Incr(5);  // at the start of the first bucket: 60 seconds in the window
  EXPECT_TRUE(w.Running());
  clock.Advance(std::chrono::milliseconds(2900));
  w.Incr(1);  // at its end: 57.1 seconds
  clock.Advance(seconds(60) - std::chrono::milliseconds(2900) - Duration(1));
  EXPECT_EQ(w.Rate(), 6);
  clock.Advance(Duration(1));
  EXPECT_EQ(w.Rate(), 0);
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(RateWindow, SteadyIncrementsSettleInsideTheWindow) {
  FakeClock clock;
  RateWindow w(seconds(60), clock);
  for (int i = 0; i < 120; ++i) {
    w.Incr(1);
    clock.Advance(seconds(1));
    if (i >= 60) {
      EXPECT_GE(w.Rate(), 57) << i;
      EXPECT_LE(w.Rate(), 60) << i;
    }
  }
}

// A pair increment counts as the two increments would, from any number of threads, and
// expires with the window.
TEST(RateWindow, PairIncrementCountsBothWindowsFromManyThreads) {
  FakeClock clock;
  RateWindow items(seconds(60), clock);
  RateWindow bytes(seconds(60), clock);
  constexpr int kThreads = 12;  // more than the window has thread slots
  constexpr int kPerThread = 1000;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) RateWindow::IncrPair(items, 1, bytes, 37);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(items.Rate(), kThreads * kPerThread);
  EXPECT_EQ(bytes.Rate(), 37 * kThreads * kPerThread);
  EXPECT_TRUE(items.Running());
  EXPECT_TRUE(bytes.Running());
  clock.Advance(seconds(60));
  EXPECT_EQ(items.Rate(), 0);
  EXPECT_EQ(bytes.Rate(), 0);
  EXPECT_FALSE(items.Running());
  EXPECT_FALSE(bytes.Running());
  // only one of the two idle: the other still starts on its own
  items.Incr(1);
  RateWindow::IncrPair(items, 1, bytes, 2);
  EXPECT_EQ(items.Rate(), 2);
  EXPECT_EQ(bytes.Rate(), 2);
  EXPECT_TRUE(bytes.Running());
}

TEST(RateWindow, NegativeIncrementEmptiesTheWindowAndTheTaskEndsAtTheNextTick) {
  FakeClock clock;
  RateWindow w(seconds(60), clock);
  w.Incr(2);
  w.Incr(-2);
  EXPECT_EQ(w.Rate(), 0);
  EXPECT_TRUE(w.Running());
  clock.Advance(seconds(3));
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(RateWindow, StopEndsTheTaskClearsTheWindowAndRestartsOnTheNextIncrement) {
  FakeClock clock;
  RateWindow w(seconds(60), clock);
  w.Stop();  // idle: nothing happens
  EXPECT_FALSE(w.Running());

  w.Incr(4);
  w.Stop();
  EXPECT_EQ(w.Rate(), 0);
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(clock.Armed(), 0u);

  w.Incr(1);
  EXPECT_TRUE(w.Running());
  EXPECT_EQ(w.Rate(), 1);
  clock.Advance(seconds(60));
  EXPECT_EQ(w.Rate(), 0);  // the old count is not resurrected by the cleared buckets
}

TEST(RateWindow, RefusesAResolutionBelowOne) {
  FakeClock clock;
  RateWindow w(seconds(60), clock);
  EXPECT_FALSE(w.WithResolution(0));
  EXPECT_FALSE(w.WithResolution(-3));
  EXPECT_EQ(w.resolution(), 20);
}

// Increments race with the task ending on an empty window; whatever the interleaving, every
// count must still expire, so none stays in the window without a task.
TEST(RateWindow, IncrementRacingTheTaskEndIsNeverStuck) {
  FakeClock clock;
  RateWindow w(seconds(3), clock);
  ASSERT_TRUE(w.WithResolution(1));
  constexpr int kRounds = 2000;
  std::barrier sync(2);
  std::thread incrementer([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      w.Incr(1);
      w.Incr(-1);
      w.Incr(1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    clock.Advance(seconds(3));
  }
  incrementer.join();
  clock.Advance(seconds(3));
  clock.Advance(seconds(3));
  EXPECT_EQ(w.Rate(), 0);
  EXPECT_FALSE(w.Running());
}

// Each counting thread has a share of its own (and the threads beyond the shares one shared
// total); the window sums them all exactly, across threads that end and threads that start
// after them in the slots they gave back, and expires them together.
TEST(RateWindow, CountsOfManyThreadsSumExactlyAndExpireTogether) {
  FakeClock clock;
  RateWindow w(seconds(20), clock);
  auto count = [&](int threads, int each) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < each; ++i) w.Incr(1);
      });
    }
    for (auto& t : pool) t.join();
  };
  count(12, 1000);  // more threads than shares, at once
  EXPECT_EQ(w.Rate(), 12000);
  clock.Advance(seconds(10));
  count(3, 500);  // later threads, in the slots the first ones gave back
  w.Incr(-2);
  EXPECT_EQ(w.Rate(), 13498);
  clock.Advance(seconds(10));  // the first counts have left the window
  EXPECT_EQ(w.Rate(), 1498);
  clock.Advance(seconds(10));
  EXPECT_EQ(w.Rate(), 0);
  clock.Advance(seconds(1));
  EXPECT_FALSE(w.Running());
  w.Stop();
  count(2, 10);
  EXPECT_EQ(w.Rate(), 20);
}

}  // namespace
}  // namespace fq::metrics
