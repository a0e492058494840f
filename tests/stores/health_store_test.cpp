// The health entry store against the fake Elasticsearch: bulk writes and their flush check, the
// latest rows per name with the component filter, and the bodies of those searches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/codec/json.h"
#include "fq/stores/health/repo.h"
#include "stores/elastic_support.h"
#include "stores/test_util.h"

namespace fq::stores::health {
namespace {

using namespace std::chrono_literals;
using fq::test::elastic::ElasticFake;
using test::Borrowed;
using test::ErrorHas;

// Runs the health repository against a fake Elasticsearch that records requests and returns queued
// answers. The fixture joins fake, clock, logger, client and repository; the write test moves the
// clock to trigger the flush, while the query test queues an answer, runs a search and then
// inspects both the rows and the body sent. The row and bucket helpers build those answers in the
// shape of a terms aggregation with top hits under each name.
std::string Row(const char* name, const char* component, int64_t ts) {
  return Sprintf(R"({"_source":{"name":"%s","component":"%s","timestamp":%d},"sort":[%d]})", name, component, ts, ts);
}

std::string Bucket(const char* key, const std::vector<std::string>& rows) {
  std::string hits;
  // The comma goes in front of every row but the first, so an empty list still gives valid JSON.
  for (const auto& r : rows) hits += (hits.empty() ? "" : ",") + r;
  return Sprintf(R"({"key":"%s","doc_count":%d,"lasts":{"hits":{"hits":[%s]}}})", key, rows.size(), hits);
}

class HealthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to be running before FakeEndpoint asks it for its URL.
    ASSERT_TRUE(es.Start());
    auto c = elastic::DefaultClient::NewClient({elastic::WithEndpoint(test::FakeEndpoint(es, "fq-agent-health")),
                                                elastic::WithClock(clock), elastic::WithLogger(Borrowed(log)),
                                                elastic::WithHealthBulkIndexerEnabled()});
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    repo = NewRepo("fq-pusher", client);
  }
  std::string LastSearch() const {
    std::string body;
    for (const auto& r : es.Requests()) {
      // Each later search overwrites the one before, and other requests such as bulk writes are
      // skipped. With no search so far the result is an empty string.
      if (r.path.ends_with("/_search")) body = r.body;
    }
    return body;
  }

  ElasticFake es;
  FakeClock clock;
  // Borrowed passes this logger on without owning it. It is declared before the client and the
  // repository, so it is destroyed after the fixture has let go of both.
  fq::test::CaptureLogger log;
  std::shared_ptr<elastic::DefaultClient> client;
  std::shared_ptr<DefaultRepo> repo;
};

TEST(HealthQuerySize, DefaultsAndCap) {
  // Zero and negative sizes take the default of 10000, and larger ones are capped: 65537 becomes
  // 65536.
  const std::pair<int64_t, int64_t> cases[] = {{0, 10000}, {-3, 10000}, {1, 1}, {65536, 65536}, {65537, 65536}};
  for (const auto& [in, want] : cases) EXPECT_EQ(getQuerySize(in), want) << in;
}

TEST_F(HealthStore, BulkRowsSettleOnTheirFifteenSecondFlush) {
  test::Outcomes out;
  model::HealthEntry e;
  e.Name = "tailer";
  // The same entry goes in twice, and two successes are expected below: equal entries are not
  // merged.
  ASSERT_TRUE(repo->BulkWriteHealthEntries(Background(), {e, e}, out.OnFailure(), out.OnSuccess()));
  EXPECT_FALSE(*repo->AreHealthsFlushed(Background()));
  ASSERT_TRUE(clock.WaitForArmed(2));  // the log and the health indexers' timers
  // The clock moves only once both timers are armed. A timer armed after the step would count its
  // fifteen seconds from the new time and not fire.
  clock.Advance(15s);
  ASSERT_TRUE(out.WaitFor(2));
  EXPECT_EQ(out.Successes(), 2u);
  EXPECT_TRUE(*repo->AreHealthsFlushed(Background()));
  EXPECT_EQ(es.Documents("fq-agent-health")[0].pipeline, "fq_agent_health");
  ASSERT_TRUE(repo->WriteHealthEntry(Background(), e));

  // A client without a health indexer has nothing pending.
  auto plain = elastic::DefaultClient::NewClient({elastic::WithEndpoint(test::FakeEndpoint(es)),
                                                  elastic::WithClock(clock), elastic::WithLogger(Borrowed(log))});
  ASSERT_TRUE(plain);
  auto other = NewRepo("fq-pusher", *plain);
  auto flushed = other->AreHealthsFlushed(Background());
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(*flushed);
  auto refused = other->BulkWriteHealthEntries(Background(), {e}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  // Nothing pending does not mean that writes are accepted: without the indexer a bulk write
  // returns this specific error.
  EXPECT_TRUE(refused.error().Is(elastic::ErrHealthBulkIndexerDisabled()));
  ASSERT_TRUE(other->Stop());
}

TEST_F(HealthStore, LatestRowsPerNameKeepTheAgentsComponentsUnlessAllAreAsked) {
  const std::string answer = Sprintf(
      R"({"aggregations":{"result":{"buckets":[%s,%s]}}})",
      Bucket("tailer", {Row("tailer", "tailer", 4), Row("tailer", "tailer", 3), Row("tailer", "tailer", 2),
                        Row("tailer", "tailer", 1)}),
      Bucket("custom", {Row("custom", "my-own", 9)}));
  model::HealthQuery q;
  q.OrgID = "o1";
  // The quote in the host shows that values are escaped when they are put into the search body.
  q.Host = R"(h"1)";
  q.Tag = "t";
  q.ConfigID = "c";
  q.From = model::TimePoint(std::chrono::milliseconds(1000));
  q.To = model::TimePoint(std::chrono::milliseconds(2000));
  // Above the cap on purpose: the body below must ask for 65536 names.
  q.Size = 70000;

  es.QueueSearchAnswer("fq-agent-health", 200, answer);
  auto ours = repo->GetByHost(Background(), q, "fq-agent-health", false);
  ASSERT_TRUE(ours) << ours.error().message();
  // "custom" came back from the search but its component "my-own" is not one of the agent's, so
  // the filter runs on the rows after decoding.
  ASSERT_EQ(ours->size(), 1u);
  const auto& rows = ours->at("tailer");
  // The answer carries four rows for this name although the search asks for three, so the
  // repository cuts the list itself and keeps the newest.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Timestamp, 4);
  EXPECT_EQ(rows[2].Timestamp, 2);
  auto body = codec::ParseJson(LastSearch());
  ASSERT_TRUE(body) << LastSearch();
  // GetByHost uses the organisation and host alone, although the query also sets a tag and a
  // config ID. The time range includes its start and excludes its end. Both sides are parsed, so
  // spacing does not matter.
  auto want = codec::ParseJson(
      R"({"size":0,"query":{"bool":{"filter":[{"bool":{"must":[{"term":{"org_id":"o1"}},{"term":{"host":"h\"1"}}]}},)"
      R"({"range":{"timestamp":{"gte":1000,"lt":2000,"format":"epoch_millis"}}}]}},)"
      R"("aggs":{"result":{"terms":{"field":"name","size":65536},)"
      R"("aggs":{"lasts":{"top_hits":{"size":3,"sort":[{"timestamp":{"order":"desc"}}]}}}}}})");
  EXPECT_EQ(*body, *want) << LastSearch();

  es.QueueSearchAnswer("fq-agent-health", 200, answer);
  auto all = repo->GetByHostTagAndConfID(Background(), q, "fq-agent-health", true);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("custom").size(), 1u);
  // This lookup adds the config ID and tag. As a text comparison it also pins the order of the
  // terms.
  EXPECT_THAT(LastSearch(), ::testing::HasSubstr(
                                R"("must":[{"term":{"org_id":"o1"}},{"term":{"conf_id":"c"}},{"term":{"tag":"t"}},)"
                                R"({"term":{"host":"h\"1"}}])"));

  // An error answer has no aggregations: nothing found. An answer that is not JSON is an error.
  es.QueueSearchAnswer("fq-agent-health", 400, R"({"error":{"type":"search_phase_execution_exception"}})");
  auto empty = repo->GetByHost(Background(), q, "fq-agent-health", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  es.QueueSearchAnswer("fq-agent-health", 200, "<html>");
  auto broken = repo->GetByHost(Background(), q, "fq-agent-health", false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(ErrorHas(broken.error(), "unable decode search response, err:")) << broken.error().message();

  // Get reads plain hits into one flat list, not aggregation buckets into a map by name.
  es.QueueSearchAnswer("fq-agent-health", 200, R"({"hits":{"hits":[{"_source":{"name":"tailer","host":"h"}}]}})");
  auto plain = repo->Get(Background(), q, "fq-agent-health");
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].Host, "h");
}

}  // namespace
}  // namespace fq::stores::health
