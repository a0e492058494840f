#include "fq/base/turn_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace fq {
namespace {

using namespace std::chrono_literals;

// Many loops on a pool of three threads: each takes its own values in order, its turns never
// overlap, and the pool never grows past its bound.
TEST(PooledLoop, ManyLoopsShareABoundedPoolInOrderWithoutOverlap) {
  constexpr int kLoops = 200;
  constexpr int kValues = 50;
  TurnPool pool("test-turns", 3);
  struct One {
    Channel<int> values{8};
    std::optional<int> value;
    Context ctx;
    CancelFunc cancel;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> got;  // only its turns touch it
    bool saw_stop = false;
    std::unique_ptr<PooledLoop> loop;
  };
  std::vector<std::unique_ptr<One>> loops;
  for (int i = 0; i < kLoops; ++i) {
    auto one = std::make_unique<One>();
    std::tie(one->ctx, one->cancel) = WithCancel(Background());
    One* o = one.get();
    o->loop = std::make_unique<PooledLoop>(
        pool, std::initializer_list<SelectCase>{RecvCase(o->values, o->value), DoneCase(o->ctx)},
        [o](int fired) {
          if (o->inside.fetch_add(1) != 0) o->overlapped = true;
          std::this_thread::yield();  // widen the window an overlap would need
          bool go_on = true;
          if (fired == 0 && o->value) {
            o->got.push_back(*o->value);
            o->value.reset();
          } else {
            o->saw_stop = fired == 1;
            go_on = false;
          }
          o->inside.fetch_sub(1);
          return go_on;
        });
    o->loop->Start();
    loops.push_back(std::move(one));
  }
  // One sender per loop's channel, from a few threads, while the pool works.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int v = 0; v < kValues; ++v) {
        for (int i = t; i < kLoops; i += 4) ASSERT_TRUE(loops[i]->values.Send(Background(), v));
      }
    });
  }
  for (auto& s : senders) s.join();
  // Every value sent was taken before the stop is seen: the loop's channel is empty at the end.
  for (auto& one : loops) {
    while (one->values.size() > 0) std::this_thread::yield();
  }
  for (auto& one : loops) one->cancel();
  for (auto& one : loops) one->loop->Join();
  EXPECT_LE(pool.Threads(), 3u);
  for (auto& one : loops) {
    EXPECT_TRUE(one->loop->ended());
    EXPECT_TRUE(one->saw_stop);
    EXPECT_FALSE(one->overlapped.load());
    ASSERT_EQ(one->got.size(), static_cast<size_t>(kValues));
    for (int v = 0; v < kValues; ++v) EXPECT_EQ(one->got[v], v);
  }
}

// A value waiting before Start is taken by the first turn; a rendezvous sender is released by
// a turn; once the loop has ended it is no receiver any more.
TEST(PooledLoop, TakesWhatWaitedReleasesRendezvousSendersAndLetsGoWhenEnded) {
  TurnPool pool("test-turns", 1);
  Channel<int> ready(1);
  Channel<int> rendezvous(0);
  ASSERT_TRUE(ready.TrySend(1));
  std::optional<int> a, b;
  std::atomic<int> sum{0};
  PooledLoop loop(pool, {RecvCase(ready, a), RecvCase(rendezvous, b)}, [&](int fired) {
    std::optional<int>& v = fired == 0 ? a : b;
    const int got = v.value_or(0);
    v.reset();
    sum += got;
    return got != 100;  // 100 ends the loop
  });
  EXPECT_FALSE(loop.ended());
  loop.Start();
  // Returns only once a turn has taken the value.
  ASSERT_TRUE(rendezvous.Send(Background(), 10));
  ASSERT_TRUE(rendezvous.Send(Background(), 100));
  loop.Join();
  EXPECT_TRUE(loop.ended());
  EXPECT_EQ(sum.load(), 111);
  // No turn waits on the channel any more: a send that needs a receiver finds none.
  EXPECT_FALSE(rendezvous.TrySend(5));
  EXPECT_FALSE(rendezvous.SendFor(20ms, 5));
  EXPECT_EQ(sum.load(), 111);
}

TEST(PooledLoop, JoinOfALoopNeverStartedReturns) {
  TurnPool pool("test-turns", 1);
  Channel<int> ch(1);
  std::optional<int> v;
  PooledLoop loop(pool, {RecvCase(ch, v)}, [](int) { return true; });
  loop.Join();
  EXPECT_FALSE(loop.ended());
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace fq
