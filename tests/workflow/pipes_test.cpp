// Log pipes and stat pipes: limiters, processors, splits, successors, hand-overs to pipes that
// stop, the settings table, pooled records and stat processors passing results on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "fq/metrics/histogram/collectors.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/pipeline/log_pool.h"
#include "fq/workflow/pipeline/stat_pipe.h"
#include "workflow/fixture.h"
#include "support/eventually.h"
#include "workflow/pipes_fixture.h"

namespace fq::workflow::pipeline {
namespace {

using namespace std::chrono_literals;
using wftest::Stub;
using test_support::Pipes;
using test_support::VarList;

// Gives every record the same answer and counts how often it was asked, so a case can tell a
// limiter that was skipped from one that let a record through.
class FakeLimiter final : public metrics::ratelimit::RateLimiter {
 public:
  explicit FakeLimiter(bool allow) : allow_(allow) {}
  bool Allow() override {
    ++asked;
    return allow_;
  }
  std::string Name() const override { return "fake-limiter"; }
  void Start() override {}
  void Stop() override {}
  std::atomic<int> asked{0};

 private:
  bool allow_;
};

class FakeRecorder final : public metrics::ratelimit::DropRateRecorder {
 public:
  // Both branches are atomics of one type, so the conditional picks one of the two counters itself
  // and the increment lands on it atomically.
  void Add(bool passed) override { (passed ? pass : drop) += 1; }
  double GetDropCount() const override { return drop; }
  double GetPassCount() const override { return pass; }
  void Start() override {}
  void Stop() override {}
  std::atomic<int> drop{0}, pass{0};
};

std::shared_ptr<Stub> Proc(std::string name) { return std::make_shared<Stub>(std::move(name), "stub"); }

ptypes::LogPtr Line(std::string_view text) {
  auto log = ptypes::NewLog();
  log->RawData.assign(text.begin(), text.end());
  return log;
}


TEST(LogPipe, TheFirstRefusingLimiterEndsTheRecordWithOneDrop) {
  // The fixture defaults to the sync mode, so Add returns only after the record has run its course
  // and the counts below need no waiting.
  Pipes f;
  auto refuse = std::make_shared<FakeLimiter>(false);
  auto second = std::make_shared<FakeLimiter>(true);
  auto recorder = std::make_shared<FakeRecorder>();
  auto p = Proc("p");
  // The refusing limiter comes first on purpose: limiters are asked in the order given, and the
  // second would admit the record if its answer counted.
  auto pipe = f.Pipe("limited", {WithProcessors({p}), WithRateLimiters({refuse, second}),
                                 WithDropRateRecorder(recorder)});
  ASSERT_TRUE(pipe->Start(Background()));
  pipe->Add(Line("a"));
  EXPECT_EQ(refuse->asked, 1);
  EXPECT_EQ(second->asked, 0);
  // One refused record is one drop however many limiters follow, and it reaches neither the pass
  // count nor the processor.
  EXPECT_EQ(recorder->drop, 1);
  EXPECT_EQ(recorder->pass, 0);
  EXPECT_EQ(p->seen(), 0);
  ASSERT_TRUE(pipe->Stop(Background()));
}

TEST(LogPipe, ProcessorOutcomes) {
  struct Case {
    const char* name;
    std::function<ptypes::LogProcessResult(model::Log&)> second;
    int third_sees;
    int successor_sees;
  };
  // Replaces one record by two. The stop flag ends the original here, so p3 and the successor see
  // 2 records; if the original went on as well they would see 3.
  auto split = [](model::Log&) {
    ptypes::LogProcessResult r;
    r.StopProcessing = true;
    model::Log a, b;
    a.RawData = {'a'};
    b.RawData = {'b'};
    r.MultiLog.push_back(std::move(a));
    r.MultiLog.push_back(std::move(b));
    return r;
  };
  // The two numbers at the end of each row are what p3 and the successor's processor must have
  // seen after a single input line. All the cases differ only in what p2 returns.
  const Case cases[] = {
      {"two split records run the rest only, the split one goes nowhere", split, 2, 2},
      {"stop without records filters the line",
       [](model::Log&) { return ptypes::LogProcessResult{std::nullopt, true, {}}; }, 0, 0},
      {"an error alone lets the line go on",
       [](model::Log&) { return ptypes::LogProcessResult{Errorf("bad"), false, {}}; }, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds new pipes, since a pipe that has been stopped can't be started again.
    Pipes f;
    auto p1 = Proc("p1"), p2 = Proc("p2"), p3 = Proc("p3"), seen = Proc("seen");
    p2->fn = c.second;
    auto pipe = f.Pipe("main", {WithProcessors({p1, p2, p3})});
    auto successor = f.Pipe("next", {WithProcessors({seen})});
    // The successor is never started by hand: starting the main pipe starts the successors it
    // already has.
    pipe->AddSuccessor(successor);
    ASSERT_TRUE(pipe->Start(Background()));
    pipe->Add(Line("x"));
    EXPECT_EQ(p1->seen(), 1);
    EXPECT_EQ(p2->seen(), 1);
    EXPECT_EQ(p3->seen(), c.third_sees);
    EXPECT_EQ(seen->seen(), c.successor_sees);
    ASSERT_TRUE(pipe->Stop(Background()));
  }
}

// A processor may keep a record and release it later through the head it was given at its start.
// Such a record must not pass the same processor again, or it could be held forever.
TEST(LogPipe, ARecordHandedBackResumesAfterItsProcessor) {
  Pipes f;
  auto p1 = Proc("p1"), p2 = Proc("p2");
  auto pipe = f.Pipe("main", {WithProcessors({p1, p2})});
  ASSERT_TRUE(pipe->Start(Background()));
  ASSERT_NE(p1->head(), nullptr);
  // The position is the index of the processor that owns the head. A record added at head 0
  // therefore continues at index 1, which is p2, and p1 still counts nothing.
  EXPECT_EQ(p1->head()->Position(), 0);
  p1->head()->Add(Line("released"));
  EXPECT_EQ(p1->seen(), 0);
  EXPECT_EQ(p2->seen(), 1);
  ASSERT_TRUE(pipe->Stop(Background()));
}

// Keeps the run context its head hands out while it starts.
class RunContextAtStart final : public Stub {
 public:
  RunContextAtStart() : Stub("ctx", "stub") {}
  Result<void> Start(ptypes::LogPipeHead& head) override {
    // Taken before the base class starts, so the value proves the context is already set when
    // Start is entered, not just some time later.
    at_start = head.RunContext();
    return Stub::Start(head);
  }
  // Stays empty until Start is called, which lets the case tell a processor that was never started
  // from one with a wrong context.
  std::optional<Context> at_start;
};

TEST(LogPipe, ProcessorsStartWithThePipesRunContext) {
  Pipes f;
  auto p1 = std::make_shared<RunContextAtStart>();
  auto p2 = std::make_shared<RunContextAtStart>();
  auto pipe = f.Pipe("main", {WithProcessors({p1, p2})});
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_TRUE(pipe->Start(ctx));
  for (const auto* p : {p1.get(), p2.get()}) {
    ASSERT_TRUE(p->at_start.has_value());
    // Checked before the cancel as well, because a context that was done from the outset would
    // satisfy the second loop for the wrong reason.
    EXPECT_FALSE(p->at_start->IsDone());
  }
  // Cancels the context the pipe was started with. The copies the processors kept must notice it,
  // though the pipe itself has not been stopped yet.
  cancel();
  for (const auto* p : {p1.get(), p2.get()}) {
    EXPECT_TRUE(p->at_start->IsDone()) << "a processor's parts run under the run's context";
  }
  ASSERT_TRUE(pipe->Stop(Background()));
}

TEST(LogPipe, SuccessorsAreKeptOnceAndStartWithARunningPipe) {
  Pipes f;
  auto pipe = f.Pipe("main");
  // Two separate pipe objects share the name "s". Only one entry remains, so successors are
  // matched by name and not by pointer.
  pipe->AddSuccessor(f.Pipe("s"));
  pipe->AddSuccessor(f.Pipe("s"));
  EXPECT_EQ(pipe->Successors().size(), 1u);
  ASSERT_TRUE(pipe->Start(Background()));
  auto late = f.Pipe("late");
  // Adding to a pipe that already runs has to start the newcomer too, as no later Start call would
  // do it.
  pipe->AddSuccessor(late);
  EXPECT_TRUE(late->IsRunning());
  // Reads the list anew on every call, so the same helper serves before and after the stopped
  // successor is removed.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : pipe->Successors()) out.push_back(s->Name());
    return out;
  };
  EXPECT_THAT(names(), ::testing::ElementsAre("s", "late"));

  ASSERT_TRUE(late->Stop(Background()));
  // The list is checked only after another record has passed, so what this case promises is
  // removal by the next hand-over, not at the moment the successor stops.
  pipe->Add(Line("x"));
  EXPECT_THAT(names(), ::testing::ElementsAre("s"));
  // The whole text is compared, including how a successor is nested inside its parent, so any
  // change to the format has to be made here too.
  EXPECT_EQ(pipe->String(),
            "name=[main] processors=[] successors=[name=[s] processors=[] successors=[] "
            "dependents=[]] dependents=[]");
  ASSERT_TRUE(pipe->Stop(Background()));
}

// Outside the synchronous mode a pipe keeps the successor list it read last: a successor added
// between two records must get the next one, and one that stopped must not be kept.
TEST(LogPipe, SuccessorChangesBetweenRecordsReachEveryHandOver) {
  for (VarList vars : {VarList{{"FQ_LOG_PIPE_MODE", "sync"}}, VarList{},
                       VarList{{"FQ_LOGPIPE_CHAN_SIZE", "10"}}}) {
    // An empty list selects the unbuffered mode and has no first entry to name, hence the check
    // before indexing.
    SCOPED_TRACE(vars.empty() ? std::string("unbuffered") : vars[0].first);
    Pipes f(vars);
    auto pipe = f.Pipe("main");
    auto first = Proc("first"), second = Proc("second");
    auto early = f.Pipe("early", {WithProcessors({first})});
    pipe->AddSuccessor(early);
    ASSERT_TRUE(pipe->Start(Background()));
    pipe->Add(Line("a"));
    // Waiting here matters beyond the count: the pipe has then read its successor list once, so
    // the next step really tests whether a change to that list is noticed.
    ASSERT_TRUE(test::Eventually([&] { return first->seen() == 1; }));

    auto late = f.Pipe("late", {WithProcessors({second})});
    pipe->AddSuccessor(late);
    pipe->Add(Line("b"));
    ASSERT_TRUE(test::Eventually([&] { return first->seen() == 2 && second->seen() == 1; }));

    // From here the counts must part: the first processor saw "a" and "b" and stays at 2, while
    // the second saw "b" and gets "c" to reach 2 as well.
    ASSERT_TRUE(early->Stop(Background()));
    pipe->Add(Line("c"));
    ASSERT_TRUE(test::Eventually([&] { return second->seen() == 2; }));
    // Checked after the second processor has received "c", so the record has already been through
    // the hand-over that must skip the stopped pipe.
    EXPECT_EQ(first->seen(), 2);
    ASSERT_TRUE(test::Eventually([&] { return pipe->Successors().size() == 1; }))
        << "the stopped successor is let go";
    ASSERT_TRUE(pipe->Stop(Background()));
  }
}

TEST(LogPipe, EverySuccessorGetsARecordOfItsOwnThatRunsAllItsProcessors) {
  // One successor and several are tried separately, because only with several can one branch's
  // change leak into another. If the three shared a record, a later one would read "a!!" instead
  // of "a!".
  for (int successors : {1, 3}) {
    SCOPED_TRACE(successors);
    Pipes f;
    auto splitter = Proc("split");
    splitter->fn = [](model::Log&) {  // two records that resume after the splitter
      ptypes::LogProcessResult r;
      r.StopProcessing = true;
      r.MultiLog.resize(2);
      r.MultiLog[0].RawData = {'a'};
      r.MultiLog[1].RawData = {'b'};
      return r;
    };
    auto pipe = f.Pipe("main", {WithProcessors({splitter, Proc("after")})});
    std::vector<std::shared_ptr<wftest::Collect>> seen;
    for (int i = 0; i < successors; ++i) {
      auto writer = Proc("writer");
      writer->fn = [](model::Log& log) {  // a change only this successor's record sees
        log.RawData.push_back('!');
        return ptypes::LogProcessResult{};
      };
      seen.push_back(std::make_shared<wftest::Collect>("seen"));
      // The names must differ, since successors with an equal name are kept once and the loop
      // would otherwise end with a single pipe.
      pipe->AddSuccessor(f.Pipe(Sprintf("s%d", i), {WithProcessors({writer, seen.back()})}));
    }
    ASSERT_TRUE(pipe->Start(Background()));
    pipe->Add(Line("x"));
    for (const auto& c : seen) {
      auto logs = c->Logs();
      // Two records per successor, one for each half of the split. The fatal check also guards the
      // indexing below.
      ASSERT_EQ(logs.size(), 2u);
      EXPECT_EQ(std::string(logs[0].RawData.begin(), logs[0].RawData.end()), "a!");
      EXPECT_EQ(std::string(logs[1].RawData.begin(), logs[1].RawData.end()), "b!");
    }
    ASSERT_TRUE(pipe->Stop(Background()));
  }
}

// Lets every other record through.
class AlternateLimiter final : public metrics::ratelimit::RateLimiter {
 public:
  // Requests 0, 2, 4 and so on pass. The count runs on across batches, and as a batch has 10
  // records the second one starts with a pass again.
  bool Allow() override { return (asked_++ % 2) == 0; }
  std::string Name() const override { return "alternate"; }
  void Start() override {}
  void Stop() override {}

 private:
  int asked_ = 0;
};

// Records handed over many at a time (the router's and a buffered pipe's chunks) pass the
// limiters one by one and reach every successor in their order, in every mode; a stopped pipe
// drops and counts them.
TEST(LogPipe, ManyRecordsAtOnceKeepTheirOrderThroughEveryHandOver) {
  // A channel of 3 is smaller than a batch of 10, so in that mode a batch can't fit into the
  // channel as a whole.
  for (VarList vars : {VarList{{"FQ_LOG_PIPE_MODE", "sync"}}, VarList{},
                       VarList{{"FQ_LOGPIPE_CHAN_SIZE", "3"}}}) {
    SCOPED_TRACE(vars.empty() ? std::string("unbuffered") : vars[0].first);
    Pipes f(vars);
    auto recorder = std::make_shared<FakeRecorder>();
    auto pipe = f.Pipe("main", {WithRateLimiters({std::make_shared<AlternateLimiter>()}),
                                WithDropRateRecorder(recorder)});
    std::vector<std::shared_ptr<wftest::Collect>> seen;
    for (const char* name : {"a", "b"}) {
      seen.push_back(std::make_shared<wftest::Collect>("seen"));
      pipe->AddSuccessor(f.Pipe(name, {WithProcessors({seen.back()})}));
    }
    ASSERT_TRUE(pipe->Start(Background()));
    for (int round = 0; round < 2; ++round) {
      std::vector<ptypes::LogPtr> logs;
      // Round 0 carries the texts 0 to 9 and round 1 carries 10 to 19, so each text shows its
      // place in the overall order.
      for (int i = 0; i < 10; ++i) logs.push_back(Line(std::to_string(round * 10 + i)));
      pipe->AddMany(logs);
    }
    std::vector<std::string> want;
    // The limiter keeps the even places, so both successors must end with 0, 2, 4 up to 18, in
    // that order.
    for (int i = 0; i < 20; i += 2) want.push_back(std::to_string(i));
    for (const auto& c : seen) {
      ASSERT_TRUE(test::Eventually([&] { return c->Logs().size() == want.size(); }));
      std::vector<std::string> got;
      for (const auto& log : c->Logs()) got.emplace_back(log.RawData.begin(), log.RawData.end());
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(recorder->pass, 10);
    EXPECT_EQ(recorder->drop, 10);
    ASSERT_TRUE(pipe->Stop(Background()));
    std::vector<ptypes::LogPtr> late;
    late.push_back(Line("late"));
    late.push_back(Line("later"));
    pipe->AddMany(late);
    // Only the two late records count here. The 10 refused by the limiter appear in the recorder
    // but not in Dropped, so the two counts must stay apart.
    EXPECT_EQ(pipe->Dropped(), 2u);
  }
}

// A source pipe may feed a pipe that other sources use as well. Stopping the source must leave the
// workflow pipe alone but take down the one that belongs to this pair of workflow and source.
TEST(LogPipe, StoppingStopsSuccessorsOfTheSameOrALowerScopeOnly) {
  Pipes f;
  auto source = f.Pipe("source", {WithScope(model::Scope::kSourceScope)});
  auto workflow = f.Pipe("workflow", {WithScope(model::Scope::kWorkflowScope)});
  auto pair = f.Pipe("pair", {WithScope(model::Scope::kWorkflowSourceScope)});
  source->AddSuccessor(workflow);
  source->AddSuccessor(pair);
  ASSERT_TRUE(source->Start(Background()));
  ASSERT_TRUE(source->Stop(Background()));
  EXPECT_TRUE(workflow->IsRunning());
  EXPECT_FALSE(pair->IsRunning());
  // The workflow pipe outlived its feeder, so it has to be stopped on its own.
  ASSERT_TRUE(workflow->Stop(Background()));
}

TEST(LogPipe, ARecordForAPipeThatDoesNotRunIsDroppedAtOnce) {
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    Pipes f(VarList{{"FQ_LOG_PIPE_MODE", mode}});
    auto p = Proc("p");
    auto pipe = f.Pipe("main", {WithProcessors({p})});
    pipe->Add(Line("before start"));
    ASSERT_TRUE(pipe->Start(Background()));
    ASSERT_TRUE(pipe->Stop(Background()));
    pipe->Add(Line("after stop"));
    // One record came before the start and one after the stop, which makes 2. The early one is not
    // kept for later either, as the processor has seen nothing.
    EXPECT_EQ(pipe->Dropped(), 2u);
    EXPECT_EQ(p->seen(), 0);
    EXPECT_FALSE(pipe->Start(Background())) << "a pipe runs once";
  }
}

TEST(LogPipe, Settings) {
  struct Case {
    VarList vars;
    size_t chan_size;
    bool sync;
    bool warns;
  };
  // Text that is no number and a negative number both fall back to 0 with a warning. The mode is
  // matched by exact case, so "SYNC" leaves the pipe asynchronous, without the channel size
  // warning.
  const Case cases[] = {
      {{}, 0, false, false},
      {{{"FQ_LOGPIPE_CHAN_SIZE", "x"}}, 0, false, true},
      {{{"FQ_LOGPIPE_CHAN_SIZE", "-1"}}, 0, false, true},
      {{{"FQ_LOGPIPE_CHAN_SIZE", "100"}}, 100, false, false},
      {{{"FQ_LOG_PIPE_MODE", "sync"}}, 0, true, false},
      {{{"FQ_LOG_PIPE_MODE", "SYNC"}}, 0, false, false},
  };
  for (const auto& c : cases) {
    // The settings are read while the fixture is built, so the values and the log can be checked
    // without creating a pipe.
    Pipes f(c.vars);
    // Traces by value, not by variable name, because several rows set the same variable.
    SCOPED_TRACE(c.vars.empty() ? "defaults" : c.vars[0].second);
    EXPECT_EQ(f.rt.settings.chan_size, c.chan_size);
    EXPECT_EQ(f.rt.settings.sync, c.sync);
    EXPECT_EQ(f.run.log.Has("Invalid FQ_LOGPIPE_CHAN_SIZE="), c.warns);
    if (c.warns) {
      EXPECT_TRUE(f.run.log.Has(Sprintf("Invalid FQ_LOGPIPE_CHAN_SIZE=%s, will use default 0",
                                        c.vars[0].second)));
    }
  }
}

// A successor that stops while the feeder is handing it a record: the hand-over returns (the
// record is dropped and counted) instead of waiting for a pipe that is gone. Unbuffered, the
// feeder waits for the pipe's turn; with a channel, it queues behind the busy record.
TEST(LogPipe, ASuccessorStoppingMidHandOverReleasesTheFeeder) {
  for (const char* size : {"0", "1"}) {
    SCOPED_TRACE(size);
    Pipes f(VarList{{"FQ_LOGPIPE_CHAN_SIZE", size}});
    auto blocker = Proc("blocker");
    std::atomic<bool> release{false};
    // Tells the main thread that the first record is inside the processor. Without it the second
    // record or the stop could arrive before the pipe is busy.
    std::atomic<int> entered{0};
    blocker->fn = [&](model::Log&) {
      entered.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      return ptypes::LogProcessResult{};
    };
    auto successor = f.Pipe("slow", {WithProcessors({blocker})});
    ASSERT_TRUE(successor->Start(Background()));
    // The first record blocks in the processor, in its feeder's task or in the pipe's.
    std::thread busy([&] { successor->Add(Line("busy")); });
    while (entered.load() == 0) std::this_thread::yield();
    std::thread feeder([&] { successor->Add(Line("waits for the pipe")); });
    // Stop gets a thread of its own because the processor is still held at this point, and a Stop
    // that waits for it would keep the line below from releasing it.
    std::thread stopper([&] { (void)successor->Stop(Background()); });
    // Nothing waits for the feeder or the stopper to get anywhere first, so their order varies
    // from run to run. The checks below are written to hold for each order.
    release = true;
    busy.join();
    // This join is the heart of the case: a hand-over that never returned would hang here.
    feeder.join();
    stopper.join();
    EXPECT_FALSE(successor->IsRunning());
    EXPECT_LE(blocker->seen(), 2);
    // Either the second record got its turn, giving 2 + 0, or it lost against the stop, giving 1 +
    // 1. A sum below 2 would mean a record vanished uncounted.
    EXPECT_EQ(static_cast<uint64_t>(blocker->seen()) + successor->Dropped(), 2u)
        << "every record is processed or counted as dropped";
  }
}

// Unbuffered pipes run a record through the whole chain in its feeder's task, one record at a
// time per pipe: a feeder's records keep their order, and a record handed back by a processor's
// own task waits for the pipe's turn instead of running beside the feeder's.
TEST(LogPipe, UnbufferedPipesRunTheChainInTheFeedersTaskOneRecordAtATime) {
  Pipes f(VarList{});
  constexpr int kLines = 2000;
  std::atomic<int> inside{0}, most{0};
  std::atomic<int> elsewhere{0};
  std::atomic<std::thread::id> feeder_id;
  auto handback = Proc("handback");
  auto exclusive = Proc("exclusive");
  exclusive->fn = [&](model::Log& log) {
    const int now = inside.fetch_add(1) + 1;
    // Raises the maximum without a lock. With most at 1 and now at 2 the exchange stores 2; when
    // another thread gets in first, the failed exchange reloads seen, and the loop ends once the
    // stored value is at least now.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // The first letter tells the origin: "f" for the feeder's records and "h" for those handed
    // back, which may run in another thread and are not checked.
    if (std::this_thread::get_id() != feeder_id && log.RawData.front() == 'f') elsewhere++;
    std::this_thread::yield();  // widens the window in which a second task could enter
    inside.fetch_sub(1);
    return ptypes::LogProcessResult{};
  };
  auto leaf = std::make_shared<wftest::Collect>("leaf");
  auto head = f.Pipe("head", {WithScope(model::Scope::kSourceScope)});
  auto middle = f.Pipe("middle", {WithProcessors({handback, exclusive}),
                                  WithScope(model::Scope::kWorkflowSourceScope)});
  auto last = f.Pipe("last", {WithProcessors({leaf})});
  middle->AddSuccessor(last);
  head->AddSuccessor(middle);
  ASSERT_TRUE(head->Start(Background()));

  std::thread feeder([&] {
    // Stored before the first Add, so no "f" record can be compared with an unset id. It is atomic
    // because the processor may read it from the other thread meanwhile.
    feeder_id = std::this_thread::get_id();
    for (int i = 0; i < kLines; ++i) head->Add(Line(Sprintf("f%d", i)));
  });
  // Records handed back after the first processor from another task, as buffered processors
  // do: they resume at the exclusive one.
  std::thread handing([&] {
    // Enters the middle pipe right behind its first processor, so these records bypass the head
    // pipe and compete with the feeder for the exclusive one.
    for (int i = 0; i < kLines; ++i) handback->head()->Add(Line(Sprintf("h%d", i)));
  });
  feeder.join();
  handing.join();
  ASSERT_TRUE(leaf->Wait(2 * kLines));
  EXPECT_EQ(most.load(), 1) << "never two records in the pipe at once";
  EXPECT_EQ(elsewhere.load(), 0) << "the feeder's records ran in the feeder's task";
  std::vector<int> order;
  for (const auto& log : leaf->Logs()) {
    std::string text(log.RawData.begin(), log.RawData.end());
    // The "h" records may fall anywhere between the others, so only the feeder's numbers are
    // compared; "f12" becomes 12.
    if (text[0] == 'f') order.push_back(std::stoi(text.substr(1)));
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kLines));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "a feeder's records keep their order";
  ASSERT_TRUE(head->Stop(Background()));
  // Stopping the head has to travel through the middle pipe down to the last one.
  EXPECT_FALSE(last->IsRunning());
  EXPECT_EQ(head->Dropped() + middle->Dropped() + last->Dropped(), 0u);
}

TEST(LogPipe, PooledRecordsGoBackOnEveryWayOut) {
  Pipes f;
  auto pool = LogObjectPool::New("test-pool");
  ASSERT_TRUE(pool);
  auto filter = Proc("filter"), splitter = Proc("splitter");
  // Ends the records that read "f" by setting the stop flag with no records to go on; others pass
  // unchanged.
  filter->fn = [](model::Log& l) {
    return ptypes::LogProcessResult{std::nullopt, l.RawData == std::vector<uint8_t>{'f'}, {}};
  };
  splitter->fn = [](model::Log& l) {
    ptypes::LogProcessResult r;
    if (l.RawData != std::vector<uint8_t>{'s'}) return r;
    r.StopProcessing = true;
    // The two new records stay empty, since only their way back to the pool matters and not their
    // content.
    r.MultiLog.resize(2);
    return r;
  };
  // All three pipes share one pool, so a record taken in one and given back in another still
  // balances out.
  auto leaf = f.Pipe("leaf", {WithProcessors({Proc("leaf-p")}), WithLogObjectPool(*pool)});
  auto middle = f.Pipe("middle", {WithProcessors({filter, splitter}), WithLogObjectPool(*pool)});
  auto head = f.Pipe("head", {WithLogObjectPool(*pool)});
  middle->AddSuccessor(leaf);
  head->AddSuccessor(middle);
  ASSERT_TRUE(head->Start(Background()));
  // Covers the ways out in one run: two lines are filtered, two are split into two records each
  // and one passes whole, so the leaf is handed 2 + 1 + 2 = 5 records.
  for (const char* line : {"f", "s", "pass", "f", "s"}) head->Add(Line(line));
  // Stopped ahead of its feeders, so that the next line finds a successor that no longer takes
  // records. That record has to return to the pool too.
  ASSERT_TRUE(leaf->Stop(Background()));
  head->Add(Line("to a stopped successor"));
  ASSERT_TRUE(head->Stop(Background()));
  EXPECT_EQ((*pool)->Size(), 0) << "every pooled record came back";
}

TEST(StatPipe, ResultsArePassedOnWithinATickAndEnqueuedWithoutTimestamp) {
  class Recording final : public metrics::histogram::StatCollector {
   public:
    void Enqueue(const metrics::histogram::Item& item,
                 const std::vector<metrics::histogram::KeyVal>&) override {
      items.push_back(item);
    }
    // Left empty, so results handed over in bulk would not show up in items and the size check
    // below would fail.
    void EnqueueAll(const std::map<std::string, double>&,
                    const std::vector<metrics::histogram::KeyVal>&) override {}
    std::optional<ptypes::StatMap> Peek() override { return std::nullopt; }
    std::vector<metrics::histogram::Item> items;
  };
  class Doubler final : public ptypes::StatProcessor {
   public:
    explicit Doubler(std::string in, std::string out) : in_(std::move(in)), out_(std::move(out)) {}
    std::string Name() const override { return out_; }
    Result<void> Start(const Context&) override { return Ok(); }
    Result<void> Stop(const Context&) override { return Ok(); }
    fq::Health Health() override { return {}; }
    ptypes::StatMap Process(const Context&, const ptypes::StatMap& stats) override {
      auto it = stats.find(in_);
      // Without its input it yields nothing. The second processor therefore has a result only if
      // it is shown what the first one produced in the same pass.
      if (it == stats.end()) return {};
      return {{out_, std::make_shared<ptypes::Stat>(ptypes::Stat{it->second->Value * 2, {}})}};
    }

   private:
    std::string in_, out_;
  };
  Pipes f;
  auto input = std::make_shared<metrics::histogram::IntermediateCollector>();
  input->Enqueue({"a", 1, 0}, {});
  auto output = std::make_shared<Recording>();
  // The order of the two processors matters: "a" is 1, the first makes "b" 2 from it, and the
  // second makes "c" 4 from that.
  auto pipe = NewStatPipe(f.rt, "stats",
                          {std::make_shared<Doubler>("a", "b"), std::make_shared<Doubler>("b", "c")},
                          1s, input, output, true);
  // Runs a single pass in the test's own thread, without starting the pipe, which is why the
  // recording collector needs no lock.
  pipe->ProcessOnce();
  // Only the results come out, "b" and "c"; the input "a" is not passed to the output.
  ASSERT_EQ(output->items.size(), 2u);
  EXPECT_EQ(output->items[0].Name, "b");
  EXPECT_EQ(output->items[1].Name, "c");
  EXPECT_EQ(output->items[1].Value, 4);
  EXPECT_EQ(output->items[1].Timestamp, 0);
}

TEST(StatPipe, TicksOnTheClockAndStopsItsDependents) {
  Pipes f;
  class Counting final : public ptypes::StatProcessor {
   public:
    std::string Name() const override { return "counting"; }
    Result<void> Start(const Context&) override { return Ok(); }
    Result<void> Stop(const Context&) override { return Ok(); }
    fq::Health Health() override { return {}; }
    ptypes::StatMap Process(const Context&, const ptypes::StatMap&) override {
      // The pipe calls this from its own task while the test waits, so the count is guarded by the
      // mutex that the condition variable uses.
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
      return {};
    }
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
  };
  auto counting = std::make_shared<Counting>();
  // Neither collector is given: the processors must still be called on every tick, with no input
  // to read and no output to fill.
  auto pipe = NewStatPipe(f.rt, "ticking", {counting}, 5s, nullptr, nullptr, false);
  auto dependent = NewStatPipe(f.rt, "dependent", {}, 5s, nullptr, nullptr, false);
  pipe->AddDependent(dependent);
  // Taken before the start, so the wait below counts only the timers that the two pipes add.
  const size_t armed = f.run.clock.Armed();
  ASSERT_TRUE(pipe->Start(Background()));
  EXPECT_TRUE(dependent->IsRunning());
  // One timer for the pipe and one for its dependent. Moving the fake clock before they are armed
  // could lose the tick, and the processor would never be called.
  ASSERT_TRUE(f.run.clock.WaitForArmed(armed + 2));
  f.run.clock.Advance(5s);
  {
    std::unique_lock lock(counting->mu);
    // The condition is tested before sleeping, so a tick that came earlier is not missed. The 20
    // seconds are real time and only bound a failing run.
    EXPECT_TRUE(counting->cv.wait_for(lock, 20s, [&] { return counting->calls >= 1; }));
  }
  ASSERT_TRUE(pipe->Stop(Background()));
  EXPECT_FALSE(dependent->IsRunning());
}

}  // namespace
}  // namespace fq::workflow::pipeline
