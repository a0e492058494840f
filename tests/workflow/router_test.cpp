// The source router: what every pipe of a group receives, the counters, pipes joining a running
// group, the configuration-test check and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>

#include "fq/workflow/pipeline/router.h"
#include "workflow/fixture.h"

namespace fq::workflow::pipeline {
namespace {

using namespace std::chrono_literals;
using wftest::Collect;

// Sends messages on a channel into a router built over a test engine, then reads what collecting
// processors at the end of the pipes recorded. The usual order is to start the router, register
// pipes for one channel and source, send, and block on a sink's Wait before reading its logs,
// because routing runs on a task of its own. Time comes from the engine's clock, so routing
// timestamps and the configuration-test gap move only when a test says so. A message is tied to
// its pipes by its ID, which has to equal the source's group name.
struct RouterFixture {
  explicit RouterFixture(std::vector<RouterOption> options = {}) {
    // The default member initialisers run before this body, so events already exists when the
    // lambda reads it.
    engine = std::make_unique<wftest::Engine>([this](RunViewsConfig& c) { c.events = events; });
    router = std::make_unique<Router>(engine->views->Manager().router, std::move(options));
  }
  // Runs before any member is destroyed, so the router stops while the engine and channel still
  // exist. The result is dropped because some tests have already stopped the router themselves.
  ~RouterFixture() { (void)router->Stop(Background()); }

  // The sink is the pipe's only processor, so its logs show exactly what the router delivered to
  // this pipe.
  std::shared_ptr<DefaultLogPipe> SourcePipe(std::string name, std::shared_ptr<Collect> sink) {
    return NewLogPipe(std::move(name), engine->run.health, engine->Pipes(),
                      {WithProcessors({std::move(sink)}), WithScope(model::Scope::kSourceScope)});
  }
  model::Message Msg(std::string_view data, int64_t ts = 0, int64_t custom = 0) {
    model::Message m;
    // The shared-channel test overwrites this ID to make a message that belongs to no registered
    // pipe.
    m.ID = source.GroupName();
    m.Data.assign(data.begin(), data.end());
    m.Timestamp = ts;
    m.CustomSize = custom;
    m.Fields = {{"k", "v"}};
    return m;
  }

  std::shared_ptr<wftest::RecordingEvents> events = std::make_shared<wftest::RecordingEvents>();
  // Declared before router so that it is destroyed after it: the router is made from this engine's
  // manager.
  std::unique_ptr<wftest::Engine> engine;
  std::unique_ptr<Router> router;
  // Has to take nine sends while the group's task is held inside a processor. The sending thread
  // is also the one that releases the task, so a channel that blocked sooner would hang that test.
  std::shared_ptr<model::MessageChannel> channel = std::make_shared<model::MessageChannel>(10);
  model::SourceDef source = wftest::FileSource("/var/log/app.log");
};

TEST(Router, EveryPipeOfTheGroupGetsARecordOfItsOwn) {
  struct Case {
    const char* name;
    int64_t timestamp;
    int64_t custom_size;
    uint64_t want_size;
  };
  // The text sent is "hello", so the size is 5 unless a custom size replaces it: 250 gives 250,
  // not 255.
  const Case cases[] = {
      {"no timestamp takes the routing time", 0, 0, 5},
      {"a timestamp is kept", 1'700'000'000'000'000'000, 0, 5},
      {"a custom size is counted instead of the bytes", 0, 250, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterFixture f;
    ASSERT_TRUE(f.router->Start(Background()));
    auto a = std::make_shared<Collect>("a"), b = std::make_shared<Collect>("b");
    auto changer = std::make_shared<wftest::Stub>("changer", "stub");
    // Runs ahead of the sink in pipe "pa" only. If the two pipes shared one field map, the sink of
    // "pb" could see "changed" as well.
    changer->fn = [](model::Log& log) {
      (*log.Fields)["k"] = "changed";
      return ptypes::LogProcessResult{};
    };
    auto pipe_a = NewLogPipe("pa", f.engine->run.health, f.engine->Pipes(),
                             {WithProcessors({changer, a}), WithScope(model::Scope::kSourceScope)});
    ASSERT_TRUE(f.router->RegisterPipe(pipe_a, f.channel, f.source));
    ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("pb", b), f.channel, f.source));
    model::Message hello = f.Msg("hello", c.timestamp, c.custom_size);
    hello.Object = Value::Int64(42);
    hello.ObjectType = "answer";
    ASSERT_TRUE(f.channel->Send(Background(), std::move(hello)));
    // The group's task counts a message after handing it on: the second one fences the first.
    ASSERT_TRUE(f.channel->Send(Background(), f.Msg("x", 1)));
    ASSERT_TRUE(a->Wait(2));
    ASSERT_TRUE(b->Wait(2));
    // The test clock is never advanced here, so reading it after the routing still gives the time
    // the router stamped on the message.
    const int64_t want_ts =
        c.timestamp != 0 ? c.timestamp
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(
                               f.engine->run.clock.Now().time_since_epoch())
                               .count();
    for (const auto& log : {a->Logs()[0], b->Logs()[0]}) {
      EXPECT_EQ(log.Timestamp, want_ts);
      EXPECT_EQ(log.OriginalByteSize, c.want_size);
      EXPECT_EQ(std::string(log.RawData.begin(), log.RawData.end()), "hello");
      EXPECT_EQ(log.SourceID, f.source.GroupName());
      EXPECT_EQ(log.Object, Value::Int64(42));
      EXPECT_EQ(log.ObjectType, "answer");
    }
    EXPECT_EQ((*a->Logs()[0].Fields)["k"], "changed");
    EXPECT_EQ((*b->Logs()[0].Fields)["k"], "v") << "fields are each pipe's own";
    // Both sinks may have the second message before the router has counted it, so one line is the
    // least that is certain here, and two is equally right.
    EXPECT_GE(f.router->incoming_lines(), 1);
    EXPECT_GE(f.router->incoming_bytes(), static_cast<double>(c.want_size));
    // The second message adds one byte if it is already counted: 5 or 6 for the first case, 250 or
    // 251 for the custom size.
    EXPECT_LE(f.router->incoming_bytes(), static_cast<double>(c.want_size + 1));
  }
}

// Messages that queue up while the pipes are busy are routed as one chunk: every pipe gets
// all of them, in order, each its own record, and each is counted once.
TEST(Router, MessagesQueuedMeanwhileReachEveryPipeInOrder) {
  RouterFixture f;
  ASSERT_TRUE(f.router->Start(Background()));
  std::latch entered(1), release(1);
  auto gate = std::make_shared<wftest::Stub>("gate", "stub");
  // Blocks on the first message only. The flag also keeps entered from being counted down a second
  // time, which a latch of one does not allow.
  gate->fn = [&, first = true](model::Log& log) mutable {
    if (first) {
      first = false;
      entered.count_down();
      release.wait();
    }
    (*log.Fields)["k"] = "gated";
    return ptypes::LogProcessResult{};
  };
  auto a = std::make_shared<Collect>("a"), b = std::make_shared<Collect>("b");
  auto pipe_a = NewLogPipe("pa", f.engine->run.health, f.engine->Pipes(),
                           {WithProcessors({gate, a}), WithScope(model::Scope::kSourceScope)});
  ASSERT_TRUE(f.router->RegisterPipe(pipe_a, f.channel, f.source));
  ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("pb", b), f.channel, f.source));
  ASSERT_TRUE(f.channel->Send(Background(), f.Msg("m0")));
  entered.wait();  // the group's task is inside the first message
  // Sends m1 to m9 while m0 is still held, so ten records in total are due at each sink.
  for (int i = 1; i < 10; ++i) {
    ASSERT_TRUE(f.channel->Send(Background(), f.Msg("m" + std::to_string(i))));
  }
  release.count_down();
  ASSERT_TRUE(a->Wait(10));
  ASSERT_TRUE(b->Wait(10));
  for (const auto& sink : {a, b}) {
    const auto logs = sink->Logs();
    ASSERT_EQ(logs.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(std::string(logs[i].RawData.begin(), logs[i].RawData.end()),
                "m" + std::to_string(i));
      // The gate rewrites the field for every record of its own pipe, so a map shared for any one
      // of the ten would show up as "gated" in the other sink.
      EXPECT_EQ(logs[i].Fields->at("k"), sink == a ? "gated" : "v");
    }
  }
  EXPECT_EQ(f.router->incoming_lines(), 10);
}

TEST(Router, APipeJoiningARunningGroupGetsTheNextMessage) {
  RouterFixture f;
  ASSERT_TRUE(f.router->Start(Background()));
  auto first = std::make_shared<Collect>("first"), second = std::make_shared<Collect>("second");
  ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("p1", first), f.channel, f.source));
  ASSERT_TRUE(f.channel->Send(Background(), f.Msg("one")));
  // Makes sure "one" has been routed before the second pipe registers; otherwise the newcomer
  // might receive it too and the count of one below would not hold.
  ASSERT_TRUE(first->Wait(1));
  ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("p2", second), f.channel, f.source));
  ASSERT_TRUE(f.channel->Send(Background(), f.Msg("two")));
  ASSERT_TRUE(first->Wait(2));
  ASSERT_TRUE(second->Wait(1));
  EXPECT_EQ(second->Logs().size(), 1u);
  // Two pipes on the same source count as one active source.
  EXPECT_EQ(f.router->active_sources(), 1);

  f.router->RemovePipes(f.source, Background());
  EXPECT_EQ(f.router->active_sources(), 0);
  EXPECT_FALSE(first->running()) << "the group's pipes stop with its routing";
}

TEST(Router, OneSharedChannelServesEveryGroup) {
  auto shared = std::make_shared<model::MessageChannel>(10);
  RouterFixture f({WithSingleChannel(shared)});
  ASSERT_TRUE(f.router->Start(Background()));
  auto sink = std::make_shared<Collect>("sink");
  // The pipe brings no channel of its own, since the router was given a shared one to read from.
  ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("p", sink), nullptr, f.source));
  auto unknown = f.Msg("for nobody");
  unknown.ID = "another-group";
  // Sent ahead of the routable message on purpose: once "routed" has arrived, this one has already
  // been taken from the channel, so a sink with one record shows it was dropped and not merely
  // late.
  ASSERT_TRUE(shared->Send(Background(), std::move(unknown)));
  ASSERT_TRUE(shared->Send(Background(), f.Msg("routed")));
  ASSERT_TRUE(sink->Wait(1));
  EXPECT_EQ(sink->Logs().size(), 1u);
}

TEST(Router, TheConfigurationTestEndsTheRunOnceAfterTheGap) {
  // A gap that does not parse as a duration leaves the test mode off.
  RouterFixture probe({WithConfigTestEnabled(nullptr, "nonsense")});
  EXPECT_FALSE(probe.router->config_test_enabled());

  RouterFixture f({WithConfigTestEnabled(nullptr, "2s")});
  auto events = f.events;
  // The events recorder belongs to the fixture and exists only once the fixture is built, so the
  // router is replaced here by one that reports to it.
  f.router = std::make_unique<Router>(f.engine->views->Manager().router,
                                      std::vector<RouterOption>{WithConfigTestEnabled(events, "2s")});
  ASSERT_TRUE(f.router->config_test_enabled());
  // Counted before Start, so that one more armed timer proves the router is waiting on the clock.
  // Advancing earlier could pass the moment before there was a timer to fire.
  const size_t armed = f.engine->run.clock.Armed();
  ASSERT_TRUE(f.router->Start(Background()));
  ASSERT_TRUE(f.engine->run.clock.WaitForArmed(armed + 1));
  auto sink = std::make_shared<Collect>("sink");
  ASSERT_TRUE(f.router->RegisterPipe(f.SourcePipe("p", sink), f.channel, f.source));
  f.engine->run.clock.Advance(5s);  // no line yet: nothing to end
  ASSERT_TRUE(f.channel->Send(Background(), f.Msg("line")));
  ASSERT_TRUE(sink->Wait(1));
  // Twenty steps of 100ms make up the 2s gap. Steps 0 to 18 only peek, and from step 19, when 2s
  // have passed, each may wait up to 20 seconds for the event to come through from the router's
  // task.
  for (int i = 0; i < 25 && events->Count(model::kStopAgentExecutionEvent) == 0; ++i) {
    f.engine->run.clock.Advance(100ms);
    (void)events->Wait(model::kStopAgentExecutionEvent, 1, std::chrono::seconds(i < 19 ? 0 : 20));
  }
  ASSERT_TRUE(events->Wait(model::kStopAgentExecutionEvent, 1));
  // Another 5s is more than twice the gap, and stopping first means nothing can add to the count
  // while it is read, so a repeated event would be seen.
  f.engine->run.clock.Advance(5s);
  ASSERT_TRUE(f.router->Stop(Background()));
  EXPECT_EQ(events->Count(model::kStopAgentExecutionEvent), 1u);
}

// Start is never called, so Stop has to succeed with no routing to end and still write both log
// lines. The fixture's destructor then calls it a second time.
TEST(Router, StoppingARouterThatDoesNotRunOnlyLogs) {
  RouterFixture f;
  ASSERT_TRUE(f.router->Stop(Background()));
  EXPECT_TRUE(f.engine->run.log.Has("Stopping router"));
  EXPECT_TRUE(f.engine->run.log.Has("Stopped router"));
  EXPECT_FALSE(f.router->RegisterPipe(f.SourcePipe("p", std::make_shared<Collect>("c")), f.channel,
                                      f.source))
      << "a stopped router takes no pipes";
}

}  // namespace
}  // namespace fq::workflow::pipeline
