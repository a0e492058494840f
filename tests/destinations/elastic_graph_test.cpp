// The graph's Elasticsearch output against the fake Elasticsearch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "fakes/elastic/elastic_fake.h"
#include "fq/destinations/elastic/graph.h"
#include "fq/destinations/register.h"
#include "graph/outputs/support.h"

namespace fq::destinations::elastic {
namespace {

using fq::test::elastic::ElasticFake;
using graph::outputs::testing::F3;
using ::testing::HasSubstr;

// Runs the output against an in-process fake server. Each test gets its own server and its own
// started output.
struct ElasticGraphTest : ::testing::Test {
  graph::outputs::testing::Run r;
  ElasticFake es;
  std::shared_ptr<ElasticDestination> s;

  // The fake must be started before its URL is read into the settings, and the output before
  // anything is pushed.
  void SetUp() override {
    ASSERT_TRUE(es.Start());
    GraphSettings g;
    g.Name = "es";
    g.Endpoint.Addresses = {es.URL()};
    g.Endpoint.Index = "graph";
    g.SendTimeout = std::chrono::hours(1);  // the run's clock moves fast while a send waits
    auto made = NewElasticDestination(r.View(), F3("log,metric"), g);
    ASSERT_TRUE(made) << made.error().message();
    // Stored before Start is called, so TearDown also stops an output whose start failed.
    s = *made;
    ASSERT_TRUE(s->Start(Background()));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no output to
    // stop.
    if (s) {
      EXPECT_TRUE(s->Stop(Background()));
    }
  }
  // Sends in the caller's task while the run's clock moves by the flush interval.
  Result<void> Push(std::vector<item::Item*> items) {
    model::PushOptions o;
    o.SyncMode = true;
    // The push blocks until the fake clock passes the flush interval, so it needs a thread of its
    // own while this one moves the clock. Capturing by reference holds because the future is
    // collected before the function returns.
    auto fut = std::async(std::launch::async, [&] { return s->BatchPush(items, o); });
    // Each 20 ms of waiting moves the clock by 5 s. The one-hour send timeout is thus 720 steps
    // away, about 14 s of real time.
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      r.fake.clock.Advance(std::chrono::seconds(5));
    }
    return fut.get();
  }
};

TEST_F(ElasticGraphTest, ItemsBecomeDocumentsWithRenamedTimeAndType) {
  auto a = r.Log("a", 1700000000000);
  // A time of 0 is a valid value: the document must carry "@timestamp":0 instead of leaving the
  // field out.
  auto b = r.Log("b", 0);
  auto m = r.Metric("cpu", 2.5);
  ASSERT_TRUE(Push({a.get(), b.get(), m.get()}));
  auto docs = es.Documents("graph");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].action, "create");
  EXPECT_THAT(docs[0].source, HasSubstr(R"("@timestamp":1700000000000)"));
  EXPECT_THAT(docs[0].source, HasSubstr(R"("__type":"log")"));
  // The time and type must be renamed, not copied, so the old names may not remain in the
  // document.
  EXPECT_EQ(docs[0].doc.Find("_timestamp"), nullptr);
  EXPECT_EQ(docs[0].doc.Find("_type"), nullptr);
  EXPECT_THAT(docs[1].source, HasSubstr(R"("@timestamp":0)"));
  EXPECT_THAT(docs[2].source, HasSubstr(R"("__type":"metric")"));
  EXPECT_TRUE(a->GetData()->Contains("_timestamp")) << "the item stays as it was";
}

// An empty batch counts as success, and not even an empty bulk request may reach the server.
TEST_F(ElasticGraphTest, EmptyBatchSendsNothing) {
  ASSERT_TRUE(Push({}));
  EXPECT_EQ(es.BulkRequests(), 0u);
}

TEST_F(ElasticGraphTest, RefusedDocumentFailsTheSend) {
  // Refuses by content, so one document of the two is rejected inside a bulk request. That alone
  // must fail the push and pass on the server's error type.
  es.RefuseWhere([](const Value& doc) -> std::optional<fq::test::elastic::Refusal> {
    const Value* raw = doc.Find("_raw");
    if (raw != nullptr && raw->AsText() == "bad") return fq::test::elastic::Refusal{};
    return std::nullopt;
  });
  auto good = r.Log("good");
  auto bad = r.Log("bad");
  auto sent = Push({good.get(), bad.get()});
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("elastic bulk write error type: mapper_parsing_exception"));
}

// A batch none of whose items makes a document can never be sent: it is counted as dropped,
// not kept in the output buffer to fail again at every retry.
TEST(ElasticGraphBuffer, ABatchWithoutDocumentsIsDroppedNotKept) {
  graph::outputs::testing::Run r;
  ElasticFake es;
  ASSERT_TRUE(es.Start());
  GraphSettings g;
  g.Name = "es";
  g.Endpoint.Addresses = {es.URL()};
  g.Endpoint.Index = "graph";
  output::outputbuffer::Config kept;
  kept.TTL = std::chrono::hours(1);
  g.Buffer = kept;
  auto s = NewElasticDestination(r.View(), F3("log,metric"), g);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Start(Background()));
  // NaN cannot be written as JSON, so this item yields no document and the batch ends up empty.
  auto nan = r.Metric("cpu", std::nan(""));
  const std::vector<item::Item*> items{nan.get()};
  model::PushOptions o;
  o.SyncMode = true;
  // Called directly, without moving the clock: the batch fails before there is anything to flush.
  auto sent = (*s)->BatchPush(items, o);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("none of the log entries (out of 1) were valid"));
  EXPECT_EQ((*s)->Skipped(), 1);
  // The buffer is configured, so a count of 0 shows that the batch was left out on purpose. The
  // loss is recorded as one dropped "metric" line instead.
  EXPECT_EQ((*s)->streamer()->output_buffer()->Count(), 0);
  EXPECT_EQ((*s)->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{"metric", 1}}));
  EXPECT_EQ(es.BulkRequests(), 0u);
  EXPECT_TRUE((*s)->Stop(Background()));
}

TEST(ElasticGraphDocument, TimestampAndTypeReplaced) {
  // The time and type come from the arguments, and their entries in the map are left out, as is
  // "__internal". The expected text also fixes the order: "__type" first, "@timestamp" last.
  ValueMap data;
  data["_timestamp"] = Value::Int64(5);
  data["_type"] = Value("log");
  data["_raw"] = Value("x");
  data["__internal"] = Value("kept out");
  auto got = GraphDocumentJSON(&data, 5, "log");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"__type":"log","_raw":"x","@timestamp":5})");
  // Null data is accepted and gives a document with just the type and the time.
  auto empty = GraphDocumentJSON(nullptr, 0, "metric");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"__type":"metric","@timestamp":0})");
}

TEST(ElasticGraphNode, RegisteredAndRefusesANodeWithoutIndex) {
  DestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.graph = &types}));
  EXPECT_TRUE(types.Contains("elastic_output"));
  config::v3::Node n;
  n.Name = "es";
  n.Type = "elastic_output";
  n.Output.Addresses = {"http://127.0.0.1:9"};
  // The missing index is found while the node is parsed, before an output exists, and the error
  // names the node.
  auto refused = ParseGraphNode(n);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to create elasticsearch push strategy for: es, err: index is required");
  // The same node passes once it has an index, and its token must reach the endpoint settings.
  n.Output.Index = "logs";
  n.Output.Token = "key";
  auto ok = ParseGraphNode(n);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Endpoint.Token, "key");
}

}  // namespace
}  // namespace fq::destinations::elastic
