// The metric store: point conversion, the Flux builder (its text and its refusals), reads of the
// query fake's annotated CSV, dimension listings, the latency histogram and the sparkline.
#include "fq/stores/metric/repo.h"

#include <gtest/gtest.h>

#include "fakes/influx/influx_fakes.h"
#include "fq/stores/metric/flux.h"
#include "fq/stores/registry.h"
#include "stores/test_util.h"
#include "support/capture_logger.h"
#include "support/time_points.h"

namespace fq::stores::metric {
namespace {

using namespace std::chrono_literals;
using fq::testing::Utc;
using test::ErrorHas;

// Tag "t", ConfigID "c", value 1.5 and time 42 are the same for each point built here, and the
// expectations below spell them out, so changing one of them means changing those lists and checks
// too.
model::DataPoint Point(std::string name, std::string host, std::string source,
                       std::map<std::string, std::string> attributes = {}) {
  model::DataPoint p;
  p.Name = std::move(name);
  p.Host = std::move(host);
  p.Source = std::move(source);
  p.Tag = "t";
  p.ConfigID = "c";
  p.Val = 1.5;
  p.Nanosec = 42;
  p.Attributes = std::move(attributes);
  return p;
}

// The conversion has three forms: returning a point, filling a view and filling an existing point.
// The first is checked against literal tags; the other two are then compared with the first, so a
// wrong literal shows up in the first loop.
TEST(GetMetricFromDatapoint, Tags) {
  using Tags = influx::TagList;
  // The stat type comes from the name when it splits at dots into exactly two parts: "cpu.avg"
  // gives "avg", while "cpu" and "a.b.c" give an empty text. An empty stat type is still written
  // as a tag, whereas an empty source leaves its tag out. The expected tags stand in ascending key
  // order.
  const struct {
    const char* name;
    model::DataPoint point;
    Tags want;
  } cases[] = {
      {"two-part name gives the stat type", Point("cpu.avg", "h", "s"),
       {{"configid", "c"}, {"host", "h"}, {"source", "s"}, {"statType", "avg"}, {"tag", "t"}}},
      {"one part: empty stat type, no source", Point("cpu", "h", ""),
       {{"configid", "c"}, {"host", "h"}, {"statType", ""}, {"tag", "t"}}},
      {"three parts: empty stat type", Point("a.b.c", "h", ""), {{"configid", "c"}, {"host", "h"}, {"statType", ""}, {"tag", "t"}}},
      {"host field wins over the attribute, attributes win for source and stat type",
       Point("cpu.avg", "real", "s", {{"host", "attr"}, {"source", "a-src"}, {"statType", "p99"}, {"zone", "z"}}),
       {{"configid", "c"}, {"host", "real"}, {"source", "a-src"}, {"statType", "p99"}, {"tag", "t"}, {"zone", "z"}}},
  };
  for (const auto& c : cases) {
    auto p = GetMetricFromDatapoint(c.point);
    EXPECT_EQ(p.Tags, c.want) << c.name;
    EXPECT_EQ(p.Measurement, c.point.Name);
    EXPECT_EQ(p.Time, 42);
    // This has to stop the test on a mismatch, because the next lines index the first field.
    ASSERT_EQ(p.Fields.size(), 1u);
    EXPECT_EQ(p.Fields[0].first, "value");
    EXPECT_EQ(std::get<double>(p.Fields[0].second), 1.5);
  }
  // As views of the data point's texts: the same tags, measurement, time and field.
  influx::PointView view;
  // One view serves the whole table, so anything left from the previous case would show up as a
  // difference. The view refers to texts held by the case's data point, which stays alive in the
  // table while ToPoint turns the view into an owned point.
  for (const auto& c : cases) {
    GetMetricFromDatapoint(c.point, view);
    const auto owned = influx::ToPoint(view);
    const auto fresh = GetMetricFromDatapoint(c.point);
    EXPECT_EQ(owned.Tags, fresh.Tags) << c.name;
    EXPECT_EQ(owned.Measurement, fresh.Measurement);
    EXPECT_EQ(owned.Time, fresh.Time);
    EXPECT_EQ(owned.Fields, fresh.Fields);
  }
  // Converted one after another into one point (longer and shorter tag lists, another field
  // list before), each comes out as a fresh conversion does.
  influx::Point reused;
  // The point starts with two foreign fields. A conversion that appended instead of replacing
  // would end with three fields, where a fresh one has the single "value".
  reused.Fields = {{"other", int64_t{1}}, {"more", true}};
  // The tag counts of the cases are 5, 4, 4 and 6, so one round covers both shrinking and growing.
  // The second round adds the step from 6 tags back to 5 and starts from a point that has already
  // been through the conversion.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      GetMetricFromDatapoint(c.point, reused);
      const auto fresh = GetMetricFromDatapoint(c.point);
      EXPECT_EQ(reused.Tags, fresh.Tags) << c.name;
      EXPECT_EQ(reused.Measurement, fresh.Measurement);
      EXPECT_EQ(reused.Time, fresh.Time);
      EXPECT_EQ(reused.Fields, fresh.Fields);
    }
  }
}

// The smallest query the builder accepts here: a bucket and a one-hour range. The 678 milliseconds
// make sure the fraction of a second survives into the text. Each case edits its own copy of this
// query.
model::MetricQuery Query() {
  model::MetricQuery q;
  q.Bucket = "b";
  q.From = Utc(2024, 1, 2, 3, 4, 5, 678);
  q.To = Utc(2024, 1, 2, 4, 4, 5, 678);
  return q;
}

// This is the text that Query() gives with no edits, so the bucket and both times must stay in
// step with that function. It ends without a newline; the loop below adds one only when a case
// expects further lines.
const std::string kHead =
    "from(bucket: \"b\")\n|> range(start: 2024-01-02T03:04:05.678Z, stop: 2024-01-02T04:04:05.678Z)\n"
    "|> filter(fn: (r) => r._field == \"value\")";

// The comparison is of the whole text, so the order of the pipeline stages, the spacing and the
// line breaks are all pinned, not just the presence of each stage.
TEST(ToFlux, Text) {
  const struct {
    const char* name;
    std::function<void(model::MetricQuery&)> edit;
    std::string want;  // after the head lines
  } cases[] = {
      {"nothing more", [](auto&) {}, ""},
      {"every part",
       [](model::MetricQuery& q) {
         q.MetricName = "cpu.avg";
         // A comma in the host separates alternatives, joined with "or". The logicalSource filter
         // on the next line also holds a comma, yet its value "a,b" stays one text.
         q.Host = "h1,h2";
         q.CustomFilters = {{"region", "eu"}, {"logicalSource", "a,b"}};
         // Alternatives of a negative filter are joined with "and", since a row must differ from
         // each of them: "dev,test" excludes both environments.
         q.NegativeFilters = {{"env", "dev,test"}};
         // Group names are translated to column names, "sourcetype" to sourceType and
         // "metric_name" to _measurement, and come out in sorted order rather than in the order
         // given.
         q.GroupBys = {"sourcetype", "host", "metric_name"};
         q.AggregateFn = "mean";
         q.AggregateWindow = 5min;
         q.CreateEmpty = true;
         // Flattening puts one more window before the grouping, with createEmpty false and the
         // window start as its time. The CreateEmpty setting reaches only the second window, after
         // the grouping.
         q.FlattenAggregations = true;
         q.Sort = "ASC";
         q.Limit = 10;
         q.Selector = "last";
         // A column name may arrive bare or already in quotes. Both come out quoted once, so
         // "host" does not gain a second pair.
         q.Keep = {"_value", "\"host\""};
       },
       "|> filter(fn: (r) => r[\"_measurement\"] == \"cpu.avg\")\n"
       "|> filter(fn: (r) => r[\"host\"] == \"h1\" or r[\"host\"] == \"h2\")\n"
       "|> filter(fn: (r) => r[\"logicalSource\"] == \"a,b\")\n"
       "|> filter(fn: (r) => r[\"region\"] == \"eu\")\n"
       "|> filter(fn: (r) => r[\"env\"] != \"dev\" and r[\"env\"] != \"test\")\n"
       "|> aggregateWindow(every: 5m0s, fn: mean, createEmpty: false, timeSrc: \"_start\")\n"
       "|> group(columns: [\"_measurement\", \"host\", \"sourceType\"])\n"
       "|> aggregateWindow(every: 5m0s, fn: mean, createEmpty: true)\n"
       "|> group()\n|> sort(columns: [\"_value\"], desc: true)\n|> limit(n: 10)\n|> last()\n"
       "|> keep(columns: [\"_value\",\"host\"])"},
      {"filters in their order",
       [](model::MetricQuery& q) {
         // The fields are set in a different order from the expected lines, which shows that the
         // order of the filters is the builder's own: tag, configid, source, sourceType, statType,
         // then the two parent columns.
         q.StatType = "avg";
         q.SourceType = "st";
         q.SourceName = "sn";
         q.ConfigID = "cid";
         q.Tag = "tg";
         q.ParentSourceName = "ps";
         q.ParentSourceType = "pt";
       },
       "|> filter(fn: (r) => r[\"tag\"] == \"tg\")\n|> filter(fn: (r) => r[\"configid\"] == \"cid\")\n"
       "|> filter(fn: (r) => r[\"source\"] == \"sn\")\n|> filter(fn: (r) => r[\"sourceType\"] == \"st\")\n"
       "|> filter(fn: (r) => r[\"statType\"] == \"avg\")\n|> filter(fn: (r) => r[\"parent_src\"] == \"ps\")\n"
       "|> filter(fn: (r) => r[\"parent_src_type\"] == \"pt\")"},
      {"no parent source wins over parent names",
       [](model::MetricQuery& q) {
         // With this flag set, the parent name "ps" leaves no trace in the text; the one filter
         // asks that neither parent column exists.
         q.NoParentSource = true;
         q.ParentSourceName = "ps";
       },
       "|> filter(fn: (r) => not (exists r[\"parent_src\"] or exists r[\"parent_src_type\"]))"},
      {"values escaped, empty marker",
       [](model::MetricQuery& q) {
         // An empty Host means no host filter at all, as the first case shows, so matching rows
         // whose host is the empty text needs this marker.
         q.Host = "$EMPTY$";
         q.Tag = "a\"b\\c/d";
       },
       "|> filter(fn: (r) => r[\"tag\"] == \"a\\\"b\\\\c\\/d\")\n|> filter(fn: (r) => r[\"host\"] == \"\")"},
      {"empty alternatives kept", [](model::MetricQuery& q) { q.Host = "a,"; },
       "|> filter(fn: (r) => r[\"host\"] == \"a\" or r[\"host\"] == \"\")"},
      {"group none wins",
       [](model::MetricQuery& q) {
         // One "none" among the names drops the other columns and yields a bare group(). With no
         // window set, the aggregate becomes a plain sum() stage instead of aggregateWindow.
         q.GroupBys = {"none", "host"};
         q.AggregateFn = "sum";
       },
       "|> group()\n|> sum()"},
      {"window of ninety minutes", [](model::MetricQuery& q) {
         q.AggregateFn = "max";
         // Durations carry hours, minutes and seconds down to a zero seconds part: 90 minutes
         // print as 1h30m0s and 5 minutes as 5m0s. A window below one second prints in
         // milliseconds, as the next case shows.
         q.AggregateWindow = 90min;
       },
       "|> aggregateWindow(every: 1h30m0s, fn: max, createEmpty: false)"},
      {"window of half a second", [](model::MetricQuery& q) {
         q.AggregateFn = "count";
         q.AggregateWindow = 500ms;
       },
       "|> aggregateWindow(every: 500ms, fn: count, createEmpty: false)"},
      {"asc sorts ascending, no limit at zero",
       [](model::MetricQuery& q) {
         q.Sort = "asc";
         q.Limit = 0;
       },
       "|> sort(columns: [\"_value\"], desc: false)"},
      {"desc", [](model::MetricQuery& q) { q.Sort = "desc"; }, "|> sort(columns: [\"_value\"], desc: true)"},
  };
  for (const auto& c : cases) {
    auto q = Query();
    c.edit(q);
    auto text = ToFlux(q);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, kHead + (c.want.empty() ? "" : "\n" + c.want)) << c.name;
  }
}

// The bucket here tries to close its string literal and add a stage of its own. Its quotes must
// come out escaped, so that the whole text stays inside the literal and the line still ends with
// the real closing quote and parenthesis.
TEST(ToFlux, EscapesTheBucketAndPrintsUtc) {
  auto q = Query();
  q.Bucket = "b\") |> drop(columns: [\"x";
  auto text = ToFlux(q);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("from(bucket: \"b\\\") |> drop(columns: [\\\"x\")\n")) << *text;
}

// These inputs are refused rather than escaped, and the error has to name the query field at
// fault. "yield" and "random" are well-formed words and "1abc" holds no special character, so
// looking for quotes and brackets alone would not pass this table. A window without a function is
// reported under AggregateFn, the field that is lacking.
TEST(ToFlux, RefusesCallerTextAsCode) {
  const struct {
    const char* name;
    std::function<void(model::MetricQuery&)> edit;
    std::string field;
  } cases[] = {
      {"aggregate", [](auto& q) { q.AggregateFn = "mean) |> drop(columns: [\"host\"]"; }, "AggregateFn"},
      {"window without aggregate", [](auto& q) { q.AggregateWindow = 1min; }, "AggregateFn"},
      {"selector", [](auto& q) { q.Selector = "yield"; }, "Selector"},
      {"sort", [](auto& q) { q.Sort = "random"; }, "Sort"},
      {"keep", [](auto& q) { q.Keep = {"a\"]) |> yield("}; }, "Keep"},
      {"custom filter key", [](auto& q) { q.CustomFilters = {{"x\"] == \"\" or r[\"y", "v"}}; }, "CustomFilters"},
      {"negative filter key", [](auto& q) { q.NegativeFilters = {{"1abc", "v"}}; }, "NegativeFilters"},
      {"group column", [](auto& q) { q.GroupBys = {"host\"])"}; }, "GroupBys"},
  };
  for (const auto& c : cases) {
    auto q = Query();
    c.edit(q);
    auto text = ToFlux(q);
    ASSERT_FALSE(text) << c.name << ": " << *text;
    EXPECT_TRUE(ErrorHas(text.error(), c.field)) << c.name << ": " << text.error().message();
  }
}

// The flag selects escaping for a regular expression, which also covers characters such as the dot
// and the star. Without it, backslash, slash and quote each gain one backslash, so the four
// characters of the second input become seven.
TEST(SanitizeFilterVal, Modes) {
  EXPECT_EQ(SanitizeFilterVal("$EMPTY$", false), "");
  EXPECT_EQ(SanitizeFilterVal("a\\/\"", false), "a\\\\\\/\\\"");
  EXPECT_EQ(SanitizeFilterVal("a.b*c/d", true), "a\\.b\\*c\\/d");
}

// These counts are fixed on purpose as a tripwire: adding or removing a key in one of the lists
// fails here until the number is changed with it.
TEST(Constants, Sizes) {
  EXPECT_EQ(DefaultAttributeKeys().size(), 34u);
  EXPECT_EQ(InternalTagKeys().size(), 16u);
  EXPECT_EQ(FluxSystemColumns().size(), 6u);
}

// A band includes its lower bound, so exactly two hours is "2h-3h", and a query without a range
// falls into the first band. The absolute range runs from 03:00 to 06:30, 3.5 hours, hence
// "3h-4h"; measured up to the fixed noon it would be 9 hours and land in "6h+".
TEST(QueryTimeRangeLabel, Bands) {
  const WallTime now = Utc(2024, 1, 2, 12, 0, 0);
  const struct {
    std::string query, want;
  } cases[] = {
      {"from(bucket: \"b\")", "0h-1h"},
      {"|> range(start: -2h)", "2h-3h"},
      {"|> range(start: -30m, stop: now())", "0h-1h"},
      {"|> range(start: 2024-01-02T03:00:00.000Z, stop: 2024-01-02T06:30:00.000Z)", "3h-4h"},
      {"|> range(start: -10h)", "6h+"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryTimeRangeLabel(c.query, now), c.want) << c.query;
}

// Counts calls and keeps what it was asked to write.
class RecordingClient final : public influx::InfluxClient {
 public:
  Result<influx::QueryTableResult> QueryCSV(const Context&, std::string_view) override {
    ++queries;
    return influx::QueryTableResult(csv);
  }
  Result<void> Stop() override { return Ok(); }
  // Each call replaces the points kept from the one before, and the returned count reports every
  // point as written.
  Result<int64_t> Write(const Context&, std::string_view, const std::vector<influx::Point>& points) override {
    ++writes;
    written = points;
    return static_cast<int64_t>(points.size());
  }
  int queries = 0, writes = 0;
  std::string csv;
  std::vector<influx::Point> written;
};

// An empty list is a success that never reaches the client, for data points and for metrics alike.
// The write of one point afterwards shows that the counter does move, and that data points are
// converted on the way.
TEST(DefaultRepo, EmptyWritesCallNothing) {
  auto client = std::make_shared<RecordingClient>();
  auto repo = NewRepo(client);
  ASSERT_TRUE(repo->Write(Background(), "b", {}));
  ASSERT_TRUE(repo->WriteMetrics(Background(), "b", {}));
  EXPECT_EQ(client->writes, 0);
  ASSERT_TRUE(repo->Write(Background(), "b", {Point("cpu.avg", "h", "")}));
  EXPECT_EQ(client->writes, 1);
  EXPECT_EQ(*influx::FindTag(client->written[0].Tags, "statType"), "avg");
}

// Two tables with different columns, separated by a blank line, each with its own annotations. The
// first has an integer value, a time and several tags; the second has a floating-point value and
// no time or measurement. The tests below rely on these differences.
const std::string kRows =
    "#datatype,string,long,dateTime:RFC3339,long,string,string,string,string,string,string\n"
    "#group,false,false,false,false,true,true,true,true,true,true\n"
    "#default,_result,,,,,,,,,\n"
    ",result,table,_time,_value,_measurement,host,source,region,statType,_field\n"
    ",,0,2024-01-02T03:04:05Z,5,cpu.avg,h1,s1,eu,avg,value\n"
    "\n"
    "#datatype,string,long,double,string\n"
    "#group,false,false,false,true\n"
    "#default,_result,,,\n"
    ",result,table,_value,host\n"
    ",,1,2.5,h2\n";

// Runs the repository through the real Influx client against a fake server, so the request, the
// CSV decoding and the metrics are exercised together.
class RepoOverFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(front_.Start());
    auto client = influx::DefaultClient::NewClient({influx::WithEndpoint({front_.URL(), "org", "tok"})});
    ASSERT_TRUE(client);
    repo_ = NewRepo(*client, {.clock = &clock_, .logger = log_.logger});
  }
  // The repository is given a pointer to this clock. Members are destroyed in reverse order, so
  // repo_ has to stay declared after the clock.
  FakeClock clock_{Utc(2024, 1, 2, 12, 0, 0)};
  fq::test::CaptureLogger log_;
  fq::test::influx::InfluxFront front_{"tok"};
  std::shared_ptr<DefaultRepo> repo_;
};

// The count of the run-flux series of query "q-read" in the process-wide store registry; 0
// before the first query.
double RunFluxCount() {
  const std::string exposition = StoreRegistry().Gather();
  // The labels must match the exposition text exactly, in its order. The trailing space is part of
  // the search text, so the number begins right after the match and std::stod stops at the end of
  // that line.
  const std::string series =
      "metric_repo_runflux_duration_seconds_count{bucket=\"metrics\",query_name=\"q-read\","
      "status=\"200\",time_range=\"2h-3h\"} ";
  const size_t at = exposition.find(series);
  return at == std::string::npos ? 0 : std::stod(exposition.substr(at + series.size()));
}

TEST_F(RepoOverFront, RunFluxDecodesRows) {
  // The registry lives as long as the process: a repeated run finds the earlier counts.
  const double before = RunFluxCount();
  front_.AnswerQueries({{200, kRows}});
  auto points = repo_->RunFlux(Background(), "from(bucket: \"metrics\") |> range(start: -2h)", "q-read");
  ASSERT_TRUE(points) << points.error().message();
  ASSERT_EQ(points->size(), 2u);
  const auto& a = (*points)[0];
  EXPECT_EQ(a.Val, 5.0);  // an integer value becomes a float
  // 2024-01-02T03:04:05Z is 1704164645 seconds after the Unix epoch, here in nanoseconds.
  EXPECT_EQ(a.Nanosec, 1704164645000000000);
  EXPECT_EQ(a.Name, "cpu.avg");
  EXPECT_EQ(a.Host, "h1");
  EXPECT_EQ(a.Source, "s1");
  // Measurement, host and source have moved into fields of their own, so by default they are not
  // repeated among the attributes.
  EXPECT_EQ(a.Attributes, (std::map<std::string, std::string>{{"region", "eu"}, {"statType", "avg"}}));
  EXPECT_EQ((*points)[1].Nanosec, 0);  // no _time column
  EXPECT_EQ((*points)[1].Val, 2.5);

  const std::string exposition = StoreRegistry().Gather();
  EXPECT_NE(exposition.find("# TYPE metric_repo_runflux_duration_seconds histogram"), std::string::npos) << exposition;
  EXPECT_EQ(RunFluxCount(), before + 1) << exposition;
  EXPECT_NE(exposition.find("le=\"+Inf\""), std::string::npos);
}

TEST_F(RepoOverFront, AttributeOptions) {
  // One answer is set for four queries, so the test counts on the fake serving it again for each
  // of them.
  front_.AnswerQueries({{200, kRows}});
  const struct {
    const char* name;
    std::vector<ReadOption> options;
    std::vector<std::string> keys;
  } cases[] = {
      {"default keys", {}, {"region", "statType"}},
      {"custom", {ReturnCustomAttributes()}, {"region"}},
      {"all non-internal", {ReturnAllNonInternalAttributes()}, {"host", "region", "source", "statType"}},
      {"all", {ReturnAllAttributes()},
       {"_field", "_measurement", "_time", "_value", "host", "region", "result", "source", "statType", "table"}},
  };
  for (const auto& c : cases) {
    auto points = repo_->RunFlux(Background(), "from(bucket: \"m\")", "q", c.options);
    ASSERT_TRUE(points) << c.name;
    std::vector<std::string> keys;
    // The map yields its keys in sorted order, with the underscore before the lowercase letters,
    // and the expected lists are written that way.
    for (const auto& [k, v] : (*points)[0].Attributes) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST_F(RepoOverFront, FailuresAndDimensions) {
  front_.AnswerQueries({{200, "#datatype,string,long\n,result,table\n,,notanumber\n"}});
  auto bad = repo_->RunFlux(Background(), "from(bucket: \"m\")", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ErrorHas(bad.error(), "invalid long")) << bad.error().message();
  // The status label follows the outcome of the whole read: the server answered 200, but the
  // decoding failed, so the series says 500. An empty query name is recorded as "unknown".
  EXPECT_NE(StoreRegistry().Gather().find("bucket=\"m\",query_name=\"unknown\",status=\"500\",time_range=\"0h-1h\""),
            std::string::npos);

  front_.AnswerQueries({{200, kRows}});
  auto dims = repo_->RunDimensionFlux(Background(), "from(bucket: \"m\")", "host", "dims");
  ASSERT_TRUE(dims) << dims.error().message();
  ASSERT_EQ(dims->size(), 2u);
  EXPECT_EQ((*dims)[0].Key, "h1");
  EXPECT_EQ((*dims)[0].Count, 0);  // integers are not converted here
  EXPECT_EQ((*dims)[1].Key, "h2");
  EXPECT_EQ((*dims)[1].Count, 2.5);
}

// The first and last times are dropped, so fewer than four distinct times leave no line to draw.
// In the last case the sums at 0, 10, 20 and 30 seconds are 1, 2, 4 and 1. The samples 2 and 4
// remain, and against the maximum of 4 they give y 50 and 0, as y grows downwards. The vertical
// scale 0.3 is the height 30 over 100.
TEST(Sparkline, Documents) {
  const std::string head =
      "<?xml version=\"1.0\"?>\n<svg width=\"100\" height=\"30\" xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";
  const std::string no_data = head + "<title>no data</title>\n</svg>\n";
  auto at = [](int64_t seconds, double v) {
    model::DataPoint p;
    p.Nanosec = seconds * 1'000'000'000;
    p.Val = v;
    return p;
  };
  const struct {
    const char* name;
    std::vector<model::DataPoint> points;
    std::string want;
  } cases[] = {
      {"empty", {}, no_data},
      {"one time", {at(0, 1)}, no_data},
      {"two times", {at(0, 1), at(10, 1)}, no_data},
      {"three times keep one sample", {at(0, 1), at(10, 2), at(20, 3)}, no_data},
      {"zero and negative sums", {at(0, 1), at(10, 0), at(20, -2), at(30, 1)}, no_data},
      {"four times: one line, same-time points summed", {at(0, 1), at(10, 1), at(10, 1), at(20, 4), at(30, 1)},
       head + "<g transform=\"scale(100,0.3)\">\n<line x1=\"0\" y1=\"50\" x2=\"1\" y2=\"0\" "
              "style=\"fill:none;stroke:#00db63;stroke-width:8px;\"></line></g>\n</svg>\n"},
  };
  auto repo = NewRepo(std::make_shared<RecordingClient>());
  for (const auto& c : cases) {
    // The text already in the buffer must survive, which shows that the document is appended and
    // does not replace what is there.
    std::string out = "kept:";
    repo->GenerateSVG(Background(), out, c.points, 100, 30);
    EXPECT_EQ(out, "kept:" + c.want) << c.name;
  }
}

}  // namespace
}  // namespace fq::stores::metric
