/*
 * Checks how the buffered pusher collects log lines and when it hands them to the destination: on
 * reaching a size, on a clock tick, or at a stop. Lines go in through Process, and a recording
 * destination keeps each batch with its attributes, push options and acknowledgements for the
 * tests to inspect. Time comes from a fake clock, so a test first waits until the pusher's timer
 * is armed and then advances it. Size flushes run inside Process and can be checked right after
 * the call, while tick flushes need a wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/workflow/forwarders/forwarders.h"
#include "workflow/forwarders/fixture.h"

namespace fq::workflow::forwarders::test {
namespace {

// A new object is made on each call, so no two tests share attributes.
std::shared_ptr<const model::ObservationAttributes> Attrs() {
  auto a = std::make_shared<model::ObservationAttributes>();
  a->Name = "wf.forward";
  a->Source = "group";
  a->LogType = "log";
  return a;
}

// Starts a pusher over its own Env and stops it on destruction. The members are destroyed in
// reverse order, so p goes before the destination and the clock it works with.
struct Pusher {
  Env env;
  std::shared_ptr<RecordingPusher> out = std::make_shared<RecordingPusher>();
  std::shared_ptr<ptypes::LogProcessor> p;
  frame::NoOpHead head;

  explicit Pusher(model::LogBufferedPusherDef def = {.MaxSize = 16384, .Attributes = Attrs()},
                  LogBufferedPusherOptions options = {},
                  std::function<void(Env&)> tweak = nullptr) {
    // The tweak has to run before ForwarderView(), so that the settings it makes are in place when
    // the pusher is built.
    if (tweak) tweak(env);
    auto made = NewLogBufferedPusher(env.ForwarderView(), "log-forwarder-pipe-wf-group", std::move(def),
                                     out, std::move(options));
    EXPECT_TRUE(made) << made.error().message();
    p = *made;
    EXPECT_TRUE(p->Start(head));
  }
  // A test may have stopped the pusher already; this further stop covers the others, and its
  // result does not matter.
  ~Pusher() { (void)p->Stop(Background()); }
  LogProcessResult Send(std::string_view raw) {
    auto l = Line(raw);
    return p->Process(l);
  }
};

TEST(LogBufferedPusher, SizeFlushHandsOverBeforeProcessReturns) {
  Pusher t;
  EXPECT_EQ(t.p->Name(), "log-forwarder-pipe-wf-group-buffered-pusher");
  const std::string line(1000, 'x');
  // Sixteen lines make 16000 bytes, which is below the limit of 16384, so nothing may be pushed
  // yet. The next one brings the total to 17000.
  for (int i = 0; i < 16; ++i) t.Send(line);
  EXPECT_TRUE(t.out->Attempted().empty());
  t.Send(line);  // the 17th reaches 16384 bytes
  // No wait is needed here: the size flush runs within Process, on the calling thread, and is an
  // ordinary push rather than a synchronous one.
  auto batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].Groups.size(), 1u);
  EXPECT_EQ(batches[0].Groups[0]->Observations.size(), 17u);
  EXPECT_FALSE(batches[0].PushOptions.SyncMode);
  EXPECT_EQ(batches[0].Groups[0]->Attributes->Name, "wf.forward");
  t.Send(line);
  ASSERT_TRUE(t.p->Stop(Background()));
  batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].Groups[0]->Observations.size(), 1u);  // the next batch started empty
}

// A zero interval has to behave like 60 seconds, which is why its case advances the clock by that
// much. The last case shows that a set interval is followed.
TEST(LogBufferedPusher, TicksFlushWhatIsBufferedAndSkipEmptyBuffers) {
  struct Case {
    Duration interval;
    Duration period;
  };
  for (const Case& c : {Case{60s, 60s}, Case{Duration::zero(), 60s}, Case{5s, 5s}}) {
    SCOPED_TRACE(::testing::PrintToString(c.interval.count()));
    // With a limit of 1 MiB the few short lines cannot cause a size flush, so the batches seen
    // come from ticks.
    Pusher t({.MaxSize = 1 << 20, .Attributes = Attrs(), .FlushInterval = c.interval});
    // Advancing before the pusher waits on the clock could leave the tick unnoticed, so each
    // advance follows a check that a timer is armed.
    ASSERT_TRUE(t.env.clock.WaitForArmed(1));
    t.Send("a");
    t.Send("b");
    t.env.clock.Advance(c.period);
    ASSERT_TRUE(t.out->WaitForAttempted(1));
    EXPECT_EQ(t.out->Attempted()[0].Groups[0]->Observations.size(), 2u);
    // An empty buffer pushes nothing at the next tick.
    ASSERT_TRUE(t.env.clock.WaitForArmed(1));
    t.env.clock.Advance(c.period);
    t.Send("c");
    ASSERT_TRUE(t.env.clock.WaitForArmed(1));
    t.env.clock.Advance(c.period);
    ASSERT_TRUE(t.out->WaitForAttempted(2));
    auto batches = t.out->Attempted();
    // Three ticks have passed, but the one with an empty buffer left no batch. Had it pushed,
    // there would be three.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].Groups[0]->Observations.size(), 1u);
  }
}

// The three short lines stay far below the size limit and no time passes, so the stop is the sole
// cause of the push. Once stopped, a line gets an error, yet StopProcessing stays false, so the
// error alone does not end the line's way through its pipe.
TEST(LogBufferedPusher, StopPushesTheRestSynchronouslyAndRefusesLaterLines) {
  Pusher t;
  for (auto s : {"a", "b", "c"}) t.Send(s);
  ASSERT_TRUE(t.p->Stop(Background()));
  auto batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].Groups[0]->Observations.size(), 3u);
  EXPECT_TRUE(batches[0].PushOptions.SyncMode);
  auto r = t.Send("late");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "pusher is not in running state");
  EXPECT_FALSE(r.StopProcessing);
  EXPECT_EQ(t.out->Attempted().size(), 1u);
}

// The last batch at a stop is sent within the stop's deadline: a send that would wait for a
// stalled receiver ends when the stop's context does.
TEST(LogBufferedPusher, TheLastBatchAtAStopEndsWithTheStopsContext) {
  Pusher t;
  t.Send("held");
  auto [deadline, cancel] = WithCancel(Background());
  // The context is cancelled before the stop begins. The batch is handed over all the same, and
  // Stop itself reports success; the push options carry the finished context, from which the
  // destination can tell that it must not wait.
  cancel();
  ASSERT_TRUE(t.p->Stop(deadline));
  auto batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].PushOptions.SyncMode);
  ASSERT_TRUE(batches[0].PushOptions.Until) << "the send is bounded by the stop";
  EXPECT_TRUE(batches[0].PushOptions.Until->IsDone());
}

// The buffer holds the acknowledgement of each line it keeps and hands it on with the batch, so
// the line's input passes it only once the destination has finished with the batch. A failed
// last push at the stop, and a line that comes after the stop, give their lines up.
TEST(LogBufferedPusher, EachBatchCarriesTheAcknowledgementsOfItsLines) {
  // The field batches is the number of pushes expected in all, counting both size flushes and the
  // push at the stop.
  struct Case {
    const char* name;
    int64_t max_size;
    bool last_push_fails;
    size_t batches;
  };
  const Case cases[] = {
      {"pushed whole at the stop", 16384, false, 1},
      {"pushed by size, then the rest at the stop", 2, false, 2},
      {"the push at the stop fails", 16384, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 2, "a" and "b" fill the buffer and go out by size, leaving "c" for the stop:
    // two batches. With 16384 all three lines wait for the stop: one batch.
    Pusher t({.MaxSize = c.max_size, .Attributes = Attrs()});
    auto ack = [] { return std::make_shared<model::Completion>(nullptr); };
    const model::CompletionRef first = ack(), second = ack(), empty = ack(), late = ack();
    // Two lines of one share, one of the next, and an empty line, which is not kept.
    for (const auto& [raw, a] : std::vector<std::pair<std::string, model::CompletionRef>>{
             {"a", first}, {"b", first}, {"c", second}, {"", empty}}) {
      auto l = Line(raw);
      l.Ack = a;
      t.p->Process(l);
    }
    // The failure is set up after the lines were sent, so it meets the push made by the stop. Stop
    // still reports success; the failure shows in the abandoned acknowledgements.
    if (c.last_push_fails) t.out->FailNext(1, "destination refused");
    ASSERT_TRUE(t.p->Stop(Background()));
    auto l = Line("late");
    l.Ack = late;
    EXPECT_TRUE(t.p->Process(l).Error);

    const auto batches = t.out->Attempted();
    ASSERT_EQ(batches.size(), c.batches);
    model::Completions carried;
    for (const auto& b : batches) {
      for (const auto& a : b.PushOptions.Acks) carried.push_back(a);
    }
    // The acknowledgement that "a" and "b" share must appear once, not once per line. The matcher
    // also fails on a surplus element, so the one of the empty line may not be among them.
    EXPECT_THAT(carried, ::testing::UnorderedElementsAre(first, second));
    for (const auto& b : batches) {
      const bool sync = b.PushOptions.SyncMode;
      for (const auto& a : b.PushOptions.Acks) {
        // A batch that went out by size is not given up by a later stop. At the stop, the
        // acknowledgements are abandoned exactly when the push failed.
        EXPECT_EQ(a->abandoned(), sync && c.last_push_fails) << (sync ? "at the stop" : "by size");
      }
    }
    // The empty line was neither buffered nor lost, so its acknowledgement is released without
    // being abandoned.
    EXPECT_FALSE(empty->abandoned());
    EXPECT_TRUE(late->abandoned()) << "a line after the stop is not buffered";
  }
}

TEST(LogBufferedPusher, DataOfEmptyLinesAndMissingFieldsIsNotBuffered) {
  // With data_from_field set, the payload is taken from that field and the raw text is no
  // fallback. The second line lacks the field, so it is left out without an error.
  Pusher t({.MaxSize = 16384, .Attributes = Attrs()}, {.data_from_field = "_value"});
  auto with = Line("raw");
  with.Fields = model::StringMap{{"_value", "field data"}, {"k", "v"}};
  auto without = Line("raw");
  EXPECT_FALSE(t.p->Process(with).Error);
  EXPECT_FALSE(t.p->Process(without).Error);
  ASSERT_TRUE(t.p->Stop(Background()));
  auto batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 1u);
  const auto& obs = batches[0].Groups[0]->Observations;
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0]->StringValue, "field data");
  EXPECT_EQ(obs[0]->Tags.at("k"), "v");
  // The count covers lines processed, not lines buffered, so the skipped line is in it: 2
  // processed, 1 pushed.
  EXPECT_EQ(t.p->Health().Metrics.Find("num_logs_processed_count")->AsFloat64(), 2.0);
}

TEST(LogBufferedPusher, ABufferedLineKeepsTheRecordItCarries) {
  Pusher t;
  auto carrying = Line("event text");
  carrying.Object = Value(TextMap{{"reason", "Killing"}});
  carrying.ObjectType = "k8s_event";
  EXPECT_FALSE(t.p->Process(carrying).Error);
  t.Send("plain");
  ASSERT_TRUE(t.p->Stop(Background()));
  auto batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 1u);
  const auto& obs = batches[0].Groups[0]->Observations;
  ASSERT_EQ(obs.size(), 2u);
  // The record is the payload; the text is left out.
  ASSERT_NE(obs[0]->Object.AsTextMap(), nullptr);
  EXPECT_EQ(*obs[0]->Object.AsTextMap()->Find("reason"), "Killing");
  EXPECT_EQ(obs[0]->ObjectType, "k8s_event");
  EXPECT_FALSE(obs[0]->StringValue);
  EXPECT_TRUE(obs[1]->Object.IsNull());
  EXPECT_EQ(obs[1]->ObjectType, "");
  EXPECT_EQ(obs[1]->StringValue, "plain");
}

// The whole setting is compared without regard to case, so "byte" matches while "bytes" does not.
// Anything but a match leaves the payload as a string.
TEST(LogBufferedPusher, ByteModeFollowsTheSettingInAnyCase) {
  struct Case {
    std::string setting;
    bool bytes;
  };
  for (const Case& c : {Case{"BYTE", true}, Case{"byte", true}, Case{"bytes", false},
                        Case{"string", false}, Case{"", false}}) {
    SCOPED_TRACE(c.setting);
    Pusher t({.MaxSize = 16384, .Attributes = Attrs()}, {},
             [&](Env& e) { e.vars.Set("FQ_LOG_FORWARD_DATA_TYPE", c.setting); });
    t.Send("hello");
    ASSERT_TRUE(t.p->Stop(Background()));
    const auto& o = *t.out->Attempted().at(0).Groups[0]->Observations.at(0);
    // Exactly one of the two payload fields may be filled, so the unused one is checked as well.
    if (c.bytes) {
      EXPECT_EQ(std::string(o.Bytes.begin(), o.Bytes.end()), "hello");
      EXPECT_FALSE(o.StringValue);
    } else {
      EXPECT_EQ(o.StringValue, "hello");
      EXPECT_TRUE(o.Bytes.empty());
    }
  }
}

TEST(LogBufferedPusher, EachBatchKeepsTheTagsOfItsFlush) {
  // The limit of 2 makes each two-byte line a batch of its own, pushed before Send returns.
  Pusher t({.MaxSize = 2, .Attributes = Attrs()});
  // The scope is the same name that Attrs() sets as the source. The event is emitted in sync mode
  // so that the tags are in place before the next line is sent.
  t.env.bus->Emit({.Type = std::string(model::kRegisterCustomTagsEvent),
                   .Scope = "group",
                   .Payload = model::TagsData{{{"team", "a"}}, {}},
                   .SyncMode = true});
  t.Send("12");
  t.env.bus->Emit({.Type = std::string(model::kRegisterCustomTagsEvent),
                   .Scope = "group",
                   .Payload = model::TagsData{{{"team", "b"}}, {}},
                   .SyncMode = true});
  t.Send("34");
  auto batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].Groups[0]->Attributes->CustomTags.at("team"), "a");
  EXPECT_EQ(batches[1].Groups[0]->Attributes->CustomTags.at("team"), "b");
  // The batches must not share one attributes object. Otherwise the second change of tags would
  // also alter a batch that was already handed over.
  EXPECT_NE(batches[0].Groups[0]->Attributes, batches[1].Groups[0]->Attributes);
}

TEST(LogBufferedPusher, OtlpLinesArePushedOneByOne) {
  // The limit is far out of reach, so two batches from two lines show that this mode bypasses the
  // buffer. The raw text is empty here, and the line still goes out because its object is the
  // payload.
  Pusher t({.MaxSize = 1 << 20, .Attributes = Attrs()}, {.otlp_type = "otlp_logs"});
  auto l = Line("");
  l.Object = Value("resource logs");
  t.p->Process(l);
  t.p->Process(l);
  auto batches = t.out->Attempted();
  ASSERT_EQ(batches.size(), 2u);
  const auto& g = *batches[0].Groups.at(0);
  EXPECT_EQ(g.Attributes->LogType, "log");
  // The batch does not take over the pusher's own attributes, whose name would be "wf.forward".
  EXPECT_EQ(g.Attributes->Name, "");
  ASSERT_EQ(g.Observations.size(), 1u);
  EXPECT_EQ(g.Observations[0]->ObjectType, "otlp_logs");
  EXPECT_EQ(g.Observations[0]->Object.AsText().value_or(""), "resource logs");
}

TEST(LogBufferedPusher, HealthShowsTheLastFlushInUtcMilliseconds) {
  Pusher t;
  auto h = t.p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics.Find("component")->AsText().value_or(""), "log_buffered_pusher");
  // Before the first flush the time is the zero value in year 1, not the clock's start.
  EXPECT_EQ(h.Metrics.Find("last_flushed")->AsText().value_or(""), "0001-01-01T00:00:00.000Z");
  t.env.clock.Advance(1234ms);
  // One line of exactly 16384 bytes reaches the limit by itself and flushes within Send. The fake
  // clock starts at midnight of 2024-01-01, so 1234 ms later reads 00:00:01.234.
  t.Send(std::string(16384, 'x'));
  EXPECT_EQ(t.p->Health().Metrics.Find("last_flushed")->AsText().value_or(""), "2024-01-01T00:00:01.234Z");
  t.out->Fail("destination refused");
  t.Send(std::string(16384, 'x'));
  EXPECT_TRUE(t.env.log->Has("failed to push, err: destination refused"));
}

TEST(LogBufferedPusher, StopDuringAHeldPushNeverHangsTheNextLine) {
  // A limit of 1 makes the first line flush at once, so the sender's thread is inside the held
  // push while Stop is called from another.
  Pusher t({.MaxSize = 1, .Attributes = Attrs()});
  t.out->Hold(true);
  std::thread sender([&] { t.Send("first"); });
  ASSERT_TRUE(t.out->WaitForAttempts(1));
  std::thread stopper([&] { (void)t.p->Stop(Background()); });
  // The stop may begin before or after this release, and both orders have to end. A deadlock
  // between Process and Stop would show as a join that does not return.
  t.out->Hold(false);
  sender.join();
  stopper.join();
  auto r = t.Send("after");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "pusher is not in running state");
}

}  // namespace
}  // namespace fq::workflow::forwarders::test
