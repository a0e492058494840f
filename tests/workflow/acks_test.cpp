// Line acknowledgements through the engine: the input of a line learns that it is finished only
// once every pipe and processor that took the line has let it go (fan-out to successors and to
// the pipes of a group, splits, filters, limiters), and learns that it was given up when a stop
// leaves it undelivered (queued in a stopping pipe, left in a group's channel when its routing
// ends, or of a group nobody routes), so that the stored position never passes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fq/model/completion.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/pipeline/router.h"
#include "support/eventually.h"
#include "workflow/fixture.h"
#include "workflow/pipes_fixture.h"

namespace fq::workflow::pipeline {
namespace {

using namespace std::chrono_literals;
using test_support::Pipes;
using test_support::VarList;

constexpr auto kAckBound = 30s;

// What the inputs of a set of lines learned: each line's acknowledgement reports once, finished
// or given up.
class AckProbe {
 public:
  model::CompletionRef Make(int line) {
    return std::make_shared<model::Completion>([this, line](bool abandoned) {
      std::lock_guard lock(mu_);
      (abandoned ? abandoned_ : finished_).push_back(line);
      cv_.notify_all();
    });
  }
  std::vector<int> Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<int> Abandoned() const {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  bool WaitReported(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kAckBound, [&] { return finished_.size() + abandoned_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> finished_, abandoned_;
};

// Stands in for a destination: keeps the acknowledgement of every record it sees until Release.
class AckHolder final : public wftest::Stub {
 public:
  explicit AckHolder(std::string name) : Stub(std::move(name), "holder") {
    fn = [this](model::Log& log) {
      std::lock_guard lock(mu_);
      kept_.push_back(log.Ack);
      cv_.notify_all();
      return ptypes::LogProcessResult{};
    };
  }
  bool WaitHolding(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kAckBound, [&] { return kept_.size() >= n; });
  }
  size_t Holding() const {
    std::lock_guard lock(mu_);
    return kept_.size();
  }
  // Lets go of the oldest record kept.
  void ReleaseOne() {
    model::CompletionRef gone;
    std::lock_guard lock(mu_);
    if (kept_.empty()) return;
    gone = std::move(kept_.front());
    kept_.erase(kept_.begin());
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::CompletionRef> kept_;
};

class RefusingLimiter final : public metrics::ratelimit::RateLimiter {
 public:
  bool Allow() override { return false; }
  std::string Name() const override { return "refusing-limiter"; }
  void Start() override {}
  void Stop() override {}
};

// Lets every record through and counts them: a record it has seen is on its way into the pipe.
class CountingLimiter final : public metrics::ratelimit::RateLimiter {
 public:
  bool Allow() override {
    asked.fetch_add(1);
    return true;
  }
  std::string Name() const override { return "counting-limiter"; }
  void Start() override {}
  void Stop() override {}
  std::atomic<int> asked{0};
};

ptypes::LogPtr AckedLine(std::string_view text, model::CompletionRef ack) {
  auto log = ptypes::NewLog();
  log->RawData.assign(text.begin(), text.end());
  log->Ack = std::move(ack);
  return log;
}

ptypes::LogProcessResult FilterOut(model::Log&) { return {std::nullopt, true, {}}; }

ptypes::LogProcessResult SplitInTwo(model::Log& log) {
  ptypes::LogProcessResult r;
  r.StopProcessing = true;
  r.MultiLog.push_back(log.CopyWithRawData({'a'}));
  r.MultiLog.push_back(log.CopyWithRawData({'b'}));
  return r;
}

// A line through a head pipe and its successors, each ending in a holder: the line is finished
// exactly when the last record made of it is let go, and never given up while the pipes run.
TEST(LineAcks, APipeFinishesALineOnceEveryRecordOfItIsLetGo) {
  struct Case {
    const char* name;
    ptypes::LogProcessResult (*head)(model::Log&);  // the head pipe's processor; null passes
    bool limited;
    int successors;      // each ends in a holder
    size_t per_holder;   // the records of the line each holder then keeps
    bool stopped_first;  // the head pipe has stopped before the line comes
  };
  const Case cases[] = {
      {"one successor keeps it", nullptr, false, 1, 1, false},
      {"two successors keep a record each", nullptr, false, 2, 1, false},
      {"split in two records that a successor keeps", SplitInTwo, false, 1, 2, false},
      {"split, and both successors keep both records", SplitInTwo, false, 2, 2, false},
      {"filtered out", FilterOut, false, 2, 0, false},
      {"refused by the rate limiter", nullptr, true, 1, 0, false},
      {"handed to a pipe that has stopped", nullptr, false, 1, 0, true},
  };
  for (const char* mode : {"sync", "unbuffered", "buffered"}) {
    VarList vars;
    if (std::string_view(mode) == "sync") vars.push_back({"FQ_LOG_PIPE_MODE", "sync"});
    if (std::string_view(mode) == "buffered") vars.push_back({"FQ_LOGPIPE_CHAN_SIZE", "4"});
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%s, %s", mode, c.name));
      AckProbe probe;
      Pipes f(vars);
      auto head_p = std::make_shared<wftest::Stub>("head-p", "stub");
      if (c.head) head_p->fn = c.head;
      std::vector<LogPipeOption> options{WithProcessors({head_p})};
      if (c.limited) options.push_back(WithRateLimiters({std::make_shared<RefusingLimiter>()}));
      auto head = f.Pipe("head", options);
      std::vector<std::shared_ptr<AckHolder>> holders;
      for (int i = 0; i < c.successors; ++i) {
        holders.push_back(std::make_shared<AckHolder>(Sprintf("holder-%d", i)));
        head->AddSuccessor(f.Pipe(Sprintf("s%d", i), {WithProcessors({holders.back()})}));
      }
      ASSERT_TRUE(head->Start(Background()));
      if (c.stopped_first) {
        ASSERT_TRUE(head->Stop(Background()));
      }
      head->Add(AckedLine("line", probe.Make(1)));
      if (c.per_holder == 0) {
        ASSERT_TRUE(probe.WaitReported(1));
      } else {
        for (auto& h : holders) ASSERT_TRUE(h->WaitHolding(c.per_holder));
        EXPECT_THAT(probe.Finished(), ::testing::IsEmpty()) << "finished while still kept";
        // Every holder lets go of its records one by one; only the very last finishes the line.
        for (size_t h = 0; h < holders.size(); ++h) {
          for (size_t r = 0; r < c.per_holder; ++r) {
            const bool last = h + 1 == holders.size() && r + 1 == c.per_holder;
            holders[h]->ReleaseOne();
            // The pipe's own record may go a moment after the holder took its share.
            if (last) {
              ASSERT_TRUE(probe.WaitReported(1));
            } else {
              EXPECT_THAT(probe.Finished(), ::testing::IsEmpty()) << "holder " << h << " record " << r;
            }
          }
        }
      }
      EXPECT_EQ(probe.Finished(), std::vector<int>{1});
      EXPECT_THAT(probe.Abandoned(), ::testing::IsEmpty());
      EXPECT_EQ(head->Dropped(), c.stopped_first ? 1u : 0u);
      (void)head->Stop(Background());
    }
  }
}

// A processor that holds each line it takes until `release`, counting them in `entered`.
std::shared_ptr<wftest::Stub> Blocker(std::atomic<bool>& release, std::atomic<int>& entered) {
  auto blocker = std::make_shared<wftest::Stub>("blocker", "stub");
  blocker->fn = [&release, &entered](model::Log&) {
    entered.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
    return ptypes::LogProcessResult{};
  };
  return blocker;
}

// A buffered pipe stops while its task is busy with one line and others wait in its channel:
// the busy line is finished, the waiting ones are counted as dropped and given up, so their
// input reads them again.
TEST(LineAcks, LinesQueuedInAStoppingPipeAreGivenUp) {
  AckProbe probe;
  Pipes f(VarList{{"FQ_LOGPIPE_CHAN_SIZE", "4"}});
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  auto blocker = Blocker(release, entered);
  auto pipe = f.Pipe("queued", {WithProcessors({blocker})});
  ASSERT_TRUE(pipe->Start(Background()));
  pipe->Add(AckedLine("busy", probe.Make(0)));
  ASSERT_TRUE(test::Eventually([&] { return entered.load() == 1; }, kAckBound, 1ms));
  for (int i = 1; i <= 3; ++i) pipe->Add(AckedLine("waits", probe.Make(i)));
  std::thread stopper([&] { (void)pipe->Stop(Background()); });
  ASSERT_TRUE(test::Eventually([&] { return !pipe->IsRunning(); }, kAckBound, 1ms));
  release = true;
  stopper.join();
  ASSERT_TRUE(probe.WaitReported(4));
  EXPECT_EQ(probe.Finished(), std::vector<int>{0});
  EXPECT_THAT(probe.Abandoned(), ::testing::UnorderedElementsAre(1, 2, 3));
  EXPECT_EQ(pipe->Dropped(), 3u);
  EXPECT_EQ(blocker->seen(), 1);
}

// Unbuffered: the records that wait for the pipe's turn when it stops are dropped and their
// lines given up, and each waiter lets the next one go, so that Stop returns.
TEST(LineAcks, LinesWaitingForAnUnbufferedPipesTurnAreGivenUp) {
  constexpr int kWaiting = 3;
  AckProbe probe;
  Pipes f(VarList{});  // the default hand-over
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  auto blocker = Blocker(release, entered);
  auto counting = std::make_shared<CountingLimiter>();
  auto pipe = f.Pipe("unbuffered", {WithRateLimiters({counting}), WithProcessors({blocker})});
  ASSERT_TRUE(pipe->Start(Background()));
  std::vector<std::thread> feeders;
  feeders.emplace_back([&] { pipe->Add(AckedLine("busy", probe.Make(0))); });
  ASSERT_TRUE(test::Eventually([&] { return entered.load() == 1; }, kAckBound, 1ms));
  for (int i = 1; i <= kWaiting; ++i) {
    feeders.emplace_back([&, i] { pipe->Add(AckedLine("waits", probe.Make(i))); });
  }
  // Past the limiter, the feeders are on their way to the turn the busy record holds.
  ASSERT_TRUE(
      test::Eventually([&] { return counting->asked.load() == 1 + kWaiting; }, kAckBound, 1ms));
  std::thread stopper([&] { (void)pipe->Stop(Background()); });
  ASSERT_TRUE(test::Eventually([&] { return !pipe->IsRunning(); }, kAckBound, 1ms));
  release = true;
  stopper.join();
  for (auto& t : feeders) t.join();
  ASSERT_TRUE(probe.WaitReported(1 + kWaiting));
  EXPECT_THAT(probe.Finished(), ::testing::Contains(0));
  EXPECT_EQ(pipe->Dropped(), static_cast<uint64_t>(kWaiting));
  EXPECT_EQ(blocker->seen(), 1);
}

struct AckRouter {
  explicit AckRouter(std::vector<RouterOption> options = {}) {
    router = std::make_unique<Router>(engine.views->Manager().router, std::move(options));
  }
  ~AckRouter() { (void)router->Stop(Background()); }

  std::shared_ptr<DefaultLogPipe> SourcePipe(std::string name,
                                             std::shared_ptr<ptypes::LogProcessor> p) {
    return NewLogPipe(std::move(name), engine.run.health, engine.Pipes(),
                      {WithProcessors({std::move(p)}), WithScope(model::Scope::kSourceScope)});
  }
  model::Message Msg(const model::SourceDef& of, model::CompletionRef ack) {
    model::Message m;
    m.ID = of.GroupName();
    m.Data = {'l', 'i', 'n', 'e'};
    m.Ack = std::move(ack);
    return m;
  }

  wftest::Engine engine;
  std::unique_ptr<Router> router;
  std::shared_ptr<model::MessageChannel> channel = std::make_shared<model::MessageChannel>(10);
  model::SourceDef source = wftest::FileSource("/var/log/app.log");
};

// Every pipe of the group gets a record of the line; the line is finished once both let go.
TEST(LineAcks, ARoutedLineIsFinishedOnceEveryPipeOfItsGroupLetsGo) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one shared channel" : "a channel per group");
    AckProbe probe;
    auto channel = std::make_shared<model::MessageChannel>(10);
    std::vector<RouterOption> options;
    if (shared) options.push_back(WithSingleChannel(channel));
    AckRouter f(options);
    ASSERT_TRUE(f.router->Start(Background()));
    auto a = std::make_shared<AckHolder>("a"), b = std::make_shared<AckHolder>("b");
    ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("pa", a), channel, f.source));
    ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("pb", b), channel, f.source));
    ASSERT_TRUE(channel->Send(Background(), f.Msg(f.source, probe.Make(1))));
    ASSERT_TRUE(a->WaitHolding(1));
    ASSERT_TRUE(b->WaitHolding(1));
    EXPECT_THAT(probe.Finished(), ::testing::IsEmpty());
    a->ReleaseOne();
    EXPECT_THAT(probe.Finished(), ::testing::IsEmpty()) << "the other pipe still keeps it";
    b->ReleaseOne();
    ASSERT_TRUE(probe.WaitReported(1));  // the routing task may still hold its record a moment
    EXPECT_EQ(probe.Finished(), std::vector<int>{1});
    EXPECT_THAT(probe.Abandoned(), ::testing::IsEmpty());
  }
}

// The group's routing ends while its pipe is busy with one line and more wait in the channel:
// routing stops after the busy line, and what is left is given up rather than destroyed as if
// finished.
TEST(LineAcks, LinesLeftInAGroupsChannelWhenItsRoutingEndsAreGivenUp) {
  AckProbe probe;
  AckRouter f;
  ASSERT_TRUE(f.router->Start(Background()));
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  auto blocker = Blocker(release, entered);
  ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("p", blocker), f.channel, f.source));
  ASSERT_TRUE(f.channel->Send(Background(), f.Msg(f.source, probe.Make(0))));
  ASSERT_TRUE(test::Eventually([&] { return entered.load() == 1; }, kAckBound, 1ms));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.channel->Send(Background(), f.Msg(f.source, probe.Make(i))));
  std::thread remover([&] { f.router->RemovePipes(f.source, Background()); });
  ASSERT_TRUE(test::Eventually([&] { return !f.router->HasGroup(f.source.GroupName()); }, kAckBound,
                               1ms));
  release = true;
  remover.join();
  ASSERT_TRUE(probe.WaitReported(4));
  EXPECT_EQ(probe.Finished(), std::vector<int>{0});
  EXPECT_THAT(probe.Abandoned(), ::testing::UnorderedElementsAre(1, 2, 3));
  EXPECT_EQ(f.channel->size(), 0u);
  EXPECT_EQ(blocker->seen(), 1);
}

// On one shared channel a line of a group nobody routes is given up; the next line of a routed
// group, queued behind it, fences it.
TEST(LineAcks, ALineOfAGroupNobodyRoutesIsGivenUp) {
  AckProbe probe;
  auto channel = std::make_shared<model::MessageChannel>(10);
  AckRouter f({WithSingleChannel(channel)});
  ASSERT_TRUE(f.router->Start(Background()));
  auto sink = std::make_shared<wftest::Collect>("sink");
  ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("p", sink), channel, f.source));
  const model::SourceDef other = wftest::FileSource("/var/log/other.log", "other");
  ASSERT_NE(other.GroupName(), f.source.GroupName());
  ASSERT_TRUE(channel->Send(Background(), f.Msg(other, probe.Make(1))));
  ASSERT_TRUE(channel->Send(Background(), f.Msg(f.source, probe.Make(2))));
  ASSERT_TRUE(sink->Wait(1));
  ASSERT_TRUE(probe.WaitReported(2));
  EXPECT_EQ(probe.Abandoned(), std::vector<int>{1});
  EXPECT_EQ(probe.Finished(), std::vector<int>{2});
}

TEST(LineAcks, AbandonQueuedTakesEveryMessageAndGivesItUp) {
  AckProbe probe;
  model::MessageChannel ch(4);
  for (int i = 0; i < 3; ++i) {
    model::Message m;
    m.Ack = probe.Make(i);
    ASSERT_TRUE(ch.Send(Background(), std::move(m)));
  }
  ASSERT_TRUE(ch.Send(Background(), model::Message{}));  // a message without acknowledgement
  EXPECT_EQ(AbandonQueued(ch), 4u);
  EXPECT_EQ(ch.size(), 0u);
  EXPECT_THAT(probe.Abandoned(), ::testing::UnorderedElementsAre(0, 1, 2));
  EXPECT_THAT(probe.Finished(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace fq::workflow::pipeline
