// Search answers: bucket keys, the accessors and the metric documents rebuilt from aggregations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/stores/elastic/response.h"
#include "stores/test_util.h"
#include "support/capture_logger.h"

namespace fq::stores::elastic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds literal Elasticsearch answers to the two decoders and checks what is rebuilt from them,
// with no client or server involved. The helper records a failed decode and hands back an empty
// response, so the accessor checks after it still run. The metric tests pair each answer with a
// request, since the request's interval, selector and aggregation settings shape the metrics. A
// capturing logger goes into that conversion, and its lines are checked along with the metrics.
SearchResponse Decoded(std::string_view json) {
  auto r = DecodeSearchResponse(json);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : SearchResponse{};
}

TEST(SearchResponse, BucketKeys) {
  struct Case {
    // The key is raw JSON, quotes included where it is a string, so each case fixes the JSON type
    // and not just the text.
    const char* key;
    // A lone number keeps its source text ("2.50" keeps its last zero), while a number inside an
    // array is formatted anew, which turns 1700000000000 into "1.7e+12". In the same way null is
    // "" alone but "<nil>" as an array element.
    const char* want;  // nullptr: the answer does not decode
  } cases[] = {
      {R"("web-1")", "web-1"},
      {"1700000000000", "1700000000000"},
      {"2.50", "2.50"},
      {R"(["web-1","nginx"])", "web-1|nginx"},
      {R"([1700000000000, 42, 2.5, true, null])", "1.7e+12|42|2.5|true|<nil>"},
      {"null", ""},
      {"true", nullptr},
      {R"({"a":1})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = DecodeSearchResponse(std::string(R"({"aggregations":{"result":{"buckets":[{"key":)") + c.key + "}]}}}");
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(test::ErrorHas(r.error(), "bucket key"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // One pattern is expected even for the null key: a bucket with an empty key is still a row.
    ASSERT_EQ(r->GetTopPatterns().size(), 1u);
    EXPECT_EQ(r->GetTopPatterns()[0], c.want);
  }
}

TEST(SearchResponse, Accessors) {
  // Array keys become text joined with "|" and are split again to match the names by position. A
  // row counts only when both have the same length: "web-1|nginx" fits two names, "a|b|c" fits
  // three.
  auto multi = Decoded(R"({"aggregations":{"multi_term_result":{"buckets":[{"key":["web-1","nginx"],"doc_count":3},{"key":["a|b","c"]}]}}})");
  EXPECT_THAT(multi.MultiTerms({"host", "src_name"}),
              ElementsAre(std::map<std::string, std::string>{{"host", "web-1"}, {"src_name", "nginx"}}));
  // A "|" inside a value splits it: the two-part row is gone, a three-part one appears.
  EXPECT_THAT(multi.MultiTerms({"host", "src_name", "tag"}),
              ElementsAre(std::map<std::string, std::string>{{"host", "a"}, {"src_name", "b"}, {"tag", "c"}}));
  // No names means no rows, not one empty map per bucket.
  EXPECT_THAT(multi.MultiTerms({}), IsEmpty());

  auto kv = Decoded(R"({"aggregations":{"result":{"buckets":[
      {"key":"a","doc_count":9,"sum_value":{"value":3},"max_value":{"value":7}},
      {"key":"b","doc_count":9}]}}})");
  // For "a" the maximum 7 wins over the sum 3 and the document count 9. For "b" the value is 0, so
  // this accessor does not fall back to doc_count.
  EXPECT_THAT(kv.KeyValues(), ElementsAre(KeyValue{"a", 7}, KeyValue{"b", 0}));

  // The three buckets try the sources of Item in turn: a name wins over the host beside it, then
  // namespace and pod are joined by a comma with the container name left out, and a key with only
  // a date gives an empty Item.
  auto composite = Decoded(R"({"aggregations":{"composite_result":{"after_key":{"tag":"t9","date":5},"buckets":[
      {"key":{"name":"checkout","host":"h1","date":1000,"score":-0.5},"sum_value":{"value":4}},
      {"key":{"k8s_namespace":"prod","k8s_pod_name":"api-1","docker_container_name":"c9","date":2000}},
      {"key":{"date":3000}}]}}})");
  auto [histories, after] = composite.GetCompositeSumHistory();
  ASSERT_EQ(histories.size(), 3u);
  EXPECT_EQ(histories[0].Item, "checkout");
  EXPECT_EQ(histories[0].Sentiment, -0.5);
  EXPECT_EQ(histories[0].Data[0].Timestamp, 1000);
  EXPECT_EQ(histories[0].Data[0].Count, 4);
  EXPECT_EQ(histories[1].Item, "prod,api-1");
  EXPECT_EQ(histories[2].Item, "");
  // The after key is the cursor from which the next page of a composite aggregation starts, so
  // both of its parts have to survive decoding.
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Tag, "t9");
  EXPECT_EQ(after->Date, 5);

  auto nested = Decoded(R"({"aggregations":{"nested":{"buckets":[{"key":"h1","nested":{"buckets":[
      {"key":0.5,"date_result":{"buckets":[{"key":10,"sum_value":{"value":0}},{"key":20,"sum_value":{"value":2},"distinct_value":{"value":5}}]}},
      {"key":"n/a","date_result":{"buckets":[{"key":10}]}},
      {"key":"empty","date_result":{"buckets":[]}}]}}]}}})");
  // The names label the nesting levels from the outside in, so "h1" is the host and 0.5 the score,
  // and Item joins both with a comma. Three inner buckets give two series because the one without
  // dates is dropped.
  auto series = nested.GetNestedSumHistory({"host", "score"});
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].Item, "h1,0.5");
  EXPECT_EQ(series[0].Sentiment, 0.5);
  EXPECT_EQ(series[0].Attributes, (std::map<std::string, std::string>{{"host", "h1"}, {"score", "0.5"}}));
  ASSERT_EQ(series[0].Data.size(), 2u);  // the zero sum stays
  EXPECT_EQ(series[0].Data[1].Count, 5);  // the distinct count wins over the sum
  // The key "n/a" is not a number, so the series stays but its Sentiment is 0.
  EXPECT_EQ(series[1].Sentiment, 0);

  auto dates = Decoded(R"({"aggregations":{"date_result":{"buckets":[{"key":1,"doc_count":4,"sum_value":{"value":0}},{"key":2,"doc_count":1,"sum_value":{"value":3}}]},
      "range_result":{"buckets":{"positive":{"sum_value":{"value":12.5}}}},"bucket_result":{"value":1.25},
      "result":{"buckets":[{"key":"r1","date_result":{"buckets":[{"key":7}]}},{"key":"r2"}]}}})");
  auto stats = dates.GetPatternStats();
  // A bucket whose sum is 0 is kept here, unlike in AggregationsAsMetric, which leaves such a
  // bucket out.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].Count, 4);
  EXPECT_EQ(stats[0].Sum, 0);
  // The answer holds just the positive range, and the half of the pair that is absent reads as 0.
  EXPECT_EQ(dates.GetRangedSumVal(), std::make_pair(12.5, 0.0));
  EXPECT_EQ(dates.BucketMetric(), 1.25);
  auto runtime = dates.GetDateHistogramWithRuntimeMappings();
  // "r2" has no date_result and yields no history. The one date under "r1" has no sum, so its
  // Count is 0.
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].Item, "r1");
  EXPECT_EQ(runtime[0].Data[0].Count, 0);

  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The two sort
  // arrays differ in length, so a size of 1 also shows that the last hit's array is the one
  // returned.
  auto hits = Decoded(R"({"hits":{"total":{"value":42},"hits":[
      {"_id":"1","_index":"logs-a","_source":{"msg":"one","ecs_cluster":"c1"},"sort":[1700000000000,"x"]},
      {"_id":"2","_index":"logs-b","_source":{"msg":"two"},"sort":[9007199254740993]}]}})");
  EXPECT_EQ(hits.TotalCount(), 42);
  auto [logs, meta] = hits.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].CustomSourceTags.ECSCluster, "c1");
  EXPECT_EQ(meta[1].LogID, "2");
  EXPECT_EQ(meta[1].Index, "logs-b");
  // Sort values go back as they came: integers past 2^53 stay exact.
  ASSERT_EQ(hits.LastSort().size(), 1u);
  EXPECT_EQ(hits.LastSort()[0], fq::Value::Int64(9007199254740993));

  // An answer without hits or aggregations gives zeros and empty lists, so callers need no check
  // of their own before using an accessor.
  auto none = Decoded("{}");
  EXPECT_EQ(none.TotalCount(), 0);
  EXPECT_THAT(none.LastSort(), IsEmpty());
  EXPECT_THAT(none.KeyValues(), IsEmpty());
  EXPECT_EQ(none.GetRangedSumVal(), std::make_pair(0.0, 0.0));
}

TEST(SearchMetricResponse, AggregationsAsMetric) {
  fq::test::CaptureLogger log;
  auto metrics_of = [&](const SearchRequest& req, std::string_view answer) {
    auto r = DecodeSearchMetricResponse(answer);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->AggregationsAsMetric(Background(), req, log) : std::vector<Metric>{};
  };
  struct Case {
    const char* name;
    std::string interval;
    size_t points;
    // The metric is stamped with the end of its bucket: key 1000 plus 60000 ms for a minute gives
    // 61000.
    int64_t first_ts;
  } windows[] = {{"60s", "60s", 1, 1000 + 60000}, {"1m", "1m", 1, 1000 + 60000}, {"1d is no duration", "1d", 0, 0}};
  for (const auto& c : windows) {
    SCOPED_TRACE(c.name);
    model::MetricElasticQuery q;
    q.AggregationParams.Method = "sum";
    auto req = NewMetricSearchRequest(q);
    // Every level is a shared pointer and has to be created before the interval below it can be
    // set.
    req.Aggs = std::make_shared<Aggs>();
    req.Aggs->DateResult = std::make_shared<DateResult>();
    req.Aggs->DateResult->DateHistogram = std::make_shared<DateHistogram>();
    req.Aggs->DateResult->DateHistogram->FixedInterval = c.interval;
    auto got = metrics_of(req, R"({"aggregations":{"date_result":{"buckets":[
        {"key":1000,"sum_value":{"value":2}},{"key":2000,"sum_value":{"value":0}}]}}})");
    // Two buckets go in, but the one with sum 0 gives no metric, so one point is left. With "1d"
    // the interval does not parse and none are left.
    ASSERT_EQ(got.size(), c.points);
    if (c.points > 0) {
      EXPECT_EQ(got[0].Timestamp, c.first_ts);
      EXPECT_EQ(got[0].Value, 2);
    }
  }

  model::MetricElasticQuery grouped;
  grouped.GroupBys = {"host"};
  grouped.Selector = "last";
  // Three buckets, three outcomes: "h1" is read from its top hit, "h2" has a string for a source
  // and is logged and dropped, and "h3" has no top hit at all and takes its host from the bucket
  // key.
  auto got = metrics_of(NewMetricSearchRequest(grouped), R"({"aggregations":{"result":{"buckets":[
      {"key":"h1","top_hit_result":{"hits":{"hits":[{"_source":{"metric_name":"cpu","value":0.5,"host":"ignored"}}]}}},
      {"key":"h2","top_hit_result":{"hits":{"hits":[{"_source":"not an object"}]}}},
      {"key":"h3","doc_count":4}]}}})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].MetricName, "cpu");
  EXPECT_EQ(got[0].Value, 0.5);
  EXPECT_EQ(got[1].Host, "h3");
  EXPECT_EQ(got[1].Value, 4);  // the document count, lacking anything else
  EXPECT_TRUE(log.Has("Unknown type string received as metric from elastic"));

  model::MetricElasticQuery card;
  card.AggregationParams.Method = "cardinality";
  card.AggregationParams.AggregatedField = "host";
  got = metrics_of(NewMetricSearchRequest(card), R"({"aggregations":{"type_count":{"value":12}}})");
  ASSERT_EQ(got.size(), 1u);
  // A cardinality answer is a single number without a name, so the metric is named after the
  // aggregated field.
  EXPECT_EQ(got[0].MetricName, "host");
  EXPECT_EQ(got[0].Value, 12);

  EXPECT_THAT(metrics_of(NewMetricSearchRequest(card), R"({"hits":{"hits":[]}})"), IsEmpty());
}

// A top hit's source: its own members make the metric, the rest its source tags; a tag that does
// not read is warned of and leaves the metric without tags, a member that does not read drops it.
TEST(SearchMetricResponse, TopHitSourceWithABadTagKeepsItsMetric) {
  struct Case {
    const char* name;
    const char* source;
    bool kept;
    const char* ns;    // the metric's namespace tag
    const char* line;  // "LEVEL message" start of the one line written, or ""
  } cases[] = {
      {"tags read", R"({"metric_name":"cpu","value":0.5,"k8s_namespace":"prod"})", true, "prod",
       ""},
      {"a tag of the wrong type",
       R"({"metric_name":"cpu","value":0.5,"k8s_namespace":5,"tag":"t"})", true, "",
       "WARN Failed to generate custom source tags from interface map "
       R"({"metric_name":"cpu","value":0.5,"k8s_namespace":5,"tag":"t"}, err: )"},
      {"a member of the wrong type",
       R"({"metric_name":"cpu","value":"high","k8s_namespace":"prod"})", false, "",
       "ERROR Failed to generate metric from interface map "
       R"({"metric_name":"cpu","value":"high","k8s_namespace":"prod"}, err: )"},
  };
  model::MetricElasticQuery last;
  last.Selector = "last";
  const SearchRequest req = NewMetricSearchRequest(last);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger for each case keeps the line count below from including lines of earlier
    // cases.
    fq::test::CaptureLogger log;
    auto r = DecodeSearchMetricResponse(
        std::string(R"({"aggregations":{"top_hit_result":{"hits":{"hits":[{"_source":)") +
        c.source + "}]}}}}");
    ASSERT_TRUE(r) << r.error().message();
    auto got = r->AggregationsAsMetric(Background(), req, log);
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(got[0].MetricName, "cpu");
      EXPECT_EQ(got[0].Value, 0.5);
      EXPECT_EQ(got[0].CustomSourceTags.K8sNamespace, c.ns);
    }
    if (*c.line == 0) {
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      ASSERT_EQ(log.Lines().size(), 1u);
      // Just the start is compared: what follows "err: " is the decoder's own wording, which this
      // test does not pin.
      EXPECT_THAT(log.Lines()[0], ::testing::StartsWith(c.line));
    }
  }
}

}  // namespace
}  // namespace fq::stores::elastic
