#include "fq/base/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <deque>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "fq/base/clock.h"

namespace fq {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndBound) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.Send(Background(), 3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(*ch.Receive(Background()), 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, ReceiveManyTakesInOrderAndLetsEveryWaitingSenderIn) {
  Channel<int> ch(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.TrySend(i));
  std::vector<int> out{0};
  EXPECT_EQ(ch.TryReceiveMany(out, 2), 2u);
  EXPECT_EQ(ch.TryReceiveMany(out, 5), 1u);
  EXPECT_EQ(ch.TryReceiveMany(out, 5), 0u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3})) << "appended in order";
  EXPECT_TRUE(ch.TrySend(4)) << "the room is free again";

  // Two senders wait on a full channel; one call that takes two values must let both in (a
  // single wake-up would strand one, and the join below would never return).
  for (int round = 0; round < 20; ++round) {
    Channel<int> full(2);
    ASSERT_TRUE(full.TrySend(-1));
    ASSERT_TRUE(full.TrySend(-2));
    std::barrier start(3);
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back([&, i] {
        start.arrive_and_wait();
        EXPECT_TRUE(full.Send(Background(), i));
      });
    }
    start.arrive_and_wait();
    std::vector<int> taken;
    ASSERT_EQ(full.TryReceiveMany(taken, 2), 2u);
    EXPECT_EQ(taken, (std::vector<int>{-1, -2}));
    for (auto& t : senders) t.join();
    std::vector<int> rest;
    EXPECT_EQ(full.TryReceiveMany(rest, 8), 2u);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{0, 1}));
  }
}

// SendMany puts what fits in at once, waits for room for the rest, and on a channel that closes
// stops there, leaving the values it did not send where they were.
TEST(Channel, SendManyFillsTheRoomWaitsForMoreAndLeavesWhatItCouldNotSend) {
  {
    Channel<int> ch(8);
    std::vector<int> values{1, 2, 3};
    EXPECT_EQ(ch.SendMany(Background(), values), 3u);
    std::vector<int> out;
    EXPECT_EQ(ch.TryReceiveMany(out, 8), 3u);
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  }
  {
    // Twenty values through three places: the sender waits for the receiver between rounds.
    Channel<int> ch(3);
    std::vector<int> values(20);
    std::iota(values.begin(), values.end(), 0);
    std::thread sender([&] { EXPECT_EQ(ch.SendMany(Background(), values), 20u); });
    std::vector<int> out;
    while (out.size() < 20) {
      if (auto v = ch.ReceiveFor(60s)) out.push_back(*v);
    }
    sender.join();
    std::vector<int> want(20);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(out, want);
  }
  {
    // Two places and four values; the channel closes while the sender waits for room.
    Channel<std::unique_ptr<int>> ch(2);
    std::vector<std::unique_ptr<int>> values;
    for (int i = 0; i < 4; ++i) values.push_back(std::make_unique<int>(i));
    size_t sent = 0;
    std::thread sender([&] { sent = ch.SendMany(Background(), values); });
    while (ch.size() < 2) std::this_thread::yield();
    ch.Close();
    sender.join();
    EXPECT_EQ(sent, 2u);
    ASSERT_TRUE(values[2] && values[3]) << "the values not sent are left in place";
    EXPECT_EQ(*values[2], 2);
    EXPECT_EQ(*values[3], 3);
    EXPECT_EQ(**ch.TryReceive(), 0) << "what was sent drains after the close";
  }
  {
    Channel<int> closed(4);
    closed.Close();
    std::vector<int> values{1, 2};
    EXPECT_EQ(closed.SendMany(Background(), values), 0u);
  }
}

// Runs of sends and takes that wrap the buffer around and make it grow while wrapped: the
// values come out in the order they went in, and a value taken is released at once.
TEST(Channel, KeepsOrderAcrossWrapAndGrowth) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::pair<int, int>> steps;  // send this many, then take that many
  };
  const Case cases[] = {
      {"fill and drain", 5, {{5, 5}, {5, 5}}},
      {"wrap then grow", 16, {{3, 2}, {3, 3}, {1, 0}, {12, 4}, {3, 13}}},
      {"grow twice while wrapped", 40, {{4, 3}, {2, 0}, {30, 10}, {17, 40}}},
      {"one place", 1, {{1, 1}, {1, 0}, {0, 1}}},
      {"trickle", 3, {{1, 1}, {2, 1}, {2, 2}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<std::shared_ptr<int>> ch(c.capacity);
    std::deque<std::shared_ptr<int>> model;
    int next = 0;
    for (const auto& [sends, takes] : c.steps) {
      for (int i = 0; i < sends; ++i) {
        auto v = std::make_shared<int>(next++);
        ASSERT_TRUE(ch.TrySend(v));
        model.push_back(std::move(v));
      }
      for (int i = 0; i < takes; ++i) {
        auto got = ch.TryReceive();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(**got, *model.front());
        EXPECT_EQ(model.front().use_count(), 2) << "the channel still holds the value taken";
        model.pop_front();
      }
      ASSERT_EQ(ch.size(), model.size());
    }
    for (const auto& v : model) EXPECT_EQ(v.use_count(), 2) << "a queued value was lost";
    std::vector<std::shared_ptr<int>> rest;
    ASSERT_EQ(ch.TryReceiveMany(rest, 1000), model.size());
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(*rest[i], *model[i]);
  }
}

// Several senders against one receiver on a full channel: each sender's values arrive in its
// order, none lost or doubled, whichever way the receiver takes them.
TEST(Channel, ManySendersOneReceiverKeepEachSendersOrder) {
  struct Case {
    const char* name;
    size_t capacity;
    size_t batch;  // 0: Receive one at a time, else TryReceiveMany up to this many
  };
  const Case cases[] = {
      {"one place, one at a time", 1, 0},
      {"three places, batches of two", 3, 2},
      {"odd size, large batches", 37, 256},
      {"rendezvous", 0, 0},
  };
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(c.capacity);
    std::barrier start(kSenders + 1);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerSender; ++i) {
          ASSERT_TRUE(ch.Send(Background(), s * kPerSender + i));
        }
      });
    }
    start.arrive_and_wait();
    std::vector<int> last(kSenders, -1);
    int received = 0;
    std::vector<int> taken;
    auto check = [&](int v) {
      const int s = v / kPerSender;
      EXPECT_EQ(v % kPerSender, last[s] + 1) << "sender " << s;
      last[s] = v % kPerSender;
      ++received;
    };
    while (received < kSenders * kPerSender) {
      if (c.batch == 0) {
        auto got = ch.Receive(Background());
        ASSERT_TRUE(got.has_value());
        check(*got);
        continue;
      }
      taken.clear();
      if (ch.TryReceiveMany(taken, c.batch) == 0) {
        auto got = ch.Receive(Background());  // nothing queued: wait for the next
        ASSERT_TRUE(got.has_value());
        taken.push_back(*got);
      }
      for (int v : taken) check(v);
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(ch.size(), 0u);
    EXPECT_EQ(last, std::vector<int>(kSenders, kPerSender - 1));
  }
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  Channel<std::string> ch(2);
  ASSERT_TRUE(ch.TrySend("a"));
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.TrySend("b"));
  auto sent = ch.Send(Background(), "b");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrChannelClosed()));
  EXPECT_EQ(*ch.Receive(Background()), "a");
  auto got = ch.Receive(Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrChannelClosed()));
}

TEST(Channel, RendezvousHandsOffOnlyToAReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody is receiving
  std::atomic<bool> taken{false};
  std::thread receiver([&] {
    auto v = ch.Receive(Background());
    taken = true;
    EXPECT_EQ(v.value_or(-1), 7);
  });
  ASSERT_TRUE(ch.Send(Background(), 7));
  // Send returns only after the receiver took the value.
  receiver.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, TimedVariantsGiveUp) {
  Channel<int> ch(0);
  auto got = ch.ReceiveFor(1ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded()));
  auto sent = ch.SendFor(1ms, 5);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrDeadlineExceeded()));
  // A rendezvous send that timed out must not deliver later.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, DoneContextFailsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Channel<int> ch(0);
  auto got = ch.Receive(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
  EXPECT_TRUE(ch.Send(ctx, 1).error().Is(ErrCanceled()));
}

// Every blocked operation must wake up when the channel closes or its context ends.
struct Unblock {
  const char* name;
  size_t capacity;
  bool senders;    // block senders (full channel) instead of receivers (empty channel)
  bool by_cancel;  // end by cancelling instead of closing
};

// Without it the test's listing prints the case's bytes, padding included.
void PrintTo(const Unblock& c, std::ostream* os) { *os << c.name; }

class ChannelUnblock : public testing::TestWithParam<Unblock> {};

TEST_P(ChannelUnblock, WakesEveryBlockedCall) {
  const Unblock c = GetParam();
  for (int round = 0; round < 20; ++round) {
    Channel<int> ch(c.capacity);
    for (size_t i = 0; c.senders && i < c.capacity; ++i) ASSERT_TRUE(ch.TrySend(-1));
    auto [ctx, cancel] = WithCancel(Background());
    constexpr int kBlocked = 6;
    std::barrier start(kBlocked + 1);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kBlocked; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        bool ok = c.senders ? ch.Send(ctx, i).has_value() : ch.Receive(ctx).has_value();
        if (!ok) failed.fetch_add(1);
      });
    }
    start.arrive_and_wait();
    if (c.by_cancel) {
      cancel();
    } else {
      ch.Close();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), kBlocked);
    // Nothing a failed send offered is left behind.
    EXPECT_EQ(ch.size(), c.senders ? c.capacity : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ChannelUnblock,
                         testing::Values(Unblock{"RecvRendezvousClose", 0, false, false},
                                         Unblock{"RecvRendezvousCancel", 0, false, true},
                                         Unblock{"RecvBufferedClose", 4, false, false},
                                         Unblock{"RecvBufferedCancel", 4, false, true},
                                         Unblock{"SendRendezvousClose", 0, true, false},
                                         Unblock{"SendRendezvousCancel", 0, true, true},
                                         Unblock{"SendBufferedClose", 4, true, false},
                                         Unblock{"SendBufferedCancel", 4, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many producers and consumers: every value arrives exactly once, nobody hangs. Some
// consumers give up early through their own context, which must not strand the values or
// the wake-ups meant for the others.
struct Traffic {
  const char* name;
  size_t capacity;
  bool select;  // consumers wait through Select (channel + context)
};

void PrintTo(const Traffic& c, std::ostream* os) { *os << c.name; }

class ChannelTraffic : public testing::TestWithParam<Traffic> {};

TEST_P(ChannelTraffic, EveryValueArrivesOnce) {
  const Traffic c = GetParam();
  constexpr int kProducers = 6;
  constexpr int kConsumers = 6;
  constexpr int kPerProducer = 5000;
  Channel<int> ch(c.capacity);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<long> total{0};
  std::vector<std::thread> consumers;
  std::vector<CancelFunc> quit;
  std::barrier start(kProducers + kConsumers);
  for (int i = 0; i < kConsumers; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    quit.push_back(cancel);
    consumers.emplace_back([&, ctx = ctx] {
      start.arrive_and_wait();
      for (;;) {
        int v;
        if (c.select) {
          std::optional<int> got;
          if (Select({RecvCase(ch, got), DoneCase(ctx)}) == 1 || !got) return;
          v = *got;
        } else {
          auto got = ch.Receive(ctx);
          if (!got) return;
          v = *got;
        }
        seen[v].fetch_add(1);
        total.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(ch.Send(Background(), p * kPerProducer + i));
        if (p == 0 && i == kPerProducer / 2) quit[0]();  // one consumer leaves midway
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(total.load(), long{kProducers} * kPerProducer);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

INSTANTIATE_TEST_SUITE_P(All, ChannelTraffic,
                         testing::Values(Traffic{"Rendezvous", 0, false}, Traffic{"One", 1, false},
                                         Traffic{"Many", 64, false},
                                         Traffic{"SelectRendezvous", 0, true},
                                         Traffic{"SelectOne", 1, true},
                                         Traffic{"SelectMany", 64, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Select, ChannelContextAndTimer) {
  FakeClock clock;
  Channel<int> values(1);
  auto timer = clock.NewTimer(10s);
  ASSERT_TRUE(timer);
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<int> value;
  std::optional<WallTime> fired;
  auto wait = [&] {
    return Select({RecvCase(values, value), RecvCase((*timer)->C(), fired), DoneCase(ctx)});
  };

  ASSERT_TRUE(values.TrySend(3));
  EXPECT_EQ(wait(), 0);
  EXPECT_EQ(value, 3);

  std::thread advancer([&] { clock.Advance(10s); });
  EXPECT_EQ(wait(), 1);
  advancer.join();
  EXPECT_EQ(fired, clock.Now());

  std::thread canceller([&, cancel = cancel] { cancel(); });
  EXPECT_EQ(wait(), 2);
  canceller.join();
}

// The loop shape of long-lived components: wait for the first of a value, a tick and the stop.
TEST(Select, EventLoopOverTwoChannelsATickerAndStop) {
  FakeClock clock;
  auto ticker = clock.NewTicker(1s);
  ASSERT_TRUE(ticker);
  Channel<int> a(8);
  Channel<int> b(0);
  auto [stop, cancel] = WithCancel(Background());
  constexpr int kPerProducer = 20000;
  long sum = 0;
  int ticks = 0;
  std::thread loop([&, stop = stop] {
    std::optional<int> from_a;
    std::optional<int> from_b;
    std::optional<WallTime> tick;
    bool a_closed = false;
    bool b_closed = false;
    while (!a_closed || !b_closed) {
      switch (Select({RecvCase(a, from_a), RecvCase(b, from_b), RecvCase((*ticker)->C(), tick),
                      DoneCase(stop)})) {
        case 0:
          if (from_a) {
            sum += *from_a;
          } else {
            a_closed = true;
          }
          break;
        case 1:
          if (from_b) {
            sum += *from_b;
          } else {
            b_closed = true;
          }
          break;
        case 2:
          ++ticks;
          break;
        default:
          return;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      Channel<int>& ch = p % 2 == 0 ? a : b;
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(Background(), i));
    });
  }
  for (int i = 0; i < 5; ++i) clock.Advance(1s);
  for (auto& t : producers) t.join();
  a.Close();
  b.Close();
  loop.join();
  EXPECT_FALSE(stop.IsDone());
  EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 5);
}

TEST(Select, ClosedChannelFiresEmpty) {
  Channel<int> ch(0);
  ch.Close();
  std::optional<int> out = 5;
  EXPECT_EQ(Select({RecvCase(ch, out)}), 0);
  EXPECT_EQ(out, std::nullopt);
}

TEST(Select, TimesOut) {
  Channel<int> ch(0);
  std::optional<int> out;
  EXPECT_EQ(SelectFor(1ms, {RecvCase(ch, out), DoneCase(Background())}), -1);
}

TEST(Select, RendezvousSenderMeetsSelectingReceiver) {
  Channel<int> ch(0);
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Background(), 9)); });
  std::optional<int> out;
  EXPECT_EQ(Select({RecvCase(ch, out), DoneCase(Background())}), 0);
  EXPECT_EQ(out, 9);
  sender.join();
}

TEST(Select, NoBusySourceStarvesAnother) {
  Channel<int> a(4);
  Channel<int> b(4);
  int from_b = 0;
  for (int i = 0; i < 100; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    std::optional<int> x;
    std::optional<int> y;
    if (Select({RecvCase(a, x), RecvCase(b, y)}) == 1) ++from_b;
    while (a.TryReceive()) {
    }
    while (b.TryReceive()) {
    }
  }
  EXPECT_GT(from_b, 0);
  EXPECT_LT(from_b, 100);
}

}  // namespace
}  // namespace fq
