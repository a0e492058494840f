// The log store's read side against canned answers of the fake Elasticsearch: paging, term
// aggregations, composite paging and gap filling, caller-given aggregation queries, partition
// estimates and pattern statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/stores/logrepo/repo.h"
#include "stores/elastic_support.h"
#include "stores/test_util.h"

namespace fq::stores::logrepo {
namespace {

using namespace std::chrono_literals;
using fq::test::elastic::ElasticFake;
using fq::test::elastic::SearchAnswer;
using model::Data;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::Borrowed;
using test::ErrorHas;

// The base instant of the canned answers and windows. Several expected texts below spell the
// number out as a literal, such as the after key with "date":1704067200000, so a change here has
// to be made there too.
constexpr int64_t kT0 = 1704067200000;  // 2024-01-01T00:00:00Z
const model::TimePoint kStart{std::chrono::milliseconds(kT0)};

// A member's compact JSON, or "<absent>".
std::string J(const Value* v) {
  // A missing member becomes a text that no JSON value encodes to, so a comparison fails with a
  // readable message instead of dereferencing null.
  if (v == nullptr) return "<absent>";
  auto text = codec::ToJson(*v);
  return text ? *text : "<" + text.error().message() + ">";
}

// Uses EXPECT and not ASSERT because gtest's fatal assertions need a function returning void.
// After a failed parse the caller goes on with a default Value.
Value Parsed(const std::string& json) {
  auto v = codec::ParseJson(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : Value();
}

// The one number feeds the id, the message and the sort value, so a test can tell which hit a
// request or result came from: Hit(2) is "id2" with message "m2" and sort [2].
std::string Hit(int n) {
  return Sprintf(R"({"_index":"logs-1","_id":"id%d","_source":{"msg":"m%d"},"sort":[%d]})", n, n, n);
}

// The total is given apart from the hits because a page holds only part of them: Hits({1, 2}, 5)
// is a page of two out of five matches.
std::string Hits(std::initializer_list<int> ns, int total) {
  std::string hits;
  for (int n : ns) hits += (hits.empty() ? "" : ",") + Hit(n);
  return Sprintf(R"({"hits":{"total":{"value":%d},"hits":[%s]}})", total, hits);
}

// Gives a test its own fake server, client and log store. A test queues the answers first, then
// calls the store, then reads back through Searches() what was sent; queued answers are used up in
// order, one per search.
class LogStoreReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use client and
    // repo without checking them.
    ASSERT_TRUE(es.Start());
    auto c = elastic::DefaultClient::NewClient(
        {elastic::WithEndpoint(test::FakeEndpoint(es)), elastic::WithClock(clock), elastic::WithLogger(Borrowed(log))});
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    repo = NewRepo(std::string(kStoreName), client, {.logger = Borrowed(log)});
  }
  // The bodies of the searches so far.
  std::vector<std::string> Searches() const {
    // Copies the bodies out, so they stay valid after the fake is cleared. Requests to other paths
    // are left out and do not disturb the counts the tests compare.
    std::vector<std::string> out;
    for (const auto& r : es.Requests()) {
      if (r.path.ends_with("/_search")) out.push_back(r.body);
    }
    return out;
  }
  // The default hour matters to the partition test: with "5m" buckets it makes 12 windows, a
  // factor of the bucket estimate there.
  model::LogQuery Window(Duration length = 1h) const {
    model::LogQuery q;
    q.OrgID = "o1";
    q.From = kStart;
    q.To = kStart + length;
    return q;
  }

  // Declaration order counts: members are destroyed in reverse, so the store and the client go
  // before the logger, the clock and the server they were set up with.
  ElasticFake es;
  FakeClock clock;
  fq::test::CaptureLogger log;
  std::shared_ptr<elastic::DefaultClient> client;
  std::shared_ptr<DefaultRepo> repo;
};

TEST_F(LogStoreReads, PagingReadsOnOnlyWhereItShould) {
  auto q = Window();
  q.Size = 2;
  q.Start = 3;
  // Three pages for a Size of 2. The last holds one hit, fewer than the page size, and that ends
  // the reading without a fourth request.
  es.QueueSearchAnswer("logs", 200, Hits({1, 2}, 5));
  es.QueueSearchAnswer("logs", 200, Hits({3, 4}, 5));
  es.QueueSearchAnswer("logs", 200, Hits({5}, 5));
  // Reads through to the end although ConsumeAllPages is not set on the query; compare Get below,
  // which stops after one page with the same query.
  auto all = repo->GetWithTotalCount(Background(), q, "logs");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->first.size(), 5u);
  EXPECT_EQ(all->first[4].Message, "m5");
  EXPECT_EQ(all->second, 5);
  auto bodies = Searches();
  ASSERT_EQ(bodies.size(), 3u);
  const Value second = Parsed(bodies[1]);
  EXPECT_EQ(J(second.Find("from")), "3");  // later pages keep "from"
  // The sort value of the last hit on the first page, Hit(2), is where the second page has to
  // continue.
  EXPECT_EQ(J(second.Find("search_after")), "[2]");
  // Without this flag Elasticsearch may stop counting at a limit and report a lower bound, so the
  // total returned to the caller would not be exact.
  EXPECT_EQ(J(second.Find("track_total_hits")), "true");

  // Get reads one page unless asked for all; a full last page costs one more request.
  es.Clear();
  // The page is full, two hits for a Size of 2, so it is the unset ConsumeAllPages that keeps Get
  // from asking again.
  es.QueueSearchAnswer("logs", 200, Hits({1, 2}, 2));
  auto first = repo->Get(Background(), q, "logs");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(Searches().size(), 1u);
  // Drops the recorded requests, so that the next count of Searches() starts from zero.
  es.Clear();
  // Both hits that exist are on this page and the total says so, but the store judges by the page
  // being full and asks once more.
  es.QueueSearchAnswer("logs", 200, Hits({1, 2}, 2));
  q.ConsumeAllPages = true;
  auto with_meta = repo->GetWithLogMetadata(Background(), q, "logs");
  ASSERT_TRUE(with_meta);
  EXPECT_EQ(Searches().size(), 2u);  // the second page came back empty
  // The second half of the pair runs parallel to the logs and carries each hit's "_id", which
  // later updates need to address the document.
  ASSERT_EQ(with_meta->second.size(), 2u);
  EXPECT_EQ(with_meta->second[1].LogID, "id2");
  EXPECT_THAT(Searches()[0], HasSubstr(R"("timestamp_end")"));

  es.Clear();
  model::HealthQuery h;
  // With a Size of 1 the single hit fills the page, so it is not a short page that ends the
  // reading here.
  h.Size = 1;
  es.QueueSearchAnswer("fq-agent-health", 200, R"({"hits":{"hits":[{"_source":{"name":"tailer"}}]}})");
  auto health = repo->GetHealthRecords(Background(), h, "fq-agent-health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->size(), 1u);
  EXPECT_EQ(Searches().size(), 1u);  // no sort values, no second page

  // The HTTP status has to show up in the error text, so that a refused search is not taken for an
  // empty result.
  es.QueueSearchAnswer("logs", 400, R"({"error":"boom"})");
  auto failed = repo->GetWithTimestampEndRange(Background(), q, "logs");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(ErrorHas(failed.error(), "[400 Bad Request]")) << failed.error().message();
}

TEST_F(LogStoreReads, TermAggregationsShapeTheirBodiesAndAnswers) {
  auto q = Window();
  es.QueueSearchAnswer("logs", 200, R"({"aggregations":{"result":{"buckets":[{"key":"b","doc_count":1},{"key":"a","doc_count":2}]}}})");
  auto keys = repo->GetTermAggregation(Background(), q, "logs", "host");
  ASSERT_TRUE(keys) << keys.error().message();
  // ElementsAre checks the order too: the keys come back as the answer lists them, "b" before "a",
  // and are not sorted.
  EXPECT_THAT(*keys, ElementsAre("b", "a"));
  const Value body = Parsed(Searches().back());
  EXPECT_EQ(J(body.Find("aggs")), R"({"result":{"terms":{"field":"host","size":1000}}})");
  // Only the buckets are wanted; size 0 tells Elasticsearch to return no hits, and a sort would
  // then have nothing to act on.
  EXPECT_EQ(J(body.Find("size")), "0");
  EXPECT_EQ(body.Find("sort"), nullptr);

  // No answer is queued for this call, because a single field is turned down with a message of the
  // method's own.
  auto one = repo->GetMultiTermAggregation(Background(), q, "logs", {"host"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "method GetMultiTermAggregation requires at least 2 aggFields");
  es.QueueSearchAnswer("logs", 200,
                       R"({"aggregations":{"multi_term_result":{"buckets":[{"key":["h1","t1"]},{"key":["h|2","t2"]}]}}})");
  auto pairs = repo->GetMultiTermAggregation(Background(), q, "logs", {"host", "tag"});
  ASSERT_TRUE(pairs) << pairs.error().message();
  // Split at the bar, the second key "h|2" and "t2" would give three parts for two fields. That
  // bucket is left out and the call still succeeds with the other one.
  ASSERT_EQ(pairs->size(), 1u);  // a value holding "|" cannot be split back
  EXPECT_EQ((*pairs)[0].at("tag"), "t1");

  model::MetricElasticQuery mq;
  mq.OrgID = "o1";
  es.QueueSearchAnswer("fq-agent-metric", 200,
                       R"({"aggregations":{"result":{"buckets":[{"key":"cpu","sum_value":{"value":3}}]}}})");
  auto dims = repo->GetDimensionTermAggregation(Background(), mq, "fq-agent-metric", "metric_name", 0);
  ASSERT_TRUE(dims) << dims.error().message();
  ASSERT_EQ(dims->size(), 1u);
  EXPECT_EQ((*dims)[0].Key, "cpu");
  const Value dim_body = Parsed(Searches().back());
  EXPECT_EQ(J(dim_body.Find("query")->Find("bool")->Find("must_not")),
            R"([{"match":{"stat_type":""}}])");

  // An answer without the expected aggregation counts as zero distinct values and not as an error.
  es.QueueSearchAnswer("logs", 200, R"({"aggregations":{}})");
  auto zero = repo->GetCardinality(Background(), q, "logs", "name");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);

  // Remembers the count instead of clearing the fake; the two refused calls below must leave it
  // unchanged.
  const size_t before = Searches().size();
  auto no_fields = repo->GetDateHistogramWithRuntimeMappings(Background(), "logs", "5m", q, {}, "rt", false);
  ASSERT_FALSE(no_fields);
  EXPECT_EQ(no_fields.error().message(), "specify at least one groupby field");
  // The field name holds a quote and a closing parenthesis, characters that do not belong in a
  // plain field name, and the call fails before a search is sent.
  auto bad_field = repo->GetDateHistogramWithRuntimeMappings(Background(), "logs", "5m", q, {"host'); x"}, "rt", false);
  ASSERT_FALSE(bad_field);
  EXPECT_EQ(Searches().size(), before);  // neither reached the store

  es.QueueSearchAnswer("logs", 404, R"({"error":{"type":"index_not_found_exception"}})");
  // The error text starts from the name of the method, so a log line shows which query hit the
  // missing index.
  auto missing = repo->GetTermAggregation(Background(), q, "logs", "host");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorHas(missing.error(), "GetTermAggregation client err: ")) << missing.error().message();
}

// Works on bare numbers, with no server. The end is exclusive: for an empty list, 0 to 30 in steps
// of 10 gives zero points at 0, 10 and 20 but none at 30. When the window is shorter than one
// step, as in 0 to 5, a point at 0 needs no padding.
TEST(FillGaps, PadsBeforeAndAfterThePointsButNeverBetweenThem) {
  struct Case {
    std::vector<Data> points;
    int64_t start, end, step;
    std::vector<Data> want;
  } cases[] = {
      {{}, 0, 30, 10, {{0, 0}, {10, 0}, {20, 0}}},
      {{{0, 5}}, 0, 30, 10, {{0, 5}, {10, 0}, {20, 0}}},
      {{{0, 5}}, 0, 5, 10, {{0, 5}}},
      {{{0, 5}, {10, 7}}, 0, 40, 10, {{0, 5}, {10, 7}, {30, 0}}},
      {{{50, 1}}, 0, 20, 10, {{0, 0}, {10, 0}, {50, 1}}},  // points past the end stay
  };
  for (const auto& c : cases) {
    auto got = fillGaps(c.points, c.start, c.end, c.step);
    ASSERT_TRUE(got);
    // Must be fatal: the loop below indexes both lists up to the expected length.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].Timestamp, c.want[i].Timestamp) << i;
      EXPECT_EQ((*got)[i].Count, c.want[i].Count) << i;
    }
  }
  // A step of zero or below could not move from the start towards the end, so it is refused even
  // when there are no points.
  EXPECT_FALSE(fillGaps({}, 0, 30, 0));
  EXPECT_FALSE(fillGaps({}, 0, 30, -10));
}

// Takes both arguments as ready JSON text. An empty after key leaves the member out altogether
// instead of writing an empty one.
std::string CompositePage(const std::string& buckets, const std::string& after) {
  return Sprintf(R"({"aggregations":{"composite_result":{%s"buckets":[%s]}}})",
                 after.empty() ? "" : R"("after_key":)" + after + ",", buckets);
}

// The doc_count stays at 1 whatever the sum is, so a count of 3 in the result can only have come
// from sum_value.
std::string CompositeBucket(const char* name, int64_t date, double sum) {
  return Sprintf(R"({"key":{"name":"%s","date":%d},"doc_count":1,"sum_value":{"value":%v}})", name, date, sum);
}

TEST_F(LogStoreReads, CompositePagesMergeByItemAndFillTheirGaps) {
  const int64_t step = 5 * 60 * 1000;
  // A lambda because the same three pages are needed again for the second call. The last page has
  // no buckets but still an after key, so it is the empty bucket list that ends the paging.
  auto queue_pages = [&] {
    es.QueueSearchAnswer("logs", 200,
                         CompositePage(CompositeBucket("A", kT0, 1) + "," + CompositeBucket("B", kT0, 2),
                                       R"({"name":"B","date":1704067200000})"));
    es.QueueSearchAnswer("logs", 200, CompositePage(CompositeBucket("A", kT0 + step, 3), R"({"name":"A","date":1})"));
    es.QueueSearchAnswer("logs", 200, CompositePage("", R"({"name":"A","date":2})"));
  };
  queue_pages();
  auto series = repo->GetCompositeSumHistory(Background(), "logs", "5m", Window(15min), {"name"});
  ASSERT_TRUE(series) << series.error().message();
  // The point of "A" on the second page joins the series begun on the first; merging goes by item
  // and not by page.
  ASSERT_EQ(series->size(), 2u);
  EXPECT_EQ((*series)[0].Item, "A");
  ASSERT_EQ((*series)[0].Data.size(), 2u);
  EXPECT_EQ((*series)[0].Data[1].Count, 3);
  EXPECT_EQ((*series)[1].Item, "B");
  ASSERT_EQ((*series)[1].Data.size(), 3u);
  // "B" has one real point, at kT0. The window of 15 minutes holds three 5-minute buckets, so
  // zeros are added at kT0 + 300000 and kT0 + 600000, the latter checked here.
  EXPECT_EQ((*series)[1].Data[2].Timestamp, kT0 + 2 * step);
  auto bodies = Searches();
  ASSERT_EQ(bodies.size(), 3u);
  const Value second = Parsed(bodies[1]);
  const Value* composite = second.Find("aggs")->Find("composite_result")->Find("composite");
  // The after key is handed back with the values of the first answer. The expected text puts
  // "date" before "name", although the answer had them the other way round.
  EXPECT_EQ(J(composite->Find("after")), R"({"date":1704067200000,"name":"B"})");
  // The first request has no earlier page to continue from and must leave the member out.
  EXPECT_EQ(Parsed(bodies[0]).Find("aggs")->Find("composite_result")->Find("composite")->Find("after"), nullptr);

  // A window the store accepts but that does not read as a duration fails after every page.
  es.Clear();
  queue_pages();
  auto days = repo->GetCompositeSumHistory(Background(), "logs", "1d", Window(15min), {"name"});
  ASSERT_FALSE(days);
  EXPECT_TRUE(ErrorHas(days.error(), "unable to parse window err:")) << days.error().message();
  EXPECT_EQ(Searches().size(), 3u);
}

TEST_F(LogStoreReads, CallerGivenAggregationsPageWithEscapedAfterKeys) {
  // The organisation value contains a quote on purpose: put into the next request unescaped, it
  // would break the JSON.
  es.QueueSearchAnswer("fq-agent-metric", 200,
                       R"({"aggregations":{"grouping":{"after_key":{"org_id":"o\"1","tag":"t","src_type":"s",)"
                       R"("host":"h","metric_name":"m","k8s_container_image":"i"},)"
                       R"("buckets":[{"key":{"org_id":"o"},"doc_count":2,"sum_value":{"value":5}}]}}})");
  es.QueueSearchAnswer("fq-agent-metric", 200, R"({"took":1})");
  // The format is the body of the later requests. Its bare %s places take the after key's six
  // values in a fixed order, each already encoded as a JSON string, which is why the places have
  // no quotes around them.
  auto got = repo->GetAggregatedSourceInfo(Background(), "{}", "fq-agent-metric", R"({"after":[%s,%s,%s,%s,%s,%s]})");
  // These methods return a value and an error side by side, unlike a plain Result, so both halves
  // are checked.
  ASSERT_FALSE(got.err) << got.err->message();
  ASSERT_EQ(got.value.size(), 1u);  // the answer without aggregations is not kept
  ASSERT_TRUE(got.value[0].Groupings);
  // The sum is read from sum_value, 5, and not from the doc_count of 2.
  EXPECT_EQ(got.value[0].Groupings->Buckets[0].Sum, 5);
  auto bodies = Searches();
  ASSERT_EQ(bodies.size(), 2u);
  const Value next = Parsed(bodies[1]);
  EXPECT_EQ(J(&next), R"({"after":["o\"1","t","s","h","m","i"]})");

  // The destination query fills five places where the source query filled six, so the last format
  // here, fine for the call above, is one place too long.
  struct Case {
    const char* format;
    const char* error;
  } refusals[] = {
      {R"({"after":[%d]})", "only %s places are accepted"},
      {R"({"after":[%s]})", "has 1 %s places for 5 values"},
      {R"({"after":[%s,%s,%s,%s,%s,%s]})", "has more than 5 %s places"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.format);
    // The page has no buckets, yet its after key makes the store build a next request, and that is
    // where the format is examined. The key names one field only, but the message still counts
    // five values.
    es.QueueSearchAnswer("fq-agent-metric", 200,
                         R"({"aggregations":{"grouping":{"after_key":{"org_id":"o"},"buckets":[]}}})");
    auto dest = repo->GetAggregatedDestInfo(Background(), "{}", "fq-agent-metric", r.format);
    ASSERT_TRUE(dest.err);
    EXPECT_TRUE(ErrorHas(*dest.err, r.error)) << dest.err->message();
    EXPECT_EQ(dest.value.size(), 1u);  // the pages read so far come back with the error
  }

  // The key "a" comes twice. The later bucket replaces the earlier one, giving 4 and not the sum
  // of 5.
  es.QueueSearchAnswer("logs", 200,
                       R"({"aggregations":{"result":{"buckets":[{"key":"a","total":{"value":1}},)"
                       R"({"key":"a","total":{"value":4}},{"key":"b","total":{"value":2}}]}}})");
  auto lines = repo->GetMissingAutoLines(Background(), "{}", "logs");
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, (std::map<std::string, double>{{"a", 4}, {"b", 2}}));
  // The status is 200, so the failure has to come from decoding the body.
  es.QueueSearchAnswer("logs", 200, "<html>");
  auto broken = repo->GetMissingAutoLines(Background(), "{}", "logs");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(ErrorHas(broken.error(), "failed to decode search response, err:"));
}

TEST_F(LogStoreReads, FindingsAndIndexStatistics) {
  auto q = Window();
  // A finding has room for one host, so the first of the list is taken.
  q.MultiTermsFields.Host = {"h1", "h2"};
  auto finding = DefaultRepo::CreateFindingEntry(q, "n", "def1", "Def", "title", "msg", "source", "anomaly");
  EXPECT_EQ(finding.Host, "h1");
  EXPECT_EQ(finding.Type, "finding");
  // The finding spans the query's window: From becomes the timestamp and To, one hour or 3600000
  // ms later, the end.
  EXPECT_EQ(finding.Timestamp, kT0);
  EXPECT_EQ(finding.TimestampEnd, kT0 + 3'600'000);
  // The absent second argument adds no member at all to the partial document, so an update would
  // leave other stored fields as they are.
  auto update = DefaultRepo::GetFindingUpdate(kStart, std::nullopt);
  EXPECT_EQ(*codec::EncodeJson(update), R"({"doc":{"timestamp_end":1704067200000}})");

  es.AddIndex("logs-1", 42);
  auto stats = repo->GetIndexStats(Background(), "logs-1");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Indices.at("logs-1").Total.Store.Size, 42);
}

// Tells the two kinds of request apart by their body: the estimate asks for a cardinality and gets
// the pattern count, while the partition searches get an empty but valid answer.
std::string CardinalityOr(const std::string& body, int64_t patterns) {
  if (body.find("\"cardinality\"") != std::string::npos) {
    return Sprintf(R"({"aggregations":{"distinct_value":{"value":%d}}})", patterns);
  }
  return R"({"aggregations":{}})";
}

TEST_F(LogStoreReads, PastWindowsSplitIntoPartitionsByTheirEstimatedBuckets) {
  struct Case {
    int64_t patterns;
    size_t partitions;
    const char* sizes;  // of the first level, as it appears in the body
  } cases[] = {
      {1000, 10, R"("size":65000)"},  // 1000 x 12 windows x 50 = 600000
      {99, 1, R"("size":1200)"},      // 59400
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns);
    es.Clear();
    // A callback and not a queue, because the number of searches differs from case to case and the
    // answer depends on the body.
    es.AnswerSearches([&](const std::string&, const std::string& body) {
      return std::optional<SearchAnswer>(SearchAnswer{200, CardinalityOr(body, c.patterns)});
    });
    auto got = repo->getOffsetSumHistories(Background(), "logs", "5m", 1h, true, Window(), {"name", "score"});
    ASSERT_TRUE(got) << got.error().message();
    auto bodies = Searches();
    // One search for the estimate plus one per partition: 11 in the first case and 2 in the
    // second.
    ASSERT_EQ(bodies.size(), 1 + c.partitions);
    // Index 0 is the cardinality estimate, so the partition searches begin at index 1.
    EXPECT_THAT(bodies[1], HasSubstr(Sprintf(R"("num_partitions":%d)", c.partitions)));
    EXPECT_THAT(bodies[1], HasSubstr(c.sizes));
    // The past window: an hour before the query's.
    EXPECT_THAT(bodies[1], HasSubstr(Sprintf(R"("gte":%d)", kT0 - 3'600'000)));
  }
  // Zero partitions means nothing to read, which is an empty success; a negative number is an
  // error.
  auto none = repo->GetPartitionedNestedSumHistoryParallel(Background(), Window(), "logs", "", 0, {"name"}, {}, "5m");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());
  auto negative = repo->GetPartitionedNestedSumHistoryParallel(Background(), Window(), "logs", "", -1, {"name"}, {}, "5m");
  EXPECT_TRUE(negative.err);
  // A bucket width of zero could not divide the window into buckets, so it is refused by name.
  auto bad_window = repo->getOffsetSumHistories(Background(), "logs", "0s", 1h, true, Window(), {"name"});
  ASSERT_FALSE(bad_window);
  EXPECT_EQ(bad_window.error().message(), "invalid bucket window duration 0s");
}

// One nested answer: pattern -> (score, summed value) in a single window bucket.
std::string Nested(const std::vector<std::tuple<const char*, const char*, double>>& rows) {
  std::string buckets;
  for (const auto& [name, score, value] : rows) {
    if (!buckets.empty()) buckets += ",";
    buckets += Sprintf(R"({"key":"%s","nested":{"buckets":[{"key":"%s","date_result":{"buckets":)"
                       R"([{"key":%d,"sum_value":{"value":%v}}]}}]}})",
                       name, score, kT0, value);
  }
  return Sprintf(R"({"aggregations":{"nested":{"buckets":[%s]}}})", buckets);
}

TEST_F(LogStoreReads, ClusterStatsCompareTheCurrentWindowWithEachPastOne) {
  // Only a search for the current window starts at kT0; the past one starts an hour earlier.
  // Matching on this text gives each window its own answer in whatever order the searches arrive.
  const std::string current = Sprintf(R"("gte":%d)", kT0);
  es.AnswerSearches([&](const std::string&, const std::string& body) {
    if (body.find(current) != std::string::npos) {
      return std::optional<SearchAnswer>(SearchAnswer{200, Nested({{"A", "0.5", 30}, {"B", "-1", 10}})});
    }
    return std::optional<SearchAnswer>(SearchAnswer{200, Nested({{"A", "0.5", 20}, {"C", "0.25", 5}})});
  });
  auto stats = repo->GetClusterStats(Background(), "logs", Window(), {1h}, "5m", false);
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_EQ(stats->size(), 3u);
  // The current counts add up to 40, so A has 30/40 = 75 and B 25; the past ones add up to 25,
  // giving A 80 and C 20. A grew from 20 to 30, a delta of 50. B has no past value and gets the
  // marker, while C vanished, hence -100, and takes its sentiment from the past window.
  struct Want {
    const char* pattern;
    int64_t count;
    double proportion, sentiment, past_proportion, delta;
    int64_t past_count;
  } want[] = {
      {"A", 30, 75, 0.5, 80, 50, 20},
      {"B", 10, 25, -1, 0, kAbsentFromPast, 0},
      {"C", 0, 0, 0.25, 20, -100, 5},
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& s = (*stats)[i];
    SCOPED_TRACE(s.Pattern);
    EXPECT_EQ(s.Pattern, want[i].pattern);
    EXPECT_EQ(s.Count, want[i].count);
    EXPECT_EQ(s.Proportion, want[i].proportion);
    EXPECT_EQ(s.Sentiment, want[i].sentiment);
    EXPECT_EQ(s.AnomalyScore, 0);  // one point: too short to rate
    EXPECT_THAT(s.OffsetProportions, ElementsAre(want[i].past_proportion));
    EXPECT_THAT(s.OffsetDeltas, ElementsAre(want[i].delta));
    EXPECT_THAT(s.OffsetCounts, ElementsAre(want[i].past_count));
    // With a single offset the plain fields hold the same values as the one entry in each list.
    EXPECT_EQ(s.Delta, want[i].delta);
    EXPECT_EQ(s.PastCount, want[i].past_count);
    EXPECT_EQ(s.PastProportion, want[i].past_proportion);
  }
  // Without an offset there is nothing to compare with, and the call fails instead of returning
  // bare counts.
  auto no_past = repo->GetClusterStats(Background(), "logs", Window(), {}, "5m", false);
  ASSERT_FALSE(no_past);
  EXPECT_EQ(no_past.error().message(), "no delta to calculate cluster stats need at least 1");
}

TEST(PatternStatistics, RoundingSharesDeltasAndScores) {
  // Rounding goes towards positive infinity at two decimals, so a negative number moves closer to
  // zero: -33.3333 becomes -33.33.
  EXPECT_EQ(RoundUp2(-33.3333), -33.33);
  // The marker has to survive rounding unchanged, or later comparisons with it would fail.
  EXPECT_EQ(RoundUp2(kAbsentFromPast), kAbsentFromPast);
  EXPECT_EQ(Share(1, 3), 33.34);
  // In floating point 0.07 * 100 comes out a hair above 7, and rounding up turns that into 7.01.
  EXPECT_EQ(Share(0.07, 1), 7.01);
  // A total of zero gives a share of zero instead of a division by zero.
  EXPECT_EQ(Share(5, 0), 0);
  // Traced per key: "a" is (150 - 100) / 100 = 50 percent; "b" has a past of 0 and gets 0,
  // avoiding the division; "c" is only in the past, so -100; "z" is only in the present, so the
  // marker.
  auto deltas = calculateDelta({{"a", 150}, {"b", 1}, {"z", 3}}, {{{"a", 100}, {"b", 0}, {"c", 4}}});
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0], (std::map<std::string, double>{{"a", 50}, {"b", 0}, {"c", -100}, {"z", kAbsentFromPast}}));
  EXPECT_TRUE(calculateDelta({{"a", 1}}, {}).empty());
  EXPECT_EQ(*calculatePatternAnomalyScore(std::vector<double>(11, 5)), 0);
  EXPECT_EQ(*calculatePatternAnomalyScore(std::vector<double>(12, 0)), 0);
  // Eleven tens and a final 1000. Only the sign of the score is checked, so the test does not tie
  // down the exact formula.
  std::vector<double> spike(12, 10);
  spike.back() = 1000;
  auto score = calculatePatternAnomalyScore(spike);
  ASSERT_TRUE(score) << score.error().message();
  EXPECT_GT(*score, 0);

  // Three equal messages fall into one pattern that holds the full share. The score is -1 here,
  // unlike the 0 that GetClusterStats gives a series too short to rate.
  std::vector<elastic::Log> docs(3);
  for (auto& d : docs) d.Message = "user 42 logged in";
  auto context = DefaultRepo::GetContextStats(Background(), docs);
  ASSERT_EQ(context.size(), 1u);
  EXPECT_EQ(context[0].Count, 3);
  EXPECT_EQ(context[0].Proportion, 100);
  EXPECT_EQ(context[0].AnomalyScore, -1);
  EXPECT_TRUE(DefaultRepo::GetContextStats(Background(), {}).empty());
}

}  // namespace
}  // namespace fq::stores::logrepo
