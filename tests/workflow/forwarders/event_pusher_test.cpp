/*
 * Feeds lines with attached objects to an event pusher and checks what a recording destination
 * receives, one batch per event. Process builds the event and queues it, and a task of the
 * pusher's own does the pushing, so tests wait for the destination or stop the pusher before they
 * look at results. Holding the destination fills the queue, which shows what a stop does with
 * events in flight, queued and waiting for room.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/model/k8s_event.h"
#include "fq/model/k8s_event_object.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "workflow/forwarders/fixture.h"

namespace fq::workflow::forwarders::test {
namespace {

// Carries two different UIDs: the event's own becomes the EventID tag, while that of the involved
// object, "pod-uid", becomes pod_id when the kind is Pod.
model::Log Watch(std::string kind, std::string ns, std::string uid) {
  model::WatchedEvent ev;
  ev.Type = "ADDED";
  ev.Object.Metadata.UID = std::move(uid);
  ev.Object.InvolvedObject.Kind = std::move(kind);
  ev.Object.InvolvedObject.Namespace = std::move(ns);
  ev.Object.InvolvedObject.Name = "web-1";
  ev.Object.InvolvedObject.UID = "pod-uid";
  ev.Object.Reason = "Started";
  model::Log l = Line("");
  l.Timestamp = 42;
  l.Object = Value::MakeObject<model::WatchedEventObject<model::WatchedEvent>>(std::move(ev));
  l.ObjectType = "K8sEvent";
  return l;
}

struct Events {
  Env env;
  std::shared_ptr<RecordingPusher> out = std::make_shared<RecordingPusher>();
  std::shared_ptr<ptypes::LogProcessor> p;
  frame::NoOpHead head;
  Events() {
    auto a = std::make_shared<model::ObservationAttributes>();
    a->Name = "wf.event-forward";
    a->LogType = "event";
    // A tag that none of the pushed events may show: their custom tags are made per event and not
    // taken over from the attributes given here.
    a->CustomTags = {{"from", "provider"}};
    auto made = NewEventPusher(env.ForwarderView(), "event-forwarder-pipe-wf-group", out, a);
    EXPECT_TRUE(made);
    p = *made;
    EXPECT_TRUE(p->Start(head));
  }
  ~Events() { (void)p->Stop(Background()); }
};

TEST(EventPusher, WatchEventsCarryTheirKubernetesTags) {
  struct Case {
    std::string kind;
    std::map<std::string, std::string> tags;
  };
  const Case cases[] = {
      {"Pod",
       {{"controllerKind", "Pod"},
        {"namespace_name", "ns1"},
        {"pod_name", "web-1"},
        {"pod_id", "pod-uid"},
        {"logicalSource", "K8s,ns1,Pod,,"}}},
      {"Deployment",
       {{"controllerKind", "Deployment"},
        {"namespace_name", "ns1"},
        {"logicalSource", "K8s,ns1,Deployment,,"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Events t;
    auto l = Watch(c.kind, "ns1", "ev-uid");
    EXPECT_FALSE(t.p->Process(l).Error);
    ASSERT_TRUE(t.out->WaitForAttempted(1));
    const auto& g = *t.out->Attempted()[0].Groups.at(0);
    // Compares the whole map, so it also proves that the pod tags are absent for a Deployment and
    // that "from" is gone.
    EXPECT_EQ(g.Attributes->CustomTags, c.tags);
    EXPECT_EQ(g.Attributes->Name, "wf.event-forward");
    const auto& o = *g.Observations.at(0);
    EXPECT_EQ(o.Timestamp, 42);
    EXPECT_EQ(o.Tags.at("EventType"), "K8sEvent");
    EXPECT_EQ(o.Tags.at("EventID"), "ev-uid");
    // Nested fields are flattened to dotted keys, so object.reason is a single entry.
    const TextMap* flat = o.Object.AsTextMap();
    ASSERT_NE(flat, nullptr) << o.Object.TypeName();
    EXPECT_EQ(*flat->Find("object.reason"), "Started");
    EXPECT_EQ(*flat->Find("object.involvedObject.kind"), c.kind);
    ASSERT_TRUE(t.p->Stop(Background()));  // the push has been counted once the task ended
    EXPECT_EQ(t.p->Health().Metrics.Find("count")->AsFloat64(), 1.0);
  }
}

TEST(EventPusher, OtherObjectsGoAsJsonWithAFreshIdEach) {
  Events t;
  auto l = Line("");
  ValueMap m;
  m.Set("a", Value::Int(1));
  l.Object = Value(std::move(m));
  l.ObjectType = "custom";
  t.p->Process(l);
  // The same line again: the ID is made per call, not derived from the content.
  t.p->Process(l);
  ASSERT_TRUE(t.out->WaitForAttempted(2));
  auto b = t.out->Attempted();
  const auto& o1 = *b[0].Groups[0]->Observations[0];
  const auto& o2 = *b[1].Groups[0]->Observations[0];
  EXPECT_EQ(o1.StringValue, R"({"a":1})");
  // The length of a UUID in text form: 32 digits and 4 hyphens.
  EXPECT_EQ(o1.Tags.at("EventID").size(), 36u);
  EXPECT_NE(o1.Tags.at("EventID"), o2.Tags.at("EventID"));
  EXPECT_TRUE(b[0].Groups[0]->Attributes->CustomTags.empty());
}

TEST(EventPusher, LinesWithoutAnObjectAndTypeGoOnUnpushed) {
  Events t;
  auto plain = Line("text");
  // Has an object but no type, which is not enough: an event needs both.
  auto untyped = Line("");
  untyped.Object = Value("x");
  EXPECT_FALSE(t.p->Process(plain).Error);
  EXPECT_FALSE(t.p->Process(untyped).Error);
  // Once the pusher has stopped, no late push can slip in after the check for an empty
  // destination. The stopped state is also what the last call needs.
  ASSERT_TRUE(t.p->Stop(Background()));
  EXPECT_TRUE(t.out->Attempted().empty());
  auto r = t.p->Process(plain);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "eventPusher is not in running state");
}

TEST(EventPusher, AFullQueueHoldsTheLineAndStopDropsWhatWaits) {
  Events t;
  t.out->Hold(true);
  auto l = Watch("Pod", "ns1", "u");
  t.p->Process(l);
  ASSERT_TRUE(t.out->WaitForAttempts(1));  // the task is held by the destination
  // With one event in flight, these 100 fill the queue exactly, without blocking this thread.
  for (int i = 0; i < 100; ++i) t.p->Process(l);
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    t.p->Process(l);  // the 102nd waits for room
    returned = true;
  });
  // On a thread of its own, so this one stays free to release the destination. Should the stop
  // come before the blocked line, that line is refused and returns just the same.
  std::thread stopper([&] { (void)t.p->Stop(Background()); });
  // The stop ends the wait of the blocked line even while the destination still holds.
  blocked.join();
  EXPECT_TRUE(returned);
  t.out->Hold(false);
  stopper.join();
  EXPECT_EQ(t.out->Attempted().size(), 1u);  // only the one in flight
}

// The event in flight carries its line's acknowledgement to the destination; the events still
// queued at the stop, and one that waited for room, give their lines up.
TEST(EventPusher, TheStopGivesUpTheLinesOfTheEventsNotPushed) {
  Events t;
  t.out->Hold(true);
  auto l = Watch("Pod", "ns1", "u");
  // Index 0 is the event in flight, 1 to 100 are queued and 101 waits for room, so the final loop
  // covers 101 lines given up.
  std::vector<model::CompletionRef> acks;
  auto process = [&] {
    acks.push_back(std::make_shared<model::Completion>(nullptr));
    l.Ack = acks.back();
    t.p->Process(l);
  };
  process();
  ASSERT_TRUE(t.out->WaitForAttempts(1));
  for (int i = 0; i < 100; ++i) process();
  acks.push_back(std::make_shared<model::Completion>(nullptr));
  // The acknowledgement is added to the list beforehand and captured by value, and the thread
  // builds its own line, so the two threads share neither `acks` nor `l`.
  std::thread blocked([&, ack = acks.back()] {
    model::Log waits = Watch("Pod", "ns1", "w");
    waits.Ack = ack;
    t.p->Process(waits);  // waits for room until the stop
  });
  std::thread stopper([&] { (void)t.p->Stop(Background()); });
  blocked.join();
  t.out->Hold(false);
  stopper.join();
  const auto attempted = t.out->Attempted();
  ASSERT_EQ(attempted.size(), 1u);
  EXPECT_THAT(attempted[0].PushOptions.Acks, ::testing::ElementsAre(acks[0]));
  EXPECT_FALSE(acks[0]->abandoned());
  for (size_t i = 1; i < acks.size(); ++i) EXPECT_TRUE(acks[i]->abandoned()) << "event " << i;
}

TEST(EventPusher, AFailedPushIsCounted) {
  Events t;
  t.out->Fail("destination refused");
  auto l = Watch("Pod", "ns1", "u");
  t.p->Process(l);
  ASSERT_TRUE(t.out->WaitForAttempted(1));
  // The outcome is counted after the destination has answered; stopping first makes the numbers
  // final.
  ASSERT_TRUE(t.p->Stop(Background()));
  auto h = t.p->Health();
  EXPECT_EQ(h.Metrics.Find("error.count.ten_minutes")->AsFloat64(), 1.0);
  EXPECT_EQ(h.Metrics.Find("count")->AsFloat64(), 0.0);
  EXPECT_TRUE(t.env.log->Has("Failed to push event, err: destination refused"));
}

}  // namespace
}  // namespace fq::workflow::forwarders::test
