// Search bodies: the log, metric and health builders and their options, compared as parsed JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "fq/codec/json.h"
#include "fq/stores/elastic/query.h"
#include "stores/test_util.h"

namespace fq::stores::elastic {
namespace {

using namespace std::chrono_literals;
using model::TimePoint;

// Milliseconds since the Unix epoch, the same unit the bodies carry, so this value reappears
// unchanged as 1704067200000 in the gte and extended_bounds expectations.
const TimePoint kFrom = TimePoint(std::chrono::milliseconds(1704067200000));
// One hour is 3600000 ms, so the upper bound in the expectations is 1704067200000 + 3600000 =
// 1704070800000.
const TimePoint kTo = kFrom + 1h;

// A failed Reader becomes its message in angle brackets. That is not JSON, so ExpectJson stops on
// it and prints the reason instead of dereferencing a missing value.
std::string Text(const SearchRequest& r) {
  auto text = r.Reader();
  return text ? *text : "<" + text.error().message() + ">";
}

// Both sides are parsed first, so the line breaks and indentation in the raw-string expectations
// do not matter. Escaping is lost in parsing too, which is why SerialisationRules looks at the
// text itself. ASSERT_TRUE returns from this helper only, so after a body that does not parse the
// calling loop still goes on to the next case.
void ExpectJson(const std::string& got, std::string_view want) {
  auto g = codec::ParseJson(got);
  auto w = codec::ParseJson(want);
  ASSERT_TRUE(g) << got;
  // Parsing the expectation separately tells a typo in the test table apart from a wrong request
  // body.
  ASSERT_TRUE(w) << "bad expectation: " << want;
  EXPECT_EQ(*g, *w) << "got:  " << got << "\nwant: " << want;
}

// One table row. The request is built by a callable, not stored ready-made, so that it is created
// inside the loop while the trace with the row's name is active.
struct Case {
  const char* name;
  std::function<SearchRequest()> build;
  const char* want;
};

// Base query for rows about filter order: it yields the org_id term followed by the timestamp
// range, the first two entries of the filter list. Size stays unset, so those bodies carry size 0.
model::LogQuery Windowed() {
  model::LogQuery q;
  q.OrgID = "o1";
  q.From = kFrom;
  q.To = kTo;
  return q;
}

TEST(SearchRequest, LogBodies) {
  // Unless a row changes them, log bodies carry from 0, size 0, timestamp descending and
  // track_total_hits false. In most aggregation rows the sort is absent from the expected body;
  // the ranked terms row is the exception.
  const Case cases[] = {
      {"empty query", [] { return NewSearchRequest({}); },
       R"({"from":0,"size":0,"query":{"bool":{}},"sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"only the end of the window: the start is the zero time", [] {
         // Setting one end is enough to produce the range, and the unset start is written as a
         // number, not left out. The empty query above sets neither end and gets no range at all.
         model::LogQuery q;
         q.To = kTo;
         return NewSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{"filter":[{"range":{"timestamp":{"gte":-62135596800000,"lt":1704070800000,"format":"epoch_millis"}}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"names with commas, messages included and excluded", [] {
         // Names are alternatives, so they share one should group inside must. Included messages
         // must all match, so each part is its own must entry. Empty parts of the message list are
         // skipped: ",x,,y" gives just x and y.
         model::LogQuery q;
         q.Name = "a,b";
         q.Include = ",x,,y";
         q.Exclude = "z";
         q.Start = 20;
         q.Size = 10;
         return NewSearchRequest(q);
       },
       R"({"from":20,"size":10,"query":{"bool":{
             "must":[{"bool":{"should":[{"match":{"name":"a"}},{"match":{"name":"b"}}]}},{"match":{"msg":"x"}},{"match":{"msg":"y"}}],
             "must_not":[{"match":{"msg":"z"}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"a trailing comma matches the empty name", [] {
         // Unlike the message lists, the name list keeps empty parts: "a," splits into "a" and "".
         // The comma also selects the should group; a plain "a", as in the next row, becomes a
         // term filter.
         model::LogQuery q;
         q.Name = "a,";
         return NewSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{"must":[{"bool":{"should":[{"match":{"name":"a"}},{"match":{"name":""}}]}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"filters in their order; empty list values are dropped", [] {
         // The filter order is fixed by the builder and not by the assignments here: score is set
         // after the name but comes out before it. Host loses its empty entry, and Tag, holding
         // nothing else, produces no filter. Custom labels are addressed as
         // custom_labels_flattened plus the label key.
         model::LogQuery q = Windowed();
         q.Name = "a";
         q.Score = 0.5;
         q.MultiTermsFields.CustomLabels["team"] = {"x"};
         q.MultiTermsFields.Host = {"a", "", "b"};
         q.MultiTermsFields.Tag = {""};
         q.StatType = "count";
         q.Region = "eu";
         return NewSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{"filter":[
             {"term":{"org_id":"o1"}},
             {"range":{"timestamp":{"gte":1704067200000,"lt":1704070800000,"format":"epoch_millis"}}},
             {"range":{"score":{"lt":0.5}}},
             {"term":{"name":"a"}},
             {"terms":{"custom_labels_flattened.team":["x"]}},
             {"terms":{"host":["a","b"]}},
             {"term":{"stat_type":"count"}},
             {"term":{"region":"eu"}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"negative filter with an empty value demands the field", [] {
         // Excluding the empty value takes two clauses: must_not drops documents whose stat_type
         // is "", and exists drops those without the field, which must_not alone would let
         // through.
         return NewSearchRequest({}, {WithNegativeFilters({{"stat_type", ""}})});
       },
       R"({"from":0,"size":0,"query":{"bool":{"must":[{"exists":{"field":"stat_type"}}],"must_not":[{"match":{"stat_type":""}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"negative filter keys go through the field table and replace the must-not list", [] {
         // The option works on a query that already has its own clauses: the entry for "old" is
         // gone from the result. The key "source" is translated to src_name, and "a,b" becomes two
         // must_not entries, so either value excludes a document.
         model::LogQuery q;
         q.Exclude = "old";
         return NewSearchRequest(q, {WithNegativeFilters({{"source", "a,b"}})});
       },
       R"({"from":0,"size":0,"query":{"bool":{"must_not":[{"match":{"src_name":"a"}},{"match":{"src_name":"b"}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"the window moves to timestamp_end in place", [] {
         // Only the field name inside the range changes. The clause keeps its place between org_id
         // and type, and the bounds stay the same.
         model::LogQuery q = Windowed();
         q.Type = "finding";
         return NewSearchRequest(q, {WithTimestampEndRange()});
       },
       R"({"from":0,"size":0,"query":{"bool":{"filter":[
             {"term":{"org_id":"o1"}},
             {"range":{"timestamp_end":{"gte":1704067200000,"lt":1704070800000,"format":"epoch_millis"}}},
             {"term":{"type":"finding"}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"named term filters move to the front in their order", [] {
         // The names select which filters move; they do not set the order among them. With type
         // listed before org_id the result is still org_id, then type, as in the original list,
         // and the range falls behind both.
         model::LogQuery q = Windowed();
         q.Type = "finding";
         return NewSearchRequest(q, {WithCustomFilterOrder({"type", "org_id"})});
       },
       R"({"from":0,"size":0,"query":{"bool":{"filter":[
             {"term":{"org_id":"o1"}},{"term":{"type":"finding"}},
             {"range":{"timestamp":{"gte":1704067200000,"lt":1704070800000,"format":"epoch_millis"}}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"runtime field joining two fields", [] {
         // The generated script checks that both fields have a value before reading them, because
         // reading .value of a field missing from a document raises an error in Elasticsearch.
         // Documents lacking either field emit nothing.
         return NewSearchRequest({}, {WithRuntimeFieldConcat({{"r", {"a", "b"}}}, "keyword")});
       },
       R"({"from":0,"size":0,"runtime_mappings":{"r":{"type":"keyword","script":{"source":"if(doc['a'].size() != 0 && doc['b'].size() != 0) { emit(doc['a'].value+ ',' +doc['b'].value) }"}}},
           "query":{"bool":{}},"sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"composite history: unknown names add no source", [] {
         // The date source comes first, then one source per known name in the given order. "nope"
         // is skipped without an error. The source for docker_image is named
         // docker_container_name, so results must be read under that key.
         return NewSearchRequest({}, {WithCompositeSumHistory({"tag", "nope", "docker_image"}, "5m", std::nullopt)});
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"composite_result":{
             "composite":{"size":10000,"sources":[{"date":{"date_histogram":{"field":"timestamp","fixed_interval":"5m"}}},
                                                  {"tag":{"terms":{"field":"tag"}}},
                                                  {"docker_container_name":{"terms":{"field":"docker_image"}}}]},
             "aggs":{"sum_value":{"sum":{"field":"value"}}}}},"track_total_hits":false})"},
      {"composite history after a key", [] {
         // The after object resumes paging behind the given bucket. It carries only the parts set
         // here, tag and date, which match the two sources of this request; Elasticsearch expects
         // a value for each source.
         Key after;
         after.Tag = "t1";
         after.Date = 1704067200000;
         return NewSearchRequest({}, {WithCompositeSumHistory({"tag"}, "5m", after)});
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"composite_result":{
             "composite":{"after":{"tag":"t1","date":1704067200000},"size":10000,
                          "sources":[{"date":{"date_histogram":{"field":"timestamp","fixed_interval":"5m"}}},{"tag":{"terms":{"field":"tag"}}}]},
             "aggs":{"sum_value":{"sum":{"field":"value"}}}}},"track_total_hits":false})"},
      {"nested history: sizes by level, 1000 past the list, partition on the first", [] {
         // Sizes pair with fields by position: source gets 5, host gets 7, and score, past the end
         // of the list, gets 1000. Partition 0 of 1 appears on the outermost terms only. The final
         // true gives min_doc_count 1, so empty intervals are not returned.
         return NewSearchRequest({}, {WithNestedSumHistory({"source", "host", "score"}, {5, 7}, kFrom, kTo, "1m", "", 0, 1, true)});
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"nested":{
             "terms":{"field":"src_name","size":5,"include":{"partition":0,"num_partitions":1}},
             "aggs":{"nested":{"terms":{"field":"host","size":7},
               "aggs":{"nested":{"terms":{"field":"score","size":1000},
                 "aggs":{"date_result":{"date_histogram":{"field":"timestamp","fixed_interval":"1m","min_doc_count":1,
                                                         "extended_bounds":{"min":1704067200000,"max":1704070800000}},
                                        "aggs":{"sum_value":{"sum":{"field":"value"}}}}}}}}}}},"track_total_hits":false})"},
      {"nested history counting distinct values; a size of 0 is left out", [] {
         // A listed size of 0 omits the size key, which differs from a missing entry that falls
         // back to 1000. Naming host swaps the sum for a cardinality over that field. The final
         // false gives min_doc_count 0, so together with extended_bounds empty intervals are
         // reported across the window.
         return NewSearchRequest({}, {WithNestedSumHistory({"name"}, {0}, kFrom, kTo, "1m", "host", 2, 4, false)});
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"nested":{
             "terms":{"field":"name","include":{"partition":2,"num_partitions":4}},
             "aggs":{"date_result":{"date_histogram":{"field":"timestamp","fixed_interval":"1m","min_doc_count":0,
                                                     "extended_bounds":{"min":1704067200000,"max":1704070800000}},
                                    "aggs":{"distinct_value":{"cardinality":{"field":"host"}}}}}}},"track_total_hits":false})"},
      {"score ranges", [] { return NewSearchRequest({}, {WithScoreRangeSumVal()}); },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"range_result":{
             "range":{"field":"score","keyed":true,"ranges":[{"key":"positive","from":0},{"key":"negative","to":0}]},
             "aggs":{"sum_value":{"sum":{"field":"value"}}}}},"track_total_hits":false})"},
      {"terms keeping an earlier date histogram under each bucket", [] {
         // The order of the options matters: the histogram must exist before the terms option
         // runs, since that option wraps what is already there. Here a size argument of 0 becomes
         // 1000, not an omitted key.
         return NewSearchRequest({}, {WithSumHistogram(kFrom, kTo, "1m", false), WithTermAgg("r", 0, true), WithTrackTotalHits()});
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"result":{"terms":{"field":"r","size":1000},
             "aggs":{"date_result":{"date_histogram":{"field":"timestamp","fixed_interval":"1m","min_doc_count":0,
                                                     "extended_bounds":{"min":1704067200000,"max":1704070800000}},
                                    "aggs":{"sum_value":{"sum":{"field":"value"}}}}}}},"track_total_hits":true})"},
      {"ranked terms keep the sort", [] { return NewSearchRequest({}, {WithTermAndSumAgg("name", 5)}); },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"result":{"terms":{"field":"name","size":5,"order":{"sum_value":"desc"}},
             "aggs":{"sum_value":{"sum":{"field":"value"}}}}},"sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
  };
  for (const auto& c : cases) {
    // The row's name is added to any failure below, since all rows fail at the same line.
    SCOPED_TRACE(c.name);
    ExpectJson(Text(c.build()), c.want);
  }
}

TEST(SearchRequest, MetricAndHealthBodies) {
  // Metric bodies sort ascending by default where log bodies sort descending, and the health body
  // has no sort at all.
  const Case cases[] = {
      {"one metric name is a term filter", [] {
         model::MetricElasticQuery q;
         q.MetricName = "m";
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{"filter":[{"term":{"metric_name":"m"}}]}},"sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"or-filters end with the metric name, even an empty one", [] {
         // The pairs and the metric name form one should group, so matching any of them is enough.
         // Setting Sort replaces the ascending default.
         model::MetricElasticQuery q;
         q.OrFilters = {{"p", "v"}, {"q", "w"}};
         q.Sort = "desc";
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{"must":[{"bool":{"should":[{"match":{"p":"v"}},{"match":{"q":"w"}},{"match":{"metric_name":""}}]}}]}},
           "sort":{"timestamp":{"order":"desc"}},"track_total_hits":false})"},
      {"no parent source: missing or empty, before the name group", [] {
         // Each parent field gets its own group with two alternatives: the field is absent, or it
         // exists and is empty. Both groups sit in must, so both fields have to be blank.
         // ParentSourceName leaves no trace in the body. The wildcard text gets a trailing star:
         // "ab" becomes "ab*".
         model::MetricElasticQuery q;
         q.NoParentSource = true;
         q.ParentSourceName = "ignored";
         q.MetricName = "a,b";
         q.WildcardField = "host";
         q.WildcardQuery = "ab";
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{"filter":[{"wildcard":{"host":{"value":"ab*"}}}],"must":[
             {"bool":{"should":[{"bool":{"must_not":[{"exists":{"field":"parent_src_name"}}]}},
                                {"bool":{"filter":[{"term":{"parent_src_name":""}}],"must":[{"exists":{"field":"parent_src_name"}}]}}]}},
             {"bool":{"should":[{"bool":{"must_not":[{"exists":{"field":"parent_src_type"}}]}},
                                {"bool":{"filter":[{"term":{"parent_src_type":""}}],"must":[{"exists":{"field":"parent_src_type"}}]}}]}},
             {"bool":{"should":[{"match":{"metric_name":"a"}},{"match":{"metric_name":"b"}}]}}]}},
           "sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"one group-by: terms with an empty missing value and no size", [] {
         // Grouping sets the request size to 0, so the 50 is not sent. The missing value gathers
         // documents without conf_id into a bucket with an empty key. Metric queries address
         // labels under custom_labels, not custom_labels_flattened as log queries do.
         model::MetricElasticQuery q;
         q.Size = 50;
         q.GroupBys = {"configid"};
         q.MultiTermsFields.CustomLabels["team"] = {"x"};
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{"filter":[{"terms":{"custom_labels.team":["x"]}}]}},
           "aggs":{"result":{"terms":{"field":"conf_id","missing":""}}},"sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"two group-bys, a window and a sorted, limited sum", [] {
         // A second group-by switches from terms to multi_terms under another result name. The
         // bucket_sort sits beside the sum inside the date histogram, so it ranks the 90 s
         // intervals within each group and keeps the top 5; it does not rank the groups.
         model::MetricElasticQuery q;
         q.GroupBys = {"host", "tag"};
         q.AggregationParams.Method = "sum";
         q.AggregationParams.Window = 90s;
         q.AggregationParams.Sort = "desc";
         q.AggregationParams.Limit = 5;
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"multi_term_result":{
             "multi_terms":{"terms":[{"field":"host","missing":""},{"field":"tag","missing":""}],"size":10000},
             "aggs":{"date_result":{"date_histogram":{"field":"timestamp","fixed_interval":"90s"},
               "aggs":{"sum_value":{"sum":{"field":"value"}},
                       "aggregation_sort":{"bucket_sort":{"sort":[{"sum_value":{"order":"desc"}}],"size":5}}}}}}},
           "sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"a window of 1.5 s is 1s; percentiles", [] {
         // The interval is written in whole seconds with the fraction cut off, so 1500 ms gives
         // "1s". Without a group-by the histogram is the outermost aggregation.
         model::MetricElasticQuery q;
         q.AggregationParams.Method = "percentiles";
         q.AggregationParams.Window = 1500ms;
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"date_result":{"date_histogram":{"field":"timestamp","fixed_interval":"1s"},
             "aggs":{"percentiles_value":{"percentiles":{"field":"value","keyed":"false","percents":[50]}}}}},
           "sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"cardinality wins over the window and keeps the size", [] {
         // The window adds no histogram here, and the size of 7 survives, unlike with a group-by
         // or a selector. The field goes through the name table: pod_name becomes k8s_pod_name.
         model::MetricElasticQuery q;
         q.Size = 7;
         q.AggregationParams.Method = "cardinality";
         q.AggregationParams.AggregatedField = "pod_name";
         q.AggregationParams.Window = 60s;
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":7,"query":{"bool":{}},"aggs":{"type_count":{"cardinality":{"field":"k8s_pod_name"}}},
           "sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"a method outside the table counts distinct values of the field as given", [] {
         // Same aggregation as above, but the field skips the name table and stays pod_name.
         model::MetricElasticQuery q;
         q.AggregationParams.Method = "stddev";
         q.AggregationParams.AggregatedField = "pod_name";
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"type_count":{"cardinality":{"field":"pod_name"}}},
           "sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"selector last", [] {
         // The newest document comes from the descending sort inside top_hits; the ascending sort
         // of the request itself is left as it was. The size of 10 becomes 0 because the hit is
         // returned through the aggregation.
         model::MetricElasticQuery q;
         q.Size = 10;
         q.Selector = "last";
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"aggs":{"top_hit_result":{"top_hits":{"sort":{"timestamp":{"order":"desc"}},"size":1}}},
           "sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"an unknown selector only zeroes the size", [] {
         model::MetricElasticQuery q;
         q.Size = 10;
         q.Selector = "median";
         return NewMetricSearchRequest(q);
       },
       R"({"from":0,"size":0,"query":{"bool":{}},"sort":{"timestamp":{"order":"asc"}},"track_total_hits":false})"},
      {"health query", [] {
         // An error bound of 0 still produces the range, meaning more than zero errors, so 0 must
         // not be treated as unset.
         model::HealthQuery q;
         q.OrgID = "o1";
         q.Host = "h1";
         q.Component = "tailer";
         q.ErrorCountGreaterThan = 0;
         q.Size = 3;
         return NewHealthSearchRequest(q);
       },
       R"({"from":0,"size":3,"query":{"bool":{"filter":[{"term":{"org_id":"o1"}},{"term":{"host":"h1"}},{"term":{"component":"tailer"}},
                                                         {"range":{"error_count":{"gt":0}}}]}},"track_total_hits":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJson(Text(c.build()), c.want);
  }
}

TEST(SearchRequest, SerialisationRules) {
  // Map keys in byte order, <>& escaped.
  auto req = NewSearchRequest({}, {WithRuntimeFieldConcat({{"b", {"x"}}, {"a", {"y"}}}, "keyword")});
  req.Sort["a<b"] = Order{"asc"};
  const std::string text = Text(req);
  // The fields were passed as b, then a, so finding a first shows that the keys are sorted on
  // output.
  EXPECT_LT(text.find("\"a\":"), text.find("\"b\":"));
  EXPECT_NE(text.find("a\\u003cb"), std::string::npos) << text;

  // Script fields are checked: outside text never becomes script code.
  auto refused = NewSearchRequest({}, {WithRuntimeFieldConcat({{"r", {"a'] + evil + doc['b"}}}, "keyword")});
  // Building the request reports nothing; the refusal surfaces only when the body is asked for.
  // The field name is placed between quotes in the script, so a quote inside it would end the
  // literal and let the rest run as code.
  auto body = refused.Reader();
  ASSERT_FALSE(body);
  EXPECT_TRUE(test::ErrorHas(body.error(), "failed to marshal search request"));
  // String has no error result, so the failure is put into the returned text, with a different
  // prefix from the one PrettyString uses below.
  EXPECT_TRUE(refused.String().starts_with("<failed converting SearchRequest to Reader"));

  // A value JSON cannot carry.
  auto nan = NewSearchRequest({});
  // JSON has no notation for NaN, so serialising has to fail instead of writing an invalid number.
  nan.SearchAfter.push_back(fq::Value(std::nan("")));
  EXPECT_FALSE(nan.Reader());
  EXPECT_TRUE(nan.PrettyString().starts_with("<failed to marshal search request"));

  // An exact text comparison, so it fixes what the parsed comparisons cannot: tab indentation, the
  // order of the members, and {} on one line for an empty object.
  EXPECT_EQ(NewSearchRequest({}).PrettyString(),
            "{\n\t\"from\": 0,\n\t\"size\": 0,\n\t\"query\": {\n\t\t\"bool\": {}\n\t},\n\t\"sort\": {\n\t\t\"timestamp\": "
            "{\n\t\t\t\"order\": \"desc\"\n\t\t}\n\t},\n\t\"track_total_hits\": false\n}");

  // A default TimePoint stands for the zero time and not for the epoch, so it does not convert to
  // 0. The row with only an end of the window relies on this value.
  EXPECT_EQ(UnixMillis(TimePoint{}), -62135596800000);
  // Fractions of a millisecond are cut, not rounded: 1999999 ns is 1.999999 ms and adds just 1.
  EXPECT_EQ(UnixMillis(kFrom + 1999999ns), 1704067200001);
}

}  // namespace
}  // namespace fq::stores::elastic
