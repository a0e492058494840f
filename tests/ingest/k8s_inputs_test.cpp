// The cluster event input and the traffic input: the leadership loop over a scripted engine and
// API client (never leads, loses and regains the lead, stops while leading, no engine, no
// cluster), the event watch against the fake API server on a fake clock (only events after the
// watch began, restart pacing, a broken stream), and the idle traffic input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/ingest/k8s/event_input.h"
#include "fq/ingest/k8s/traffic_input.h"
#include "fq/model/k8s_event_object.h"
#include "support/capture_logger.h"

namespace fq::ingest::k8s {
namespace {

using std::chrono::seconds;
using test::kubernetes::EventJson;
using test::kubernetes::FakeApiServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RecordingIngester final : public model::Ingester {
 public:
  // TrySend keeps the tailer from ever waiting on the test. Beyond 1000 unread messages it would
  // drop, which is far more than these tests send.
  void Ingest(const model::Message& m) override { (void)got.TrySend(m); }
  std::string Name() const override { return "recording"; }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  Channel<model::Message> got{1000};
  // Counted rather than flagged, so a test can tell one stop from two or none. Atomic, so the
  // tailer may stop its ingester from another thread.
  std::atomic<int> stops = 0;
};

// Writes registrations as "+name" and removals as "-name" into one list, so a single comparison
// checks their order, their names and that none came twice.
class RecordingHealth final : public model::HealthManager {
 public:
  void Deregister(std::string_view name) override { Note("-" + std::string(name)); }
  void Register(std::string_view name, std::shared_ptr<model::Reporter>) override {
    Note("+" + std::string(name));
  }
  void RegisterTemporarily(std::string_view, std::shared_ptr<model::Reporter>) override {}
  Result<void> Start(const Context&) override { return Ok(); }
  std::string Name() const override { return "recording-health"; }
  void Stop(runtime::StopCompletion) override {}
  // Returns a copy made under the lock, so the caller can look at it while other threads go on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  void Note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// An engine whose answer the test sets; every question is signalled.
class ScriptedEngine final : public platform::kubernetes::Leadership {
 public:
  std::string GetLeader() const override { return leader ? "me" : "other"; }
  bool IsLeader() const override {
    (void)asked.TrySend(true);
    // The question is signalled before the flag is read. A test that has received `asked`
    // therefore knows that a check is under way, not that the tailer has acted on the answer, and
    // has to wait for the effect itself.
    return leader;
  }
  std::atomic<bool> leader = false;
  // Mutable because IsLeader is const and still has to record that it was asked.
  mutable Channel<bool> asked{1000};
};

// An API client whose event watch delivers what the test queues and reports its start and end.
class ScriptedClient final : public APIClient {
 public:
  Result<model::Event> CreateEvent(const Context&, std::string_view, std::string_view,
                                   std::string_view, std::string_view) override {
    // The event input reads through WatchEvents, so the other calls answer with an error that
    // would stand out if one were used.
    return Errorf("unused");
  }
  Result<std::vector<model::Pod>> GetPods(const kube::ListOptions&) override {
    return Errorf("unused");
  }
  Result<std::vector<model::WatchedEvent>> ListEvents(const Context&, int64_t) override {
    return Errorf("unused");
  }
  // Blocks like a real watch, until the context is done or the feed closes, so `started` and
  // `ended` mark the span in which the tailer is watching.
  void WatchEvents(const Context& ctx, Channel<model::WatchedEvent>& events,
                   Channel<bool>* done) override {
    (void)started.TrySend(true);
    for (;;) {
      std::optional<model::WatchedEvent> ev;
      // Index 0 is the feed and 1 the context, so any result but 0 ends the watch. An empty `ev`
      // after index 0 means that the feed was closed.
      if (Select({RecvCase(feed, ev), DoneCase(ctx)}) != 0 || !ev) break;
      // Send also gives up when the context is done, so a reader that has gone away cannot hold
      // the watch open.
      if (!events.Send(ctx, std::move(*ev))) break;
    }
    (void)ended.TrySend(true);
    // `done` may be null, so it is checked first; `ended` is signalled in either case.
    if (done != nullptr) (void)done->TrySend(true);
  }
  Channel<model::WatchedEvent> feed{100};
  Channel<bool> started{100};
  Channel<bool> ended{100};
};

// Shares ownership of the health manager and the engine but holds the logger and the clock by
// reference, so those two have to outlive the view and the tailer that uses it. The engine may be
// null, which is how a test runs without leader election.
class View final : public EventInputRuntime {
 public:
  View(std::shared_ptr<model::HealthManager> health,
       std::shared_ptr<platform::kubernetes::Leadership> engine, runtime::Logger& log,
       Clock& clock)
      : health_(std::move(health)), engine_(std::move(engine)), log_(log), clock_(clock) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return health_; }
  std::shared_ptr<platform::kubernetes::Leadership> GetLeaderEngine() const override {
    return engine_;
  }
  runtime::Logger& Logger() const override { return log_; }
  Clock& GetClock() const override { return clock_; }

 private:
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<platform::kubernetes::Leadership> engine_;
  runtime::Logger& log_;
  Clock& clock_;
};

// Builds the smallest event the tests tell apart: they compare the reason, and the namespace is
// the same throughout.
model::WatchedEvent Watched(std::string type, std::string reason) {
  model::WatchedEvent ev;
  ev.Type = std::move(type);
  ev.Object.Reason = std::move(reason);
  ev.Object.Metadata.Namespace = "shop";
  return ev;
}

// Keeps the fakes as members and leaves the tailer to each test as a local, so the tailer goes
// before the log and clock that its view refers to.
class EventTailerTest : public ::testing::Test {
 protected:
  EventTailerTest() {
    source.Type = "K8sEvent";
    source.Tag = "cluster";
  }

  // `with` is the engine, null for the case without one. The client factory hands out the same
  // scripted client each time and counts its calls, so a test can see whether a second watch asked
  // for a new client.
  std::shared_ptr<EventTailer> Make(std::shared_ptr<platform::kubernetes::Leadership> with) {
    return NewEventTailer(std::make_shared<View>(health, std::move(with), log, clock), ingester,
                          source, [this](runtime::Logger&) -> Result<std::shared_ptr<APIClient>> {
                            ++clients_made;
                            return std::shared_ptr<APIClient>(client);
                          });
  }

  // One leadership check: ticks the clock once the loop waits on it and waits for the question.
  void Tick() {
    // An advance before the loop has armed its timer would fire nothing, and the wait below would
    // run out its 30 seconds. A failed assertion here leaves only Tick, not the test that called
    // it.
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.Advance(seconds(1));
    ASSERT_TRUE(engine->asked.ReceiveFor(seconds(30))) << "the leadership was not checked";
  }

  // A value that is not a bool counts as not running. The metric itself has to be present, because
  // the result of Find is used at once.
  static bool Running(EventTailer& t) { return t.Health().Metrics.Find("running")->AsBool().value_or(false); }

  test::CaptureLogger log;
  FakeClock clock;
  model::SourceDef source;
  std::shared_ptr<RecordingHealth> health = std::make_shared<RecordingHealth>();
  std::shared_ptr<RecordingIngester> ingester = std::make_shared<RecordingIngester>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::atomic<int> clients_made = 0;
};

TEST_F(EventTailerTest, AFollowerNeverWatchesButReportsRunning) {
  auto tailer = Make(engine);
  ASSERT_TRUE(tailer->Start(Background()));
  // When the third question arrives, the loop has dealt with the first two answers, so the checks
  // for a missing watch do not rest on a check that is still under way.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_FALSE(client->started.TryReceive());
  EXPECT_FALSE(ingester->got.TryReceive());
  fq::Health h = tailer->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_TRUE(Running(*tailer));
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "tailer");
  ASSERT_TRUE(tailer->Stop(Background()));
  // Stopping the tailer stops its ingester too, even when nothing was ever watched.
  EXPECT_EQ(ingester->stops, 1);
  EXPECT_THAT(health->Calls(), ElementsAre("+" + tailer->Name(), "-" + tailer->Name()));
}

TEST_F(EventTailerTest, WatchesOnlyWhileLeadingAndForwardsWhatItRead) {
  auto tailer = Make(engine);
  ASSERT_TRUE(tailer->Start(Background()));
  // Set before the tick, so that the next check already sees the lead.
  engine->leader = true;
  Tick();
  ASSERT_TRUE(client->started.ReceiveFor(seconds(30)));
  EXPECT_TRUE(log.Has("Became the leader, will watch events"));

  // The scripted client reads its feed only inside a watch, so a message at the ingester shows the
  // whole path from watch to ingester working.
  ASSERT_TRUE(client->feed.TrySend(Watched("ADDED", "Scheduled")));
  auto msg = ingester->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ID, source.GroupName());
  EXPECT_EQ(msg->ObjectType, "k8s_event");
  // The event travels as an object and not as bytes, so Data stays empty and CustomSize, checked
  // below, carries the event's size.
  EXPECT_TRUE(msg->Data.empty());
  EXPECT_EQ(msg->Timestamp, 0);
  const auto* held = msg->Object.AsObjectOf<model::WatchedEventObject<model::WatchedEvent>>();
  // Fatal, because the next lines dereference the pointer, which is null when the message holds
  // another type.
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->event().Object.Reason, "Scheduled");
  EXPECT_EQ(msg->CustomSize, held->event().Size());

  // Losing the lead ends the watch; regaining it starts a new one.
  engine->leader = false;
  Tick();
  // Waits for the first watch to end before the lead comes back, so the two watches cannot overlap
  // and the next `started` belongs to the second one.
  ASSERT_TRUE(client->ended.ReceiveFor(seconds(30)));
  // The first start was already taken from the channel, so another entry here would be a watch
  // opened without the lead.
  EXPECT_FALSE(client->started.TryReceive());
  engine->leader = true;
  Tick();
  ASSERT_TRUE(client->started.ReceiveFor(seconds(30)));
  ASSERT_TRUE(client->feed.TrySend(Watched("MODIFIED", "Pulled")));
  msg = ingester->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Object.AsObjectOf<model::WatchedEventObject<model::WatchedEvent>>()
                ->event()
                .Object.Reason,
            "Pulled");

  // Stopping while leading returns after the watch ended.
  ASSERT_TRUE(tailer->Stop(Background()));
  // Tries without waiting: when Stop returns, the watch must already have ended. The first watch's
  // end was taken above, so this one is the second's.
  EXPECT_TRUE(client->ended.TryReceive());
  // Two watches ran on one client: it is made at Start and kept when the lead is lost and won
  // again.
  EXPECT_EQ(clients_made, 1);
}

TEST_F(EventTailerTest, WithoutAnEngineItIdlesAndSaysWhy) {
  auto tailer = Make(nullptr);
  ASSERT_TRUE(tailer->Start(Background()));
  EXPECT_TRUE(log.Has("LeaderEngine is nil so K8s event tailer won't work."));
  EXPECT_FALSE(Running(*tailer));
  EXPECT_EQ(tailer->Health().Status, "ok");
  EXPECT_EQ(clock.Armed(), 0u);  // no leadership loop
  ASSERT_TRUE(tailer->Stop(Background()));
  ASSERT_TRUE(tailer->Stop(Background()));
  // Start did succeed here, so the ingester is stopped, but once for the two calls of Stop.
  EXPECT_EQ(ingester->stops, 1);
}

TEST_F(EventTailerTest, AFailedStartCanBeRetried) {
  // An empty directory in place of the service account files, so the in-cluster setup finds
  // nothing to read.
  test::TempDir empty("k8s-sa");
  int made = 0;
  auto tailer = NewEventTailer(
      std::make_shared<View>(health, engine, log, clock), ingester, source,
      [&](runtime::Logger& l) {
        ++made;
        // The deleter does nothing, because the logger belongs to the fixture and must not be
        // freed along with this shared_ptr.
        return NewWatchAPIClient({WithLogger(std::shared_ptr<runtime::Logger>(
                                      &l, [](runtime::Logger*) {})),
                                  WithInCluster({[](const char*) -> std::optional<std::string> {
                                                   // Each variable looks unset, so the test fails to
                                                   // find a cluster even when it is itself run inside
                                                   // one.
                                                   return std::nullopt;
                                                 },
                                                 empty.path().string()})});
      });
  // The factory runs anew on each attempt, so `made` is 1 after the first and 2 after the second:
  // a failed start is not remembered and does not block the next.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto started = tailer->Start(Background());
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(),
                HasSubstr("failed to get k8s api client, err: unable to get k8s api in cluster "
                          "client config, err: "));
    EXPECT_EQ(made, attempt);
  }
  // The client is needed before the tailer registers its health, so a failed start leaves nothing
  // behind to deregister.
  EXPECT_TRUE(health->Calls().empty());
  ASSERT_TRUE(tailer->Stop(Background()));
  EXPECT_EQ(ingester->stops, 0);  // never started
}

// ---- the event watch against the fake API server ----------------------------------------------

class EventWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One context per test: the watch ends when it is cancelled, and End relies on that to join
    // the task.
    std::tie(ctx, cancel) = WithCancel(Background());
    // The server runs before the client is built from its in-cluster settings.
    api.Start();
    auto made = NewWatchAPIClient(
        {WithLogger(log.logger), WithClock(clock), WithInCluster(api.InCluster())});
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
  }
  // Runs after a failed assertion too, so the task is joined before the client and the channels it
  // uses are destroyed.
  void TearDown() override { End(); }

  void Watch() {
    // The task gets its own copy of the context but reaches the client and the channels through
    // `this`, so it must not outlive the fixture.
    task = StartNamedTask("event-watch", [this, ctx = ctx] {
      client->WatchEvents(ctx, events, &done);
    });
  }
  void End() {
    // Cancelling comes first, since the watch retries until its context is done and the join would
    // otherwise not return. A test may call End itself; the call from TearDown then finds nothing
    // to join.
    cancel();
    if (task.joinable()) task.Join();
  }
  std::string NextReason() {
    // Gives "nothing" after 30 seconds without an event, so a failed comparison shows what was
    // missing instead of reading an empty optional.
    auto ev = events.ReceiveFor(seconds(30));
    return ev ? ev->Type + " " + ev->Object.Reason : "nothing";
  }

  test::CaptureLogger log;
  FakeClock clock;  // 2024-01-01T00:00:00Z
  FakeApiServer api;
  std::shared_ptr<APIClient> client;
  // Room for 100 events, so the watch can forward a batch before the test reads any of it.
  Channel<model::WatchedEvent> events{100};
  Channel<bool> done{1};
  Context ctx;
  // Does nothing until SetUp replaces it, so End may be called at any point.
  CancelFunc cancel = [] {};
  Task task;
};

TEST_F(EventWatchTest, ForwardsOnlyEventsAfterTheWatchBeganAndWatchesAgainAfterThePause) {
  // Listed in name order: the watch sees them in this order each time it opens.
  api.Apply("events", EventJson("a-new", "shop", "Started", "started", "2024-01-01T00:00:01Z"));
  // One hour before the clock's start, so it has to be left out. The events are read in order
  // below, and Killing following Started directly shows that it was.
  api.Apply("events", EventJson("b-old", "shop", "Pulled", "pulled", "2023-12-31T23:00:00Z"));
  api.Apply("events", EventJson("c-timeless", "shop", "Killing", "killing", ""));
  api.Apply("events", EventJson("d-precise", "shop", "Created", "created", "2023-12-31T23:00:00Z",
                                "2024-01-01T00:00:01.500000Z"));
  Watch();
  EXPECT_EQ(NextReason(), "ADDED Started");
  EXPECT_EQ(NextReason(), "ADDED Killing");
  EXPECT_EQ(NextReason(), "ADDED Created");  // the precise event time wins over the last one

  // The stream ended; the next watch opens two seconds after this one began, and by then the
  // events of the first batch lie before its start (the timeless one is "now" again).
  ASSERT_TRUE(log.WaitFor("K8s event watcher will sleep for 2s"));
  // Still one request: the pause is kept on the fake clock, so no second watch can open before the
  // advance.
  EXPECT_EQ(api.Requests("WATCH", "events"), 1u);
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(seconds(2));
  ASSERT_TRUE(api.WaitForRequests("WATCH", "events", 2));
  // The clock is now at 00:00:02, so Started at 00:00:01 and Created at 00:00:01.5 are both too
  // old for the second watch, and Killing comes first.
  EXPECT_EQ(NextReason(), "ADDED Killing");

  End();
  // End has joined the task, so the signal must already be there and no wait is needed.
  EXPECT_TRUE(done.TryReceive());
  EXPECT_TRUE(log.Has("K8s event watch is terminating because context is done"));
}

TEST_F(EventWatchTest, AFailedOrBrokenWatchIsLoggedAndRetriedAfterThePause) {
  // Atomic because the test changes it while the interceptor may be reading it for a request.
  std::atomic<bool> refuse = true;
  api.SetInterceptor([&](const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
    // False passes the request on to the server's normal handling. Requests other than watches go
    // through even while `refuse` is set.
    if (!refuse || req.target.find("watch=") == std::string::npos) return false;
    resp.status = 500;
    resp.body = "{}";
    return true;
  });
  Watch();
  ASSERT_TRUE(log.WaitFor("Failed to watch events, err: "));
  // The watch is in its pause until the clock moves, so both changes are in place before its
  // second attempt. That attempt gets past the interceptor and then fails on the broken stream.
  refuse = false;
  api.BreakWatches("events");
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(seconds(2));
  // Asks for two such lines, because the one from the refused attempt is already in the log.
  ASSERT_TRUE(log.WaitFor("Failed to watch events, err: ", 2));
  EXPECT_THAT(log.Messages().back(), HasSubstr("events"));  // the line names the resource

  // With nothing to report, the next watch waits for news.
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(seconds(2));
  // Waits for an open watch on the server, so that the event arrives over the running stream and
  // not with the events listed at its opening.
  ASSERT_TRUE(api.WaitForWatches("events", 1));
  // Two pauses of 2 s have put the clock at 00:00:04, so an event at 00:00:05 is newer than the
  // start of this watch.
  api.Apply("events", EventJson("late", "shop", "BackOff", "back-off", "2024-01-01T00:00:05Z"));
  EXPECT_EQ(NextReason(), "ADDED BackOff");
}

// ---- the traffic input ---------------------------------------------------------------------------

TEST(TrafficTailer, IdlesHealthyBetweenStartAndStop) {
  test::CaptureLogger log;
  auto health = std::make_shared<RecordingHealth>();
  auto ingester = std::make_shared<RecordingIngester>();
  model::SourceDef source;
  source.Type = "K8sTraffic";
  auto tailer = NewTrafficTailer(health, log, ingester, source);
  EXPECT_EQ(tailer->Name(), "k8s-traffic-tailer");

  ASSERT_TRUE(tailer->Stop(Background()));  // never started: the health manager is untouched
  EXPECT_TRUE(health->Calls().empty());

  ASSERT_TRUE(tailer->Start(Background()));
  // A second Start succeeds without registering again: the list of health calls below holds a
  // single "+".
  ASSERT_TRUE(tailer->Start(Background()));
  fq::Health h = tailer->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics.Find("running")->AsBool(), true);
  EXPECT_TRUE(log.Has("k8s-traffic-tailer tailer started"));
  ASSERT_TRUE(tailer->Stop(Background()));
  EXPECT_EQ(tailer->Health().Metrics.Find("running")->AsBool(), false);
  EXPECT_TRUE(log.Has("k8s-traffic-tailer tailer stopped"));
  // Two starts and two stops leave one registration and one removal, as the first Stop came before
  // any Start.
  EXPECT_THAT(health->Calls(), ElementsAre("+k8s-traffic-tailer", "-k8s-traffic-tailer"));
  EXPECT_FALSE(ingester->got.TryReceive());
  // Unlike the event input, this one leaves its ingester running when it stops.
  EXPECT_EQ(ingester->stops, 0);
}

}  // namespace
}  // namespace fq::ingest::k8s
