#include "fq/base/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "fq/base/clock.h"

namespace fq {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.CanBeCancelled());
  EXPECT_EQ(ctx.OnDone([] { FAIL() << "background ran a callback"; }), 0u);
}

TEST(Context, CancelReachesTheSubtreeOnlyDownwards) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  Context copy = sibling;  // copies share the state
  EXPECT_TRUE(copy.IsDone());
  cancel_sibling();  // cancelling again is harmless
  cancel_grandchild();
  EXPECT_TRUE(sibling.Err()->Is(ErrCanceled()));
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0;
  int removed_ran = 0;
  ctx.OnDone([&] { ++ran; });
  auto id = ctx.OnDone([&] { ++removed_ran; });
  EXPECT_TRUE(ctx.RemoveOnDone(id));
  EXPECT_FALSE(ctx.RemoveOnDone(id));
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed_ran, 0);

  // Registered after the end: runs at once.
  int late = 0;
  EXPECT_EQ(ctx.OnDone([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineOnTheFakeClock) {
  FakeClock clock;
  Context root = Background(clock);
  auto [ctx, cancel] = WithTimeout(root, 5s);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 5s);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // A later deadline below an earlier one keeps the earlier.
  auto [later, cancel_later] = WithTimeout(ctx, 1h);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());

  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1ms);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // Children see the parent's reason.
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(later.Err()->Is(ErrDeadlineExceeded()));
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, NonPositiveTimeoutIsAlreadyExpired) {
  FakeClock clock;
  for (Duration d : {Duration(0), Duration(-1s)}) {
    auto [ctx, cancel] = WithTimeout(Background(clock), d);
    EXPECT_TRUE(ctx.IsDone());
    EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  }
  EXPECT_EQ(clock.Armed(), 0u);
}

// A deadline set by hand ends the subtree as a passed deadline, not as a cancellation; a parent
// that ends first passes its own reason on.
TEST(Context, AnExpiryEndsTheSubtreeAsAPassedDeadline) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [ctx, expire] = WithExpiry(parent);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(ctx.CanBeCancelled());
  EXPECT_FALSE(ctx.Deadline().has_value());
  expire();
  ASSERT_TRUE(child.IsDone());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(parent.IsDone());

  auto [other, expire_other] = WithExpiry(parent);
  cancel_parent();
  EXPECT_TRUE(other.Err()->Is(ErrCanceled()));
  expire_other();  // a second end is harmless and changes nothing
  EXPECT_TRUE(other.Err()->Is(ErrCanceled()));
}

TEST(Context, CancelReleasesTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(clock), 1min);
  EXPECT_EQ(clock.Armed(), 1u);
  cancel();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled()));
}

TEST(Context, CancelWakesEveryWaiter) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    constexpr int kWaiters = 8;
    std::barrier start(kWaiters + 1);
    std::atomic<int> woke{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i, ctx = ctx] {
        start.arrive_and_wait();
        if (i % 2 == 0) {
          ctx.Done().Wait();
        } else if (ctx.Done().WaitFor(60s)) {
          // WaitFor reports the end, not the time-out.
        } else {
          return;
        }
        woke.fetch_add(1);
      });
    }
    start.arrive_and_wait();
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), kWaiters);
  }
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  for (int round = 0; round < 100; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    std::barrier start(3);
    std::vector<Context> children;
    std::thread maker([&, parent = parent] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) children.push_back(WithCancel(parent).first);
    });
    std::thread canceller([&, cancel = cancel] {
      start.arrive_and_wait();
      cancel();
    });
    start.arrive_and_wait();
    maker.join();
    canceller.join();
    for (const auto& c : children) ASSERT_TRUE(c.IsDone());
  }
}

TEST(Context, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Done().WaitFor(1ms));
}

}  // namespace
}  // namespace fq
