#include "fq/metrics/rate_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fq/base/clock.h"

namespace fq::metrics {
namespace {

using std::chrono::seconds;

// Runs `step` `per_thread` times on each of `threads` threads, started together; returns when
// all have finished.
template <typename Step>
void OnThreads(int threads, int per_thread, const Step& step) {
  std::barrier start(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) step();
    });
  }
  for (auto& t : running) t.join();
}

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
  OnThreads(kThreads, kPerThread, [&] { RateWindow::IncrPair(items, 1, bytes, 37); });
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

// Windows counting side by side in a group count, tick, expire and stop exactly as windows on
// their own: the same generated increments (single, pair, and four at once through the group,
// in any four columns or in the first four), clock steps and stops go to both, and after each
// step every window reads the same total and the same task state as its twin. Windows of
// several intervals and resolutions share the group, and one more than the group holds counts
// on its own.
TEST(RateWindowGroup, WindowsCountTickAndStopAsWindowsOnTheirOwn) {
  FakeClock clock;
  constexpr int kWindows = 6;
  RateWindowGroup group(kWindows);
  std::vector<std::unique_ptr<RateWindow>> grouped, alone;
  const Duration intervals[kWindows + 1] = {seconds(60), seconds(60), seconds(10), seconds(10),
                                            seconds(3),  seconds(60), seconds(10)};
  const int resolutions[kWindows + 1] = {20, 20, 5, 1, 3, 20, 4};
  for (int i = 0; i <= kWindows; ++i) {
    grouped.push_back(std::make_unique<RateWindow>(intervals[i], clock, group));
    alone.push_back(std::make_unique<RateWindow>(intervals[i], clock));
    ASSERT_TRUE(grouped.back()->WithResolution(resolutions[i]));
    ASSERT_TRUE(alone.back()->WithResolution(resolutions[i]));
    EXPECT_EQ(grouped.back()->column(), i < kWindows ? i : -1);
    EXPECT_EQ(alone.back()->column(), -1);
  }
  std::mt19937 rng(20261220);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const int op = pick(10);
    const int a = pick(kWindows + 1);
    const int64_t n = pick(7) - 1;  // now and then a negative count
    if (op < 3) {
      grouped[a]->Incr(n);
      alone[a]->Incr(n);
    } else if (op < 5) {
      const int b = (a + 1 + pick(kWindows)) % (kWindows + 1);
      RateWindow::IncrPair(*grouped[a], n, *grouped[b], n + 3);
      RateWindow::IncrPair(*alone[a], n, *alone[b], n + 3);
    } else if (op < 8) {
      // four different columns of the group, in any order; or the first four, in order
      std::vector<int> cols{0, 1, 2, 3, 4, 5};
      const bool first_four = pick(3) == 0;
      if (!first_four) std::shuffle(cols.begin(), cols.end(), rng);
      const int c[4] = {cols[0], cols[1], cols[2], cols[3]};
      uint64_t want = 0;
      for (int k : c) want |= uint64_t{1} << k;
      if (first_four) {
        group.AddFirstFour(n, 2 * n, 1, n + 5);
      } else {
        group.Add(c, n, 2 * n, 1, n + 5, want);
      }
      alone[c[0]]->Incr(n);
      alone[c[1]]->Incr(2 * n);
      alone[c[2]]->Incr(1);
      alone[c[3]]->Incr(n + 5);
    } else if (op < 9) {
      clock.Advance(std::chrono::milliseconds(pick(5000)));
    } else if (pick(4) == 0) {
      grouped[a]->Stop();
      alone[a]->Stop();
    }
    for (int i = 0; i <= kWindows; ++i) {
      ASSERT_EQ(grouped[i]->Rate(), alone[i]->Rate()) << "window " << i;
      ASSERT_EQ(grouped[i]->Running(), alone[i]->Running()) << "window " << i;
    }
  }
  clock.Advance(seconds(61));
  for (int i = 0; i <= kWindows; ++i) {
    EXPECT_EQ(grouped[i]->Rate(), alone[i]->Rate()) << "window " << i;
    EXPECT_EQ(grouped[i]->Running(), alone[i]->Running()) << "window " << i;
  }
}

// The group's four-window add from more threads than there are thread slots (the threads
// without one take the shared row) sums exactly and expires with the windows.
TEST(RateWindowGroup, AddFromThreadsWithAndWithoutASlotSumsExactly) {
  FakeClock clock;
  RateWindowGroup group(4);
  RateWindow w0(seconds(60), clock, group), w1(seconds(60), clock, group),
      w2(seconds(60), clock, group), w3(seconds(60), clock, group);
  const int c[4] = {w0.column(), w1.column(), w2.column(), w3.column()};
  const uint64_t want = 0b1111;
  constexpr int kThreads = 12;
  constexpr int kPerThread = 1000;
  OnThreads(kThreads, kPerThread, [&] { group.Add(c, 1, 40, 1, 38, want); });
  const int64_t all = kThreads * kPerThread;
  EXPECT_EQ(w0.Rate(), all);
  EXPECT_EQ(w1.Rate(), 40 * all);
  EXPECT_EQ(w2.Rate(), all);
  EXPECT_EQ(w3.Rate(), 38 * all);
  clock.Advance(seconds(60));
  for (RateWindow* w : {&w0, &w1, &w2, &w3}) {
    EXPECT_EQ(w->Rate(), 0);
    EXPECT_FALSE(w->Running());
  }
}

}  // namespace
}  // namespace fq::metrics
