/*
 * Drives the event bus with recording subscribers and checks what Emit, Subscribe, Unsubscribe and
 * Listened report and who is called. Most cases emit synchronously, so the handlers have finished
 * when Emit returns and the recorded scopes can be compared at once. The asynchronous and ordered
 * cases steer threads with latches, a barrier and a yield loop instead of sleeps, so their outcome
 * does not hang on timing. Subscribers are held by the tests through shared pointers and the bus
 * keeps none of them alive, which several cases rely on. The later parts check payload storage and
 * how payloads are printed in trace lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fq/model/event/manager.h"
#include "support/capture_logger.h"

namespace fq::model::event {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using CapturingLogger = fq::test::CaptureLogger;

// Records the events it receives; `on_event` runs inside ProcessEvent.
class Recorder : public Subscriber {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const EventData& event) override {
    {
      // Asynchronous tests call this from bus worker threads, so the vector is guarded. The scope
      // is stored before the callback runs, and a callback that blocks has therefore already been
      // recorded.
      std::lock_guard lock(mu_);
      scopes_.push_back(event.Scope);
    }
    // Runs after mu_ is released. A callback may thus wait, emit again or call Scopes() without
    // locking the non-recursive mutex twice. The function object itself is read without a lock, so
    // tests assign it before they subscribe.
    if (on_event) on_event(event);
  }
  // Returns a copy made under the lock, so the caller can compare it while deliveries go on.
  std::vector<std::string> Scopes() {
    std::lock_guard lock(mu_);
    return scopes_;
  }
  std::function<void(const EventData&)> on_event;

 private:
  std::string name_;
  std::mutex mu_;
  std::vector<std::string> scopes_;
};

// Builds an event that is delivered before Emit returns, which is what lets a test assert on the
// next line. The payload stays empty unless the test sets one.
EventData Sync(std::string type, std::string scope, bool ordered = false) {
  EventData e;
  e.Type = std::move(type);
  e.Scope = std::move(scope);
  e.SyncMode = true;
  e.Ordered = ordered;
  return e;
}

class EventBusTest : public ::testing::Test {
 protected:
  // Must stay declared before bus_: members are built in order and destroyed in reverse, so the
  // logger exists before the bus takes it and outlives it.
  CapturingLogger log_;
  Manager bus_{log_.logger};
};

// The two buses differ on purpose in what true means. The real one returns false when nobody would
// be reached, ordered or not, while the do-nothing one accepts the subscription and the emission
// and still calls nobody.
TEST_F(EventBusTest, NoSubscriberGivesFalseAndTheNoOpBusGivesTrue) {
  EXPECT_FALSE(bus_.Emit(Sync("alert-triggered", "")));
  EXPECT_FALSE(bus_.Emit(Sync("alert-triggered", "x", /*ordered=*/true)));
  NoOpEventMgr noop;
  EXPECT_TRUE(noop.Emit(Sync("alert-triggered", "")));
  auto r = std::make_shared<Recorder>("r");
  EXPECT_TRUE(noop.Subscribe("alert-triggered", "", r));
  EXPECT_TRUE(noop.Emit(Sync("alert-triggered", "")));
  EXPECT_TRUE(r->Scopes().empty());
}

// Listened answers whether an emission would reach a live subscriber now, so a publisher may
// leave out what only subscribers read; the do-nothing bus delivers to nobody.
TEST_F(EventBusTest, ListenedFollowsLiveSubscribersOfTheTopicAndItsWildcard) {
  EXPECT_FALSE(bus_.Listened("alert-triggered", ""));
  auto scoped = std::make_shared<Recorder>("scoped");
  ASSERT_TRUE(bus_.Subscribe("alert-triggered", "a", scoped));
  EXPECT_TRUE(bus_.Listened("alert-triggered", "a"));
  EXPECT_FALSE(bus_.Listened("alert-triggered", "b"));
  // The empty scope is a scope of its own and not a wildcard: a subscription to scope "a" does not
  // answer for it.
  EXPECT_FALSE(bus_.Listened("alert-triggered", ""));
  {
    auto any = std::make_shared<Recorder>("any");
    // The block holds the one owning pointer to this subscriber. When it ends the object is
    // destroyed without an Unsubscribe, and Listened must notice that by itself.
    ASSERT_TRUE(bus_.Subscribe("alert-triggered", kWildcardScope, any));
    EXPECT_TRUE(bus_.Listened("alert-triggered", "b"));
    EXPECT_TRUE(bus_.Listened("alert-triggered", ""));
  }
  EXPECT_FALSE(bus_.Listened("alert-triggered", "b")) << "a destroyed subscriber listens no more";
  bus_.Unsubscribe("alert-triggered", "a", *scoped);
  EXPECT_FALSE(bus_.Listened("alert-triggered", "a"));
  NoOpEventMgr noop;
  ASSERT_TRUE(noop.Subscribe("alert-triggered", "", scoped));
  EXPECT_FALSE(noop.Listened("alert-triggered", ""));
}

// The subscriber "both" matches an emission to src1 twice, through its scoped and its wildcard
// subscription, but must be called once. Without that merging its list would read src1, src1 after
// the first emission.
TEST_F(EventBusTest, WildcardAndScopedSubscribersAreInvokedOnceEach) {
  auto both = std::make_shared<Recorder>("both");
  auto scoped = std::make_shared<Recorder>("scoped");
  auto any = std::make_shared<Recorder>("any");
  ASSERT_TRUE(bus_.Subscribe("register-custom-tags", "src1", both));
  ASSERT_TRUE(bus_.Subscribe("register-custom-tags", "*", both));
  ASSERT_TRUE(bus_.Subscribe("register-custom-tags", "src1", scoped));
  ASSERT_TRUE(bus_.Subscribe("register-custom-tags", "*", any));

  EXPECT_TRUE(bus_.Emit(Sync("register-custom-tags", "src1")));
  EXPECT_THAT(both->Scopes(), ElementsAre("src1"));
  EXPECT_THAT(scoped->Scopes(), ElementsAre("src1"));
  EXPECT_THAT(any->Scopes(), ElementsAre("src1"));

  // Another scope reaches only the wildcard subscribers, which see the publisher's scope.
  EXPECT_TRUE(bus_.Emit(Sync("register-custom-tags", "src2")));
  EXPECT_THAT(both->Scopes(), ElementsAre("src1", "src2"));
  EXPECT_THAT(scoped->Scopes(), ElementsAre("src1"));

  // An emission with scope "*" reaches each wildcard subscriber once.
  EXPECT_TRUE(bus_.Emit(Sync("register-custom-tags", "*")));
  EXPECT_THAT(both->Scopes(), ElementsAre("src1", "src2", "*"));
  EXPECT_THAT(any->Scopes(), ElementsAre("src1", "src2", "*"));
  EXPECT_THAT(scoped->Scopes(), ElementsAre("src1"));

  // Another type is another topic.
  EXPECT_FALSE(bus_.Emit(Sync("unregister-custom-tags", "src1")));
}

// Subscribers are told apart by name within a topic, not by object: two distinct recorders called
// "dup" collide.
TEST_F(EventBusTest, SecondSubscriptionOfANameFails) {
  auto first = std::make_shared<Recorder>("dup");
  auto second = std::make_shared<Recorder>("dup");
  ASSERT_TRUE(bus_.Subscribe("add-pod", "", first));
  auto again = bus_.Subscribe("add-pod", "", second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already subscribed to topic");
  EXPECT_TRUE(again.error().Is(ErrAlreadySubscribed()));
  // The name has to be unique per topic, so the same name is accepted under another scope.
  EXPECT_TRUE(bus_.Subscribe("add-pod", "other", second));

  EXPECT_TRUE(bus_.Emit(Sync("add-pod", "")));
  EXPECT_EQ(first->Scopes().size(), 1u);  // the first stays in place
  EXPECT_TRUE(second->Scopes().empty());
  // A topic is written as type, dot, scope. With an empty scope the dot remains, hence "add-pod."
  // followed by no scope.
  EXPECT_THAT(log_.Lines(), ::testing::Contains("DEBUG dup subscribed to add-pod."));
}

// An order lock comes into being with an ordered emission and lives as long as its topic has
// subscribers. Removing a leaves b, so topic and lock stay; removing b drops both.
TEST_F(EventBusTest, LastUnsubscribeRemovesTopicAndOrderLock) {
  auto a = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(bus_.Subscribe("histogram-stats-received", "k", a));
  ASSERT_TRUE(bus_.Subscribe("histogram-stats-received", "k", b));
  EXPECT_TRUE(bus_.Emit(Sync("histogram-stats-received", "k", /*ordered=*/true)));
  EXPECT_TRUE(bus_.HasOrderLock("histogram-stats-received", "k"));

  bus_.Unsubscribe("histogram-stats-received", "k", *a);
  EXPECT_TRUE(bus_.HasTopic("histogram-stats-received", "k"));
  EXPECT_TRUE(bus_.HasOrderLock("histogram-stats-received", "k"));
  bus_.Unsubscribe("histogram-stats-received", "k", *b);
  EXPECT_FALSE(bus_.HasTopic("histogram-stats-received", "k"));
  EXPECT_FALSE(bus_.HasOrderLock("histogram-stats-received", "k"));

  // Ordered emissions to topics nobody listens to make no lock.
  for (int i = 0; i < 100; ++i) {
    // Scopes are chosen by publishers, so a lock kept for each unheard scope would let the table
    // grow without bound. A hundred different scopes must leave nothing behind.
    EXPECT_FALSE(bus_.Emit(Sync("histogram-stats-received", std::to_string(i), true)));
    EXPECT_FALSE(bus_.HasOrderLock("histogram-stats-received", std::to_string(i)));
  }
  // Nor do topics reached only through a wildcard subscriber keep theirs.
  ASSERT_TRUE(bus_.Subscribe("histogram-stats-received", "*", a));
  // The emission is delivered to the wildcard subscriber, hence true, but the topic "invented" has
  // no subscribers of its own whose departure could later remove a lock.
  EXPECT_TRUE(bus_.Emit(Sync("histogram-stats-received", "invented", true)));
  EXPECT_FALSE(bus_.HasOrderLock("histogram-stats-received", "invented"));

  // A new subscriber and ordered emission make a new lock.
  ASSERT_TRUE(bus_.Subscribe("histogram-stats-received", "k", b));
  EXPECT_TRUE(bus_.Emit(Sync("histogram-stats-received", "k", true)));
  EXPECT_TRUE(bus_.HasOrderLock("histogram-stats-received", "k"));
}

// Unsubscribe returns nothing, so a mismatch shows in the log alone. The first call finds no
// topic; the second finds the topic but not the name b, and must leave a subscribed, which the
// emission then confirms.
TEST_F(EventBusTest, UnsubscribeOfUnknownTopicOrNameOnlyWarns) {
  auto a = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  bus_.Unsubscribe("add-pod", "", *a);
  ASSERT_TRUE(bus_.Subscribe("add-pod", "", a));
  bus_.Unsubscribe("add-pod", "", *b);
  EXPECT_TRUE(bus_.Emit(Sync("add-pod", "")));
  auto lines = log_.Lines();
  EXPECT_THAT(lines, ::testing::Contains("WARN Event add-pod. has no subscriber, not even a"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "WARN Event add-pod. has no subscriber named b, existing subscribers: "
                         "map[a:a]"));
}

// The bus does not extend a subscriber's life. Once the last owner is gone, a synchronous and an
// asynchronous emission both report false, so the asynchronous one is refused up front and not
// queued for nobody.
TEST_F(EventBusTest, DestroyedSubscriberIsNeverCalled) {
  int calls = 0;
  {
    auto gone = std::make_shared<Recorder>("gone");
    gone->on_event = [&](const EventData&) { ++calls; };
    ASSERT_TRUE(bus_.Subscribe("delete-pod", "", gone));
  }
  EXPECT_FALSE(bus_.Emit(Sync("delete-pod", "")));
  EventData async = Sync("delete-pod", "");
  async.SyncMode = false;
  EXPECT_FALSE(bus_.Emit(async));
  EXPECT_EQ(calls, 0);
  // No Unsubscribe was called: a topic whose subscribers have all been destroyed counts as absent.
  EXPECT_FALSE(bus_.HasTopic("delete-pod", ""));
  // The name is free again.
  EXPECT_TRUE(bus_.Subscribe("delete-pod", "", std::make_shared<Recorder>("gone")));
}

// The handler subscribes, emits and removes itself while its own delivery is still running. This
// works as long as the bus calls handlers without holding a lock that those methods need;
// otherwise the test would hang.
TEST_F(EventBusTest, SubscriberMayUseTheBusFromProcessEvent) {
  auto inner = std::make_shared<Recorder>("inner");
  auto outer = std::make_shared<Recorder>("outer");
  outer->on_event = [&](const EventData&) {
    EXPECT_TRUE(bus_.Subscribe("finding-triggered", "", inner));
    // The nested emission is synchronous too, so inner has recorded its event before outer returns
    // and the count below is exactly one.
    EXPECT_TRUE(bus_.Emit(Sync("finding-triggered", "")));
    bus_.Unsubscribe("alert-triggered", "", *outer);
  };
  ASSERT_TRUE(bus_.Subscribe("alert-triggered", "", outer));
  EXPECT_TRUE(bus_.Emit(Sync("alert-triggered", "")));
  EXPECT_EQ(inner->Scopes().size(), 1u);
  EXPECT_FALSE(bus_.HasTopic("alert-triggered", ""));
}

TEST_F(EventBusTest, OrderedEmissionsOfDifferentTopicsOverlap) {
  // Each subscriber waits for the other: this finishes only if both run at once.
  std::barrier meet(2);
  auto a = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  // If the two scopes shared one order lock, the first handler would wait here for a partner that
  // could not enter, and the test would hang instead of failing.
  a->on_event = b->on_event = [&](const EventData&) { meet.arrive_and_wait(); };
  ASSERT_TRUE(bus_.Subscribe("metric-bundle-upserted", "r1", a));
  ASSERT_TRUE(bus_.Subscribe("metric-bundle-upserted", "r2", b));
  std::thread t1([&] { bus_.Emit(Sync("metric-bundle-upserted", "r1", true)); });
  std::thread t2([&] { bus_.Emit(Sync("metric-bundle-upserted", "r2", true)); });
  t1.join();
  t2.join();
  EXPECT_EQ(a->Scopes().size(), 1u);
  EXPECT_EQ(b->Scopes().size(), 1u);
}

TEST_F(EventBusTest, OrderedEmissionsOfOneTopicNeverOverlap) {
  std::mutex mu;
  std::vector<std::string> trail;
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  std::latch first_inside(1);
  std::latch release_first(1);
  auto sub = std::make_shared<Recorder>("s");
  sub->on_event = [&](const EventData& e) {
    // Counts the handlers that are inside at this moment. The highest value seen has to stay 1 for
    // emissions to the same topic.
    const int now = ++active;
    max_active = std::max(max_active.load(), now);
    {
      std::lock_guard lock(mu);
      trail.push_back("start " + Sprintf("%v", e.Payload));
    }
    // Emission 1 alone parks here, after saying that it is inside, while emission 2 passes
    // straight through. The dereference relies on the payload being an int, as As gives null for
    // another type.
    if (*e.Payload.As<int>() == 1) {
      first_inside.count_down();
      release_first.wait();
    }
    {
      std::lock_guard lock(mu);
      trail.push_back("end " + Sprintf("%v", e.Payload));
    }
    --active;
  };
  ASSERT_TRUE(bus_.Subscribe("add-cluster-patterns-v2", "r", sub));

  auto emit = [&](int n) {
    EventData e = Sync("add-cluster-patterns-v2", "r", true);
    // Stored as an int, the exact type the handler asks for.
    e.Payload = n;
    EXPECT_TRUE(bus_.Emit(e));
  };
  std::thread t1(emit, 1);
  // The second thread starts once the first is inside the handler and so holds the order lock.
  // That fixes which of the two goes first.
  first_inside.wait();
  std::thread t2(emit, 2);
  // The second emission has taken the order lock's handle and waits for the first.
  while (bus_.OrderLockUsers("add-cluster-patterns-v2", "r") < 2) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    // The second emission is already waiting at this point, yet its handler has not begun.
    EXPECT_THAT(trail, ElementsAre("start 1"));
  }
  release_first.count_down();
  t1.join();
  t2.join();
  EXPECT_EQ(max_active.load(), 1);
  // An overlap would put "start 2" ahead of "end 1", so this one sequence shows both the exclusion
  // and the order.
  EXPECT_THAT(trail, ElementsAre("start 1", "end 1", "start 2", "end 2"));
}

TEST(EventBus, AsynchronousDeliveriesRunOnABoundedSetOfTasks) {
  CapturingLogger log;
  auto logger = log.logger;
  constexpr int kEvents = 64;
  std::latch done(kEvents);
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto sub = std::make_shared<Recorder>("s");
  sub->on_event = [&](const EventData&) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    // Counted down after the insertion, so when the wait below returns all 64 thread ids are in
    // the set and it can be read without the mutex.
    done.count_down();
  };
  {
    // Two workers are far fewer than the 64 events, and the queue of 1024 has room for all of
    // them, so no emission meets a full queue.
    Manager bus(logger, ManagerOptions{.async_workers = 2, .async_queue = 1024});
    ASSERT_TRUE(bus.Subscribe("source-added", "node", sub));
    for (int i = 0; i < kEvents; ++i) {
      // SyncMode is left at its default, which means asynchronous delivery.
      EventData e;
      e.Type = "source-added";
      e.Scope = "node";
      e.Payload = i;
      EXPECT_TRUE(bus.Emit(e));
    }
    done.wait();
  }
  EXPECT_EQ(sub->Scopes().size(), static_cast<size_t>(kEvents));
  // One worker may happen to drain the whole queue, so the bound is at most two and not exactly
  // two. The next check adds that the publishing thread ran no handler itself.
  EXPECT_LE(threads.size(), 2u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Covers a subscriber that is alive when its event is accepted but gone when the worker gets to
// it. With a single worker held inside blocker, the event for victim is certain to be still in the
// queue.
TEST(EventBus, AsynchronousDeliveryIsSkippedOnceTheSubscriberIsGone) {
  CapturingLogger log;
  auto logger = log.logger;
  std::latch entered(1);
  std::latch release(1);
  int late_calls = 0;
  auto blocker = std::make_shared<Recorder>("blocker");
  blocker->on_event = [&](const EventData&) {
    entered.count_down();
    release.wait();
  };
  auto victim = std::make_shared<Recorder>("victim");
  victim->on_event = [&](const EventData&) { ++late_calls; };
  {
    Manager bus(logger, ManagerOptions{.async_workers = 1, .async_queue = 16});
    ASSERT_TRUE(bus.Subscribe("source-removed", "a", blocker));
    ASSERT_TRUE(bus.Subscribe("source-removed", "b", victim));
    EventData e;
    e.Type = "source-removed";
    e.Scope = "a";
    EXPECT_TRUE(bus.Emit(e));
    entered.wait();  // the only worker is busy
    e.Scope = "b";
    EXPECT_TRUE(bus.Emit(e));  // queued behind it
    // Drops the last owner while the worker is still held. Releasing the worker first would let it
    // reach the queued event with the victim alive. The emission had already returned true, so for
    // asynchronous events true means accepted, not delivered.
    victim.reset();
    release.count_down();
  }
  EXPECT_EQ(late_calls, 0);
}

// One delivery leaves three lines: the subscriber count before, one line for the subscriber with
// payload and mode, and the count after. Their texts are matched in full, so a change of wording
// has to be made here as well.
TEST(EventBus, TraceLinesNameTopicSubscriberAndPayload) {
  CapturingLogger log({.trace = true});
  auto logger = log.logger;
  Manager bus(logger);
  auto sub = std::make_shared<Recorder>("s");
  ASSERT_TRUE(bus.Subscribe("archive-file-flushed", "out", sub));
  EventData e = Sync("archive-file-flushed", "out");
  e.Payload = std::string("prefix/1");
  EXPECT_TRUE(bus.Emit(e));
  auto lines = log.Lines();
  EXPECT_THAT(
      lines, ::testing::Contains("DEBUG Event archive-file-flushed.out is about to be emitted to 1 "
                                 "subscribers"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "DEBUG Invoking subscriber s for event archive-file-flushed.out with "
                         "payload prefix/1 with sync: true"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "DEBUG Event archive-file-flushed.out invocations are completed for 1 "
                         "subscribers"));
}

// The texts are written out here so that changing a constant's value fails the test. A constant's
// name is no guide to its text: kAddClusterEventV2 stands for "add-cluster-patterns-v2".
TEST(EventTypes, CatalogueTexts) {
  EXPECT_EQ(kSourceAddedEvent, "source-added");
  EXPECT_EQ(kRemotePipelineDefAddedEvent, "remote-pipeline-def-added");
  EXPECT_EQ(kTopKBundleUpsertedEvent, "top-k-bundle-upserted");
  EXPECT_EQ(kAddClusterEventV2, "add-cluster-patterns-v2");
  EXPECT_EQ(kLogicalSourceGroupUnmappingEvent, "logical-source-group-unmapping");
  EXPECT_EQ(Topic("source-added", ""), "source-added.");
}

}  // namespace
}  // namespace fq::model::event

namespace fq::model {
namespace {

TEST(Payload, HoldsAnyValueSharedBetweenCopies) {
  Payload empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(Sprintf("%v", empty), "<nil>");

  Payload text = "prefix/1";
  // A string literal is stored as a std::string and not as a character pointer, so handlers have
  // to ask for std::string.
  ASSERT_NE(text.As<std::string>(), nullptr);
  EXPECT_EQ(*text.As<std::string>(), "prefix/1");
  // As matches the stored type and gives null for a different one, without converting.
  EXPECT_EQ(text.As<int>(), nullptr);

  Payload flag = false;
  // A stored false is a value, unlike an empty payload, which prints as <nil>.
  EXPECT_EQ(Sprintf("%v", flag), "false");

  std::vector<std::string> list = {"a", "b"};
  Payload p = list;
  Payload copy = p;
  // Compares the two pointers, not the contents: a copied payload refers to the same stored
  // object.
  EXPECT_EQ(copy.As<std::vector<std::string>>(), p.As<std::vector<std::string>>());
  EXPECT_EQ(Sprintf("%v", copy), "[a b]");

  struct Opaque {};
  // A type the formatter knows nothing about prints as a placeholder and not as an error.
  EXPECT_EQ(Sprintf("%v", Payload(Opaque{})), "{...}");

  // A shared payload is the value itself, not a copy of it; an empty pointer an empty payload.
  auto held = std::make_shared<const std::vector<std::string>>(list);
  Payload shared = Payload::Shared(held);
  EXPECT_EQ(shared.As<std::vector<std::string>>(), held.get());
  EXPECT_EQ(shared.As<std::string>(), nullptr);
  EXPECT_EQ(Sprintf("%v", shared), "[a b]");
  EXPECT_TRUE(Payload::Shared(std::shared_ptr<const int>()).empty());
}

}  // namespace
}  // namespace fq::model

namespace fq::model::event {
namespace {

struct StoreSettings {
  std::string Bucket;
  std::string SecretKey;
};
// The pointer parameter is unnamed and unread; its type alone picks this overload. The description
// is built on the first call and kept in a static, so the returned reference stays valid.
const codec::Record<StoreSettings>& DescribeRecord(const StoreSettings*) {
  static const auto r =
      codec::Record<StoreSettings>("StoreSettings")
          .Field("bucket", "Bucket", &StoreSettings::Bucket)
          .Field("secret_key", "SecretKey", &StoreSettings::SecretKey, codec::kSecret)
          .Done();
  return r;
}

TEST(EventBus, TraceLineMasksSecretFieldsOfThePayload) {
  CapturingLogger log({.trace = true});
  Manager bus(log.logger);
  auto sub = std::make_shared<Recorder>("s");
  ASSERT_TRUE(bus.Subscribe("agent-self-configuration-changed", "", sub));
  EventData e = Sync("agent-self-configuration-changed", "");
  e.Payload = StoreSettings{"archive-bucket", "do-not-print-me"};
  EXPECT_TRUE(bus.Emit(e));
  // Guards against a silent pass: if no invocation line were logged, the masking check inside the
  // loop would never run.
  bool seen = false;
  for (const auto& line : log.Lines()) {
    // Checked on all captured lines, since the secret must not leak through any other message
    // either.
    EXPECT_THAT(line, Not(HasSubstr("do-not-print-me")));
    if (line.find("Invoking subscriber s") != std::string::npos) {
      seen = true;
      EXPECT_THAT(line, HasSubstr("with payload {archive-bucket ********} with sync: true"));
    }
  }
  EXPECT_TRUE(seen);
  // The subscriber still gets the real value.
  ASSERT_NE(e.Payload.As<StoreSettings>(), nullptr);
  EXPECT_EQ(e.Payload.As<StoreSettings>()->SecretKey, "do-not-print-me");
}

}  // namespace
}  // namespace fq::model::event
