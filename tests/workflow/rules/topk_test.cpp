/*
 * Exercises the top-K processor in its three agent modes. Lines matching a pattern are counted by
 * key; in standalone mode the highest counts are pushed as observations at the end of each
 * interval. In processor mode partial tables go to an aggregator through a send queue every 12 s,
 * and in aggregator mode such tables arrive as events and are added to the local counts. A fake
 * clock moves the periods along, and the results are read from a capturing pusher, a fake queue or
 * a fake aggregator.
 */
#include "fq/workflow/rules/topk/topk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aggregator.pb.h"
#include "fq/model/event/manager.h"
#include "fq/model/observation.h"
#include "support/observation_pusher.h"
#include "workflow/rules/fake_aggregator.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A pushed batch as its "%s=%d" texts and their timestamps.
struct Batch {
  std::vector<std::string> texts;
  // A set, so a size of one shows that every record of the batch has the same time.
  std::set<int64_t> stamps;
  std::string name;
};
// Flattens all groups of a batch into one list and keeps their order, which lets the tests check
// the ranking. A record without a string value appears as an empty text, and the name is that of
// the last group with attributes.
Batch Summary(const model::Observations& batch) {
  Batch b;
  for (const auto& g : batch.Groups) {
    if (g->Attributes) b.name = g->Attributes->Name;
    for (const auto& o : g->Observations) {
      b.texts.push_back(o->StringValue.value_or(""));
      b.stamps.insert(o->Timestamp);
    }
  }
  return b;
}

using Pushes = fq::test::ObservationPusher;

// A lower limit of 0 lets every counted key through, since a count has to be above the limit to be
// reported. The source and name set here come back in processor mode as the request's source id
// and rule name.
model::TopKDef Def(std::string pattern, int64_t k = 10, int64_t lower = 0) {
  model::TopKDef d;
  auto attrs = std::make_shared<model::ObservationAttributes>();
  attrs->Name = "requests.topk";
  attrs->Source = "group";
  d.Attributes = attrs;
  d.Pattern = Regex::MustCompile(pattern);
  d.K = k;
  d.LowerLimit = lower;
  d.Interval = 60s;
  return d;
}

// Builds a new log for each pass, because Process takes it by reference.
void Feed(ptypes::LogProcessor& p, std::string_view line, int times) {
  for (int i = 0; i < times; ++i) {
    auto log = Raw(line);
    p.Process(log);
  }
}

TEST(TopKProcessor, KeysFromNamedGroups) {
  struct Case {
    std::string pattern, line;
    bool stops;
    std::string separator;
    std::string key;
  };
  // Only named groups form the key, joined with a comma unless a separator is set. A pattern with
  // no named group counts its matches under the empty key, reported as =1. An optional group that
  // matched nothing leaves an empty part, as in x with a trailing comma. A line that doesn't match
  // is stopped and nothing is reported.
  const Case cases[] = {
      {R"((?P<a>\w+)-(\w+)-(?P<c>\w+))", "x-y-z", false, "", "x,z"},
      {R"((?P<a>\w+)-(\w+)-(?P<c>\w+))", "x-y-z", false, " / ", "x / z"},
      {R"((\w+)-(\w+))", "x-y", false, "", ""},
      {R"((?P<a>\w+)-(?P<b>\d+)?)", "x-", false, "", "x,"},
      {R"((?P<a>\d+))", "no digits", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.line);
    Env env;
    auto pushes = std::make_shared<Pushes>();
    auto def = Def(c.pattern);
    def.Separator = c.separator;
    auto p = topk::NewForAgentMode(env.Static(), "wf-src-rule", def,
                                   {.pusher = pushes, .mode = "standalone"});
    ASSERT_TRUE(p);
    frame::NoOpHead head;
    ASSERT_TRUE((*p)->Start(head));
    auto log = Raw(c.line);
    EXPECT_EQ((*p)->Process(log).StopProcessing, c.stops);
    ASSERT_TRUE((*p)->Stop(Background()));  // reports the unfinished period
    if (c.stops) {
      EXPECT_THAT(pushes->Batches(), IsEmpty());
    } else {
      ASSERT_EQ(pushes->Batches().size(), 1u);
      EXPECT_THAT(Summary(pushes->Batches()[0]).texts, ElementsAre(c.key + "=1"));
    }
  }
}

TEST(TopKProcessor, LowerLimitAndKPerInterval) {
  Env env;
  auto pushes = std::make_shared<Pushes>();
  // K is 3 and the lower limit is 5.
  auto p = topk::NewForAgentMode(env.Static(), "wf-src-rule", Def(R"((?P<k>\w+))", 3, 5),
                                 {.pusher = pushes, .mode = "standalone"});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "wf-src-rule-topk");
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  Feed(**p, "five", 5);
  Feed(**p, "six", 6);
  for (int i = 0; i < 8; ++i) Feed(**p, "k" + std::to_string(i), 10 + i);
  // Health counts all ten keys held, including five, whose count is not above the limit; limit and
  // K apply only when the report is made.
  EXPECT_EQ(Num((*p)->Health(), "items"), 10);
  env.clock.Advance(60s);
  ASSERT_TRUE(pushes->WaitForBatches(1));
  auto b = Summary(pushes->Batches()[0]);
  // The eight k keys have counts 10 to 17, so the best three are k7, k6 and k5. six is above the
  // limit but doesn't make the first three.
  EXPECT_THAT(b.texts, ElementsAre("k7=17", "k6=16", "k5=15"));
  EXPECT_EQ(b.stamps.size(), 1u);  // one report time for every record
  EXPECT_EQ(b.name, "requests.topk");
  // Reporting empties the table, so the next period counts from zero.
  EXPECT_EQ(Num((*p)->Health(), "items"), 0);
  // Only six passes the limit of five.
  Feed(**p, "five", 5);
  Feed(**p, "six", 6);
  env.clock.Advance(60s);
  // The wait is for the total number of batches so far, not for new ones.
  ASSERT_TRUE(pushes->WaitForBatches(2));
  EXPECT_THAT(Summary(pushes->Batches()[1]).texts, ElementsAre("six=6"));
  // A period without lines pushes nothing; Stop reports nothing more.
  env.clock.Advance(60s);
  ASSERT_TRUE((*p)->Stop(Background()));
  EXPECT_EQ(pushes->Batches().size(), 2u);
  auto h = (*p)->Health();
  // The processor has been stopped by now, and its health says so.
  EXPECT_EQ(h.Status, "nok");
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "wf-src-rule-topk");
}

TEST(TopKProcessor, BoundsTheKeysOfAPeriod) {
  Env env;
  auto pushes = std::make_shared<Pushes>();
  auto p = topk::NewForAgentMode(env.Static(), "wf-src-rule", Def(R"((?P<k>\w+))", 1),
                                 {.pusher = pushes, .mode = "standalone"});
  ASSERT_TRUE(p);
  // Ten more distinct keys than a period may hold. The last ten are dropped and counted as such,
  // while a key already in the table goes on counting, so k0 reaches 2.
  for (size_t i = 0; i < topk::kMaxKeysPerPeriod + 10; ++i) Feed(**p, "k" + std::to_string(i), 1);
  Feed(**p, "k0", 1);  // a known key still counts
  auto h = (*p)->Health();
  EXPECT_EQ(Num(h, "items"), static_cast<double>(topk::kMaxKeysPerPeriod));
  EXPECT_EQ(Num(h, "dropped_keys"), 10);
  frame::NoOpHead head;
  // The lines were counted before Start. Starting and stopping at once reports them as an
  // unfinished period, and with K at 1 only k0 is left, since all other keys have a count of 1.
  ASSERT_TRUE((*p)->Start(head));
  ASSERT_TRUE((*p)->Stop(Background()));
  EXPECT_THAT(Summary(pushes->Batches()[0]).texts, ElementsAre("k0=2"));
}

TEST(TopKProcessor, AQueueThatCannotStartOrStopIsLogged) {
  Env env;
  auto agg = std::make_shared<FakeAggregator>();
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  rt->fake_queues = true;
  auto p = topk::NewForAgentMode(rt, "wf-src-rule", Def(R"((?P<k>\w+))", 10, 2),
                                 {.aggregator = agg, .mode = "processor"});
  ASSERT_TRUE(p);
  // The queue is created along with the processor, so it can be told to refuse before Start.
  rt->Queues().at(0)->refuse = true;
  frame::NoOpHead head;
  // A refusing queue fails neither Start nor Stop; the errors appear in the log only.
  ASSERT_TRUE((*p)->Start(head));
  EXPECT_TRUE(env.log->Has("wf-src-rule-topk could not start its send queue, err: "
                           "async_sender.wf-src-rule-topk refuses to start"));
  ASSERT_TRUE((*p)->Stop(Background()));
  EXPECT_TRUE(env.log->Has("wf-src-rule-topk could not stop its send queue, err: "
                           "async_sender.wf-src-rule-topk refuses to stop"));
}

TEST(TopKProcessor, TheSendQueueStartsWithThePipesRunContext) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  rt->fake_queues = true;
  auto p = topk::NewForAgentMode(
      rt, "wf-src-rule", Def(R"((?P<k>\w+))", 10, 2),
      {.aggregator = std::make_shared<FakeAggregator>(), .mode = "processor"});
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithCancel(Background());
  // The head carries the run's context, and that is the one the send queue has to be started with.
  frame::NoOpHead head(ctx);
  ASSERT_TRUE((*p)->Start(head));
  auto q = rt->Queues().at(0);
  EXPECT_TRUE(q->StartedUnder(cancel)) << "the queue runs under the run's context";
  ASSERT_TRUE((*p)->Stop(Background()));
}

TEST(TopKProcessor, ProcessorSendsPartialTablesAndSumsQueuedOnes) {
  Env env;
  auto agg = std::make_shared<FakeAggregator>();
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  rt->fake_queues = true;
  auto p = topk::NewForAgentMode(rt, "wf-src-rule", Def(R"((?P<k>\w+))", 10, 2),
                                 {.aggregator = agg, .mode = "processor"});
  ASSERT_TRUE(p);
  auto q = rt->Queues().at(0);
  EXPECT_EQ(q->name, "wf-src-rule-topk");
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  Feed(**p, "a", 3);
  Feed(**p, "b", 2);  // not above the limit in this partial period
  // Partial tables leave every 12 s although the interval is 60 s. The time is taken before the
  // clock moves, so that it names the exact tick.
  const WallTime at = env.clock.Now() + 12s;
  env.clock.Advance(12s);
  ASSERT_TRUE(q->WaitAdded(1));
  std::vector<QueueEntry> batch;
  {
    // The queue is filled from the processor's own thread, so the entries are copied under its
    // lock and the copy is used from here on.
    std::lock_guard lock(q->mu);
    batch = q->added;
  }
  // An entry that could not be sent expires one full interval after its table was made.
  EXPECT_EQ(batch[0].Expiration, at + 60s);
  // Data hides its type; the cast holds because this processor queues only top-K requests.
  const auto* first = static_cast<const rpc::v1::AddToTopKRequest*>(batch[0].Data.get());
  EXPECT_EQ(first->source_id(), "group");
  EXPECT_EQ(first->rule_name(), "requests.topk");
  EXPECT_THAT(first->topk_items(), UnorderedElementsAre(Pair("a", 3)));
  auto more = std::make_shared<rpc::v1::AddToTopKRequest>();
  (*more->mutable_topk_items())["a"] = 4;
  (*more->mutable_topk_items())["c"] = 7;
  // Calls the send function directly with two queued tables, a=3 and then a=4 with c=7. They go
  // out as one request with a=7 and c=7, so the aggregator sees a single call.
  batch.push_back({more, {}});
  agg->SetDown(true);
  auto failed = q->send(batch);
  EXPECT_TRUE(failed.Err);
  // A failed send hands back both original entries, not the merged one, so they can be tried
  // again.
  EXPECT_EQ(failed.Undelivered.size(), 2u);
  EXPECT_TRUE(env.log->Has("Failed to send top-K request (items=2) to aggregator"));
  agg->SetDown(false);
  EXPECT_FALSE(q->send(batch).Err);
  ASSERT_EQ(agg->TopK().size(), 1u);
  EXPECT_THAT(agg->TopK()[0].topk_items(), UnorderedElementsAre(Pair("a", 7), Pair("c", 7)));
  ASSERT_TRUE((*p)->Stop(Background()));
}

TEST(TopKProcessor, ProcessorThroughTheRetryQueue) {
  Env env;
  auto agg = std::make_shared<FakeAggregator>();
  // No fake queue here, so the table goes through the real one to the aggregator.
  auto p = topk::NewForAgentMode(env.Static(), "wf-src-rule", Def(R"((?P<k>\w+))"),
                                 {.aggregator = agg, .mode = "processor"});
  ASSERT_TRUE(p);
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  Feed(**p, "a", 2);
  env.clock.Advance(12s);
  ASSERT_TRUE(agg->WaitForTopK(1));
  EXPECT_THAT(agg->TopK()[0].topk_items(), UnorderedElementsAre(Pair("a", 2)));
  // Counted after the last tick, so only Stop can send it. The second request holds b alone
  // because the first send emptied the table.
  Feed(**p, "b", 1);
  auto [deadline, cancel] = WithTimeout(Background(), 30s);
  ASSERT_TRUE((*p)->Stop(deadline));
  ASSERT_TRUE(agg->WaitForTopK(2));
  EXPECT_THAT(agg->TopK()[1].topk_items(), UnorderedElementsAre(Pair("b", 1)));
}

TEST(TopKProcessor, AggregatorAddsProcessorTables) {
  Env env;
  auto bus = std::make_shared<model::event::Manager>(env.log);
  auto pushes = std::make_shared<Pushes>();
  auto p = topk::NewForAgentMode(env.Static(), "wf-src-rule", Def(R"((?P<k>\w+))"),
                                 {.pusher = pushes, .events = bus, .mode = "aggregator"});
  ASSERT_TRUE(p);
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  Feed(**p, "a", 1);
  rpc::v1::AddToTopKRequest req;
  (*req.mutable_topk_items())["a"] = 5;
  (*req.mutable_topk_items())["b"] = 2;
  // The event key is the source and the rule name joined by a bar, matching the attributes set in
  // Def.
  bus->Emit({std::string(model::kTopKItemsReceivedEvent), "group|requests.topk", req, true, true});
  // A payload of another type is logged and leaves the counts as they are.
  bus->Emit({std::string(model::kTopKItemsReceivedEvent), "group|requests.topk",
             std::string("junk"), true, true});
  EXPECT_TRUE(
      env.log->Has("wf-src-rule-topk got a topk-items-received event with invalid payload "
                   "type"));
  env.clock.Advance(60s);
  ASSERT_TRUE(pushes->WaitForBatches(1));
  // The processor's own line gives a=1 and the event adds 5, hence 6; b comes from the event
  // alone.
  EXPECT_THAT(Summary(pushes->Batches()[0]).texts, ElementsAre("a=6", "b=2"));
  ASSERT_TRUE((*p)->Stop(Background()));
  // Stop ends the subscription, so the topic has no listener left on the bus.
  EXPECT_FALSE(bus->HasTopic(model::kTopKItemsReceivedEvent, "group|requests.topk"));
}

}  // namespace
}  // namespace fq::workflow::rules::test
