/*
 * Tests the generator that counts distinct values of one log field, in each of its modes.
 * Standalone it reports an estimate to a collector at each interval; as a processor it sends
 * partial sketches through a queue to the aggregator; as an aggregator it merges sketches that
 * arrive as events into its own. The helpers turn values into base64 sketches and back into
 * estimates, so requests can be made and judged without comparing bytes. Timed steps follow one
 * order: wait until the fake clock has a timer, advance it, then wait for the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aggregator.pb.h"
#include "fq/codec/json.h"
#include "fq/metrics/sketch/hll.h"
#include "fq/model/event/manager.h"
#include "fq/workflow/rules/rules.h"
#include "workflow/rules/fake_aggregator.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using metrics::sketch::DistinctCounter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The source id and the field make up the generator's name, here "group|user_distinct.count",
// which the tests use as statistic name, event key and queue name. The collector, aggregator or
// event bus is added by the test that needs it.
DistinctCountConfig Config(std::string mode) {
  DistinctCountConfig c;
  c.tag = "tag";
  c.src_id = "group";
  c.field = "user";
  c.mode = std::move(mode);
  c.interval = 60s;
  return c;
}

// Sends one log per value and checks that the generator does not stop the log on its way through
// the pipe.
void Lines(ptypes::LogProcessor& p, std::initializer_list<const char*> users) {
  for (const char* u : users) {
    auto line = WithFields({{"user", u}});
    EXPECT_FALSE(p.Process(line).StopProcessing);
  }
}

// Undoes the transport form: base64, then the binary sketch, then its estimate. An unreadable
// sketch marks the test as failed and yields 0.
uint64_t EstimateOf(const std::string& base64) {
  auto bytes = codec::DecodeStdBase64(base64, true);
  EXPECT_TRUE(bytes);
  auto s = DistinctCounter::Unmarshal(std::string_view(*bytes));
  EXPECT_TRUE(s) << s.error().message();
  return s ? s->Estimate() : 0;
}

// Builds a sketch in the same form a processor sends, so it can be put straight into a request.
std::string SketchOf(std::initializer_list<const char*> values) {
  auto s = DistinctCounter::New();
  for (const char* v : values) s.Insert(v);
  const auto b = s.MarshalBinary();
  return codec::EncodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

TEST(DistinctCountStatGenerator, StandaloneReportsEachIntervalAndResets) {
  Env env;
  auto sc = std::make_shared<CaptureCollector>();
  auto c = Config("standalone");
  c.collector = sc;
  auto g = NewDistinctCountStatGenerator(env.Static(), c);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Name(), "group|user_distinct.count");
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  Lines(**g, {"alice", "bob", "alice", ""});
  // A log without the field is not the same as one with an empty value: it raises the processed
  // count to 5 but leaves the estimate at 3.
  model::Log bare;
  (*g)->Process(bare);
  // The report task arms its timer on its own schedule, so advancing earlier could miss it.
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  env.clock.Advance(60s);
  ASSERT_TRUE(sc->WaitFor(1));
  EXPECT_EQ(sc->Merged().at("group|user_distinct.count"), 3);  // alice, bob and ""
  // No lines came in since the first report, and the interval is still reported, with 0. This also
  // shows that the sketch was emptied.
  env.clock.Advance(60s);
  ASSERT_TRUE(sc->WaitFor(2));
  EXPECT_EQ(sc->Merged().at("group|user_distinct.count"), 0);
  auto h = (*g)->Health();
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "group|user_distinct.count");
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 5);
  EXPECT_NE(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
  ASSERT_TRUE((*g)->Stop(Background()));
}

TEST(DistinctCountStatGenerator, ProcessorSendsPartialSketchesThroughTheAggregator) {
  Env env;
  // The runtime's mode and the config's mode are set separately, and both name the processor here.
  env.mode = "processor";
  auto agg = std::make_shared<FakeAggregator>();
  auto c = Config("processor");
  c.aggregator = agg;
  auto g = NewDistinctCountStatGenerator(env.Static(), c);
  ASSERT_TRUE(g);
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  Lines(**g, {"alice", "bob", "alice"});
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  env.clock.Advance(12s);  // a fifth of the interval
  ASSERT_TRUE(agg->WaitForDistinct(1));
  auto sent = agg->Distinct();
  EXPECT_EQ(sent[0].source_id(), "group");
  // The rule name travels without the source id, which has a field of its own in the request.
  EXPECT_EQ(sent[0].rule_name(), "user_distinct.count");
  EXPECT_EQ(EstimateOf(sent[0].sketch()), 2u);
  // The last partial interval reaches the aggregator at Stop.
  Lines(**g, {"carol"});
  // The send queue is the real one here, so Stop gets a context with time left to deliver the last
  // sketch.
  auto [deadline, cancel] = WithTimeout(Background(), 30s);
  ASSERT_TRUE((*g)->Stop(deadline));
  ASSERT_TRUE(agg->WaitForDistinct(2));
  // The estimate is 1 rather than 3, because each request covers just the values since the one
  // before.
  EXPECT_EQ(EstimateOf(agg->Distinct()[1].sketch()), 1u);
}

TEST(DistinctCountStatGenerator, AQueueThatCannotStartOrStopIsLogged) {
  Env env;
  env.mode = "processor";
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  // With fake queues the test can reach the generator's queue and make it refuse.
  rt->fake_queues = true;
  auto c = Config("processor");
  c.aggregator = std::make_shared<FakeAggregator>();
  auto g = NewDistinctCountStatGenerator(rt, c);
  ASSERT_TRUE(g);
  ASSERT_EQ(rt->Queues().size(), 1u);
  // Has to be set after the generator has made its queue and before Start calls it.
  rt->Queues()[0]->refuse = true;
  frame::NoOpHead head;
  // A queue that fails to start does not fail the generator: Start and Stop both succeed and the
  // errors go to the log.
  ASSERT_TRUE((*g)->Start(head));
  const std::string name = (*g)->Name();
  EXPECT_TRUE(env.log->Has(name + " could not start its send queue, err: "
                                  "async_sender.group|user_distinct.count refuses to start"));
  ASSERT_TRUE((*g)->Stop(Background()));
  EXPECT_TRUE(env.log->Has(name + " could not stop its send queue, err: "
                                  "async_sender.group|user_distinct.count refuses to stop"));
}

TEST(DistinctCountStatGenerator, TheSendQueueStartsWithThePipesRunContext) {
  Env env;
  env.mode = "processor";
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  rt->fake_queues = true;
  auto c = Config("processor");
  c.aggregator = std::make_shared<FakeAggregator>();
  auto g = NewDistinctCountStatGenerator(rt, c);
  ASSERT_TRUE(g);
  ASSERT_EQ(rt->Queues().size(), 1u);
  auto [ctx, cancel] = WithCancel(Background());
  frame::NoOpHead head(ctx);
  ASSERT_TRUE((*g)->Start(head));
  auto q = rt->Queues()[0];
  // The check itself cancels the context, so nothing that needs a live run may follow it.
  EXPECT_TRUE(q->StartedUnder(cancel)) << "the queue runs under the run's context";
  ASSERT_TRUE((*g)->Stop(Background()));
}

TEST(DistinctCountStatGenerator, QueuedRequestsAreMergedIntoOne) {
  Env env;
  env.mode = "processor";
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  rt->fake_queues = true;
  auto agg = std::make_shared<FakeAggregator>();
  auto c = Config("processor");
  c.aggregator = agg;
  auto g = NewDistinctCountStatGenerator(rt, c);
  ASSERT_TRUE(g);
  ASSERT_EQ(rt->Queues().size(), 1u);
  auto q = rt->Queues()[0];
  EXPECT_EQ(q->name, "group|user_distinct.count");
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  Lines(**g, {"a", "b"});
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  // Taken before the clock moves, since Now() already includes the 12 seconds afterwards.
  const WallTime reported = env.clock.Now() + 12s;
  env.clock.Advance(12s);
  ASSERT_TRUE(q->WaitAdded(1));
  std::vector<QueueEntry> batch;
  {
    // The lock lasts for this block alone; the queue takes the same mutex when the generator adds
    // its final report.
    std::lock_guard lock(q->mu);
    ASSERT_EQ(q->added.size(), 1u);
    EXPECT_EQ(q->added[0].Expiration, reported + 60s);  // one interval, not one report period
    batch = q->added;
  }
  // Two more requests, as an outage would leave them queued, one of them no sketch at all.
  auto second = std::make_shared<rpc::v1::AddToDistinctCountRequest>();
  // Shares "b" with the queued sketch of "a" and "b", so a true merge gives 3 where adding the
  // estimates would give 4.
  second->set_sketch(SketchOf({"b", "c"}));
  auto broken = std::make_shared<rpc::v1::AddToDistinctCountRequest>();
  broken->set_sketch("***");
  batch.push_back({second, {}});
  batch.push_back({broken, {}});

  // The whole batch comes back while the aggregator is down, the undecodable entry included, so
  // the same three entries can be sent again.
  agg->SetDown(true);
  auto failed = q->send(batch);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Undelivered.size(), 3u);  // all kept for the retry
  agg->SetDown(false);
  // The second try sends one request for all three entries. The undecodable one is logged and left
  // out, without turning the batch into an error.
  auto ok = q->send(batch);
  EXPECT_FALSE(ok.Err);
  ASSERT_EQ(agg->Distinct().size(), 1u);
  EXPECT_EQ(agg->Distinct()[0].source_id(), "group");
  EXPECT_EQ(EstimateOf(agg->Distinct()[0].sketch()), 3u);  // a, b, c
  EXPECT_TRUE(
      env.log->Has("Failed to decode sketch, err: failed to base64 decode distinct "
                   "count sketch: ***"));
  ASSERT_TRUE((*g)->Stop(Background()));
  std::lock_guard lock(q->mu);
  // One entry came from the 12-second report and one from Stop, which reports although no values
  // arrived in between.
  EXPECT_EQ(q->added.size(), 2u);  // the final report
  EXPECT_EQ(q->stops, 1);
}

TEST(DistinctCountStatGenerator, AggregatorMergesProcessorSketches) {
  Env env;
  env.mode = "aggregator";
  auto bus = std::make_shared<model::event::Manager>(env.log);
  auto sc = std::make_shared<CaptureCollector>();
  auto c = Config("aggregator");
  c.events = bus;
  c.collector = sc;
  auto g = NewDistinctCountStatGenerator(env.Static(), c);
  ASSERT_TRUE(g);
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  Lines(**g, {"alice"});
  auto emit = [&](model::Payload p) {
    // The key after the event name is the generator's full name; it is what ties the event to this
    // subscriber.
    bus->Emit({std::string(model::kAddDistinctCountEvent), "group|user_distinct.count",
               std::move(p), true, true});
  };
  rpc::v1::AddToDistinctCountRequest req;
  req.set_sketch(SketchOf({"alice", "bob", "carol"}));
  emit(req);
  rpc::v1::AddToDistinctCountRequest bad;
  bad.set_sketch("not base64!");
  emit(bad);
  // Valid base64 this time, so it passes the first decoding step and fails in the sketch's own
  // format check.
  bad.set_sketch(codec::EncodeBase64("\x01\x10"));  // too short
  emit(bad);
  // A payload of another type is logged and counted as a miss; the sketch stays as it was.
  emit(std::string("no request"));
  // The log is read straight after the emits, without waiting, so the events have to be handled by
  // the time Emit returns.
  EXPECT_TRUE(env.log->Has("failed to binary unmarshal distinct count sketch"));
  EXPECT_TRUE(env.log->Has("too short binary"));
  EXPECT_TRUE(env.log->Has("Event payload is not svc.AddToDistinctCountRequest"));
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  env.clock.Advance(60s);
  ASSERT_TRUE(sc->WaitFor(1));
  // "alice" came both as a local line and inside the sketch and counts once.
  EXPECT_EQ(sc->Merged().at("group|user_distinct.count"), 3);
  EXPECT_EQ(Num((*g)->Health(), "num_logs_processed_count"), 5);  // 2 hits, 3 misses
  ASSERT_TRUE((*g)->Stop(Background()));
  // Stop has to end the subscription, or the bus would keep a topic for a generator that no longer
  // runs.
  EXPECT_FALSE(bus->HasTopic(model::kAddDistinctCountEvent, "group|user_distinct.count"));
}

// A bus that refuses every subscription.
class RefusingBus final : public model::EventManager {
 public:
  bool Emit(const model::EventData&) override { return false; }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Errorf("bus closed");
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}
};

TEST(DistinctCountStatGenerator, FailedSubscriptionLeavesItIdleAndOtherModesOnlyCollect) {
  Env env;
  // The runtime stays "standalone" in this test; it is the config's mode that makes the generator
  // subscribe.
  auto c = Config("aggregator");
  c.events = std::make_shared<RefusingBus>();
  auto g = NewDistinctCountStatGenerator(env.Static(), c);
  ASSERT_TRUE(g);
  frame::NoOpHead head;
  // A refused subscription does not fail Start. The generator logs the reason, reports itself as
  // not running and can still be stopped.
  ASSERT_TRUE((*g)->Start(head));
  EXPECT_TRUE(
      env.log->Has("Failed to create distinct count aggregator group|user_distinct.count "
                   "because event subscription for add-distinct-count failed: bus closed"));
  EXPECT_EQ((*g)->Health().Metrics.Find("running")->AsBool(), false);
  EXPECT_EQ(env.clock.Armed(), 0u);  // no report task
  ASSERT_TRUE((*g)->Stop(Background()));

  auto sc = std::make_shared<CaptureCollector>();
  auto archiver = Config("archiver");
  archiver.collector = sc;
  auto a = NewDistinctCountStatGenerator(env.Static(), archiver);
  ASSERT_TRUE((*a)->Start(head));
  Lines(**a, {"x"});
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  env.clock.Advance(60s);
  ASSERT_TRUE((*a)->Stop(Background()));
  // Checked after Stop, so a late final report would be caught as well. The timer did run in this
  // mode, but nothing reached the collector.
  EXPECT_TRUE(sc->Merged().empty());
}

}  // namespace
}  // namespace fq::workflow::rules::test
