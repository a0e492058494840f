// The observer: every item is published on the event bus as a copy and passes on unchanged;
// Stop waits for observations under way.
#include "fq/graph/processors/observer/observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "fq/model/event/manager.h"
#include "graph/processors/fixture.h"
#include "graph/processors/health_values.h"

namespace fq::graph::processors {
namespace {

using testing::HealthNum;

// Checks how an observer publishes items and shuts down, using real event managers and a
// subscriber that hands each observation to a lambda. A test builds a runtime from the shared
// fixture, subscribes if it wants to see payloads, and then calls Process directly. What the
// subscriber captured and the health numbers are compared afterwards. Subscribing comes before
// Process, since the tests read the result as soon as Process returns. The last test uses two
// threads and a pair of promises to hold an observation open while Stop runs.
class FuncSubscriber final : public model::Subscriber {
 public:
  explicit FuncSubscriber(std::function<void(const ObservationPayload&)> fn) : fn_(std::move(fn)) {}
  std::string Name() const override { return "probe"; }
  void ProcessEvent(const model::EventData& event) override {
    // An event carrying another payload type yields null here and is skipped without calling the
    // function.
    if (auto* p = event.Payload.As<ObservationPayload>()) fn_(*p);
  }

 private:
  std::function<void(const ObservationPayload&)> fn_;
};

struct ObserverRun : testing::ProcessorRun {
  std::shared_ptr<model::event::Manager> events =
      std::make_shared<model::event::Manager>(log.logger);
  ObserverRuntime Observers() {
    ObserverRuntime rt;
    // Assigns only the base part of the runtime, so the event manager has to be set separately on
    // the next line.
    static_cast<frame::ProcessorView&>(rt) = View();
    rt.event_manager = events;
    return rt;
  }
};

TEST(Observer, WithoutSubscribersEveryItemIsAMissAndPasses) {
  ObserverRun run;
  auto o = NewObserver(run.Observers(), "checkout", "p");
  ASSERT_TRUE(o);
  // One log item and one metric item go through, which gives the two misses expected below.
  for (auto make : {std::function([&] { return run.Log("line"); }),
                    std::function([&] { return run.Metric(); })}) {
    auto item = make();
    auto result = (*o)->Process(Background(), *item);
    EXPECT_FALSE(result.StopProcessing);
    EXPECT_TRUE(result.Items.empty());
  }
  auto h = (*o)->Health();
  EXPECT_EQ(HealthNum(h, "miss_count"), 2);
  // No hits out of two items gives a ratio of 0, and a miss is not recorded as an error.
  EXPECT_EQ(HealthNum(h, "hit_ratio_last_one_hour"), 0);
  EXPECT_EQ(h.Metrics.Find("last_error"), nullptr);
}

TEST(Observer, WithoutAnEventManagerEveryItemIsAHitAndPasses) {
  // The no-op bus answers every emission as delivered.
  ObserverRun run;
  ObserverRuntime rt;
  static_cast<frame::ProcessorView&>(rt) = run.View();
  auto o = NewObserver(rt, "checkout", "p");
  ASSERT_TRUE(o);
  auto item = run.Log("line");
  auto result = (*o)->Process(Background(), *item);
  EXPECT_FALSE(result.StopProcessing);
  EXPECT_TRUE(result.Items.empty());
  EXPECT_EQ(run.Raw(*item), "line");
  auto h = (*o)->Health();
  EXPECT_EQ(HealthNum(h, "miss_count"), 0);
  EXPECT_EQ(HealthNum(h, "hit_ratio_last_one_hour"), 1);
}

TEST(Observer, SubscriberGetsACopyBeforeProcessReturns) {
  ObserverRun run;
  // The fallback cases compare against this exact value, so the run's clock must still read the
  // same when Process asks for the time.
  const int64_t now = item::UnixMilli(run.clock.Now());
  ObservationPayload seen;
  auto sub = std::make_shared<FuncSubscriber>([&](const ObservationPayload& p) {
    seen = p;
    // Writes into the published item on purpose: if it shared data with the original, the key
    // would show up there and the check at the end of the loop would fail.
    p.Item->GetData()->Set("touched", Value(true));
  });
  ASSERT_TRUE(run.events->Subscribe(model::kNodeObserverObservedEvent, "", sub));
  auto o = NewObserver(run.Observers(), "checkout", "the/path");
  ASSERT_TRUE(o);

  struct Case {
    std::string name;
    std::function<std::unique_ptr<item::Item>()> make;
    int64_t timestamp;
    std::string type;
  };
  const Case cases[] = {
      {"stored timestamp",
       [&] {
         auto i = run.Log("line");
         i->GetData()->Set("_timestamp", Value::Int64(42));
         return i;
       },
       42, "log"},
      {"no timestamp: processing time",
       [&] {
         auto i = run.Metric();
         i->GetData()->Erase("_timestamp");
         return i;
       },
       now, "metric"},
      {"text timestamp: processing time",
       [&] {
         auto i = run.Log("line");
         i->GetData()->Set("_timestamp", Value("soon"));
         return i;
       },
       now, "log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = c.make();
    // Nothing waits between this call and the reads of seen, so the case holds only if delivery
    // finishes inside Process.
    auto result = (*o)->Process(Background(), *item);
    EXPECT_FALSE(result.StopProcessing);
    ASSERT_TRUE(seen.Item);
    EXPECT_EQ(seen.ObserverName, "checkout");
    EXPECT_EQ(seen.Path, "the/path");
    EXPECT_EQ(seen.DataType, c.type);
    EXPECT_EQ(seen.Timestamp, c.timestamp);
    EXPECT_EQ(item->GetData()->Find("touched"), nullptr);
  }
  EXPECT_EQ(HealthNum((*o)->Health(), "hit_count"), 3);
}

TEST(Observer, StopWaitsForObservationsUnderWay) {
  ObserverRun run;
  // The subscriber fulfils entered on arrival and then blocks on release. A promise can be set
  // only once, so exactly one item may be observed in this test.
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  auto sub = std::make_shared<FuncSubscriber>([&](const ObservationPayload&) {
    entered.set_value();
    release_future.wait();
  });
  ASSERT_TRUE(run.events->Subscribe(model::kNodeObserverObservedEvent, "", sub));
  auto o = NewObserver(run.Observers(), "checkout", "");
  ASSERT_TRUE(o);
  (*o)->Start(Background());
  std::thread worker([&] {
    auto item = run.Log("line");
    (void)(*o)->Process(Background(), *item);
  });
  // Stop must not be called before the subscriber is inside its callback, otherwise there would be
  // no observation for it to wait for.
  entered.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (*o)->Stop(Background());
    stopped = true;
  });
  // The stopper is blocked until the observation ends; only then may it finish.
  EXPECT_FALSE(stopped.load());
  // Has to come before both joins: the worker is blocked in the subscriber and the stopper waits
  // for the worker's observation, so joining first would hang.
  release.set_value();
  worker.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE((*o)->IsRunning());
}

}  // namespace
}  // namespace fq::graph::processors
