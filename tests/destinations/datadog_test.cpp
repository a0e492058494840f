/*
 * Drives the Datadog pusher and its submitters against a local capture server and compares the
 * requests that arrive with exact paths, headers and JSON. The fixture owns a fake run and the
 * server, and points the log, metric and event hosts at that one server, so requests of different
 * kinds share one numbered sequence and are told apart by path. Pushes made with Sync() can be
 * checked as soon as they return, while alerts, health entries and plain pushes need WaitFor
 * first. Buffer tests move the run's fake clock by hand until a refused body is sent again.
 */
#include "fq/destinations/datadog/datadog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "destinations/metric_support.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/datadog/register.h"
#include "fq/output/destination_registry.h"
#include "support/started.h"
#include "support/temp_dir.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// A fresh run, server and view for each test, so request indexes start at 0. Pushers are built
// from the view, so whatever a test changes in it or in the settings must be set before Make is
// called.
struct DatadogTest : ::testing::Test {
  TestRun r;
  DatadogTest() { r.view.base = PlainBase(); }
  datadog::Settings Defaults() {
    datadog::Settings s;
    s.APIKey = "dd-secret-key";
    // One receiver stands in for all three hosts. A test that mixes kinds must therefore count
    // them together: one series request followed by three log chunks gives a count of 4.
    s.LogHost = s.MetricHost = s.EventHost = HostOf(r.server);
    return s;
  }
  // Features decide what the pusher handles, so the default list turns on the kinds most tests
  // use. Tests that need something switched off or added pass their own list.
  std::shared_ptr<datadog::Pusher> Make(datadog::Settings s, std::string_view features =
                                                                 "log,metric,alert,health,"
                                                                 "cluster_pattern,"
                                                                 "cluster_sample") {
    auto p = test::Started(datadog::NewPusher(r.view, FeaturesOf(features), "dd", s));
    // A pusher that cannot be built or started is reported here with its error text, and the
    // caller gets null instead of a read of an empty result.
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  std::shared_ptr<datadog::Pusher> Make() { return Make(Defaults()); }
};

TEST_F(DatadogTest, SeriesRequestShapeTagsAndTime) {
  auto p = Make();
  // The nanoseconds are one short of the next second. The point must carry 1700000000, which shows
  // that the conversion to seconds cuts off the fraction; rounding would give 1700000001.
  auto m = Metric(2.5, 1'700'000'000'999'999'999);
  m.Tags["env"] = "prod";
  // The pattern_count tag must not become a series tag; the expected body below has env but no
  // pattern_count.
  m.Tags["pattern_count"] = "9";
  // NaN has no JSON form. Only that observation is left out, so the group still yields a series
  // with its one finite point.
  auto g = Group("metric", "errors.count", {m, Metric(std::nan(""))});
  g->Attributes->CustomTags["team"] = "core";
  ASSERT_TRUE(p->BatchPush(Batch({g}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1/series");
  EXPECT_EQ(req.query, "api_key=dd-secret-key");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // Series travel uncompressed, unlike the gzip log bodies, so the raw request body can be
  // compared as it stands.
  EXPECT_FALSE(req.header.Has("Content-Encoding"));
  // The whole body is compared, so field order counts too. The tags merge three sources in one
  // sorted list: the observation's env, the group's team and the pusher's own tags.
  EXPECT_EQ(req.body,
            R"({"series":[{"metric":"errors.count","points":[[1700000000,2.5]],"type":"gauge",)"
            R"("host":"host#1","tags":["env:prod","fernquill_datatype:metric",)"
            R"("integration:fernquill","sourceName:/var/log/app.log","sourceType:File",)"
            R"("tag:test-tag","team:core"]}]})");
  EXPECT_EQ(p->NonFiniteDropped(), 1) << "the NaN observation alone stays behind";
}

// A series' tags are in the byte order of their "name:value" texts, names that begin alike,
// equal names and bytes above 0x7f included.
TEST_F(DatadogTest, SeriesTagsInTheirTextsOrder) {
  using Tags = std::map<std::string, std::string>;
  // One series' input: tags of the observation and custom tags of its group. A name present in
  // both is not overridden; both texts are expected.
  struct Case {
    Tags tags, group;
  };
  // Sorting by name alone would fail here. The names run a, a-b, but the texts run a-b:y, a:x,
  // a_b:z, because '-' (0x2d) is below ':' (0x3a) and '_' (0x5f) is above it. Likewise the name
  // "zone:" with value a gives "zone::a", which comes before "zone:a" and "zone:b".
  const Case cases[] = {
      {{{"a", "x"}, {"a-b", "y"}, {"a_b", "z"}, {"ab", ""}, {"A", "1"}}, {}},
      {{{"so", "1"}, {"sourceNam", "z"}, {"tagx", "1"}, {"ta", "g"}}, {{"s", "9"}}},
      {{{"env", "prod"}, {"\xc3\xa9t\xc3\xa9", "1"}, {"e", ":"}}, {{"env", "dev"}, {"en", "v:"}}},
      {{{"", "empty"}, {"zone", "b"}}, {{"zone", "a"}, {"zone:", "a"}}},
  };
  auto p = Make();
  // The server is shared by all the cases, so the index of the request to read moves on with each
  // push.
  size_t request = 0;
  for (const auto& c : cases) {
    auto m = Metric(1);
    m.Tags = c.tags;
    auto g = Group("metric", "m", {m});
    g->Attributes->CustomTags = c.group;
    ASSERT_TRUE(p->BatchPush(Batch({g}, Sync())));
    ASSERT_EQ(r.server.Count(), request + 1);
    // The tags expected on each series whatever its input: those from the group's type and source,
    // and those of the pusher itself.
    std::vector<std::string> want = {"fernquill_datatype:metric", "integration:fernquill",
                                     "sourceName:/var/log/app.log", "sourceType:File",
                                     "tag:test-tag"};
    for (const auto* tags : {&c.tags, &c.group}) {
      for (const auto& [k, v] : *tags) want.push_back(k + ":" + v);
    }
    // std::string compares its chars as unsigned, so a text that starts with 0xc3 sorts after the
    // ASCII ones. A signed comparison would put it first.
    std::sort(want.begin(), want.end());
    auto doc = codec::ParseJson(r.server.Request(request++).body);
    ASSERT_TRUE(doc);
    const auto* series = doc->AsMap()->Find("series");
    ASSERT_TRUE(series && series->IsList());
    std::vector<std::string> got;
    for (const auto& t : *series->AsList()->front().AsMap()->Find("tags")->AsList()) {
      got.emplace_back(*t.AsText());
    }
    EXPECT_EQ(got, want);
  }
}

// Calls the submit functions directly, without a pusher, to check their statistics, their wire
// format and that the API key stays out of the checked errors.
TEST_F(DatadogTest, SubmittersCountAndMaskTheKey) {
  auto client = net::Client::NewClient({"dd-test"}, PlainBase(), {});
  // The key goes into the path of the log endpoint but into the query of the metric endpoint, so
  // masking has to cover both places.
  const auto e = datadog::MakeEndpoints({.api_key = "k3y",
                                         .log_host = HostOf(r.server),
                                         .metric_host = HostOf(r.server),
                                         .event_host = HostOf(r.server)},
                                        "h1");
  EXPECT_EQ(e.log, Sprintf("https://%s/v1/input/k3y?hostname=h1", HostOf(r.server)));
  // Without a metric host the endpoint falls back to the public Datadog API host.
  EXPECT_EQ(datadog::MakeEndpoints({.api_key = "k"}, "h").metric,
            "https://api.datadoghq.com/api/v1/series?api_key=k");
  // Empty lists send nothing.
  EXPECT_TRUE(datadog::Submit(Background(), datadog::Request(datadog::Metrics{}), e, *client).ok());
  EXPECT_TRUE(datadog::Submit(Background(), datadog::Request(datadog::Logs{}), e, *client).ok());
  EXPECT_EQ(r.server.Count(), 0u);

  datadog::Metrics m;
  // Granular statistics set the heartbeat series apart by its name, while cpu is counted under the
  // general "metric" entry. The two lines thus split into one and one.
  m.List.push_back({.Metric = "heartbeat", .Points = {{1, 1}}});
  m.List.push_back({.Metric = "cpu", .Points = {{1, 2}}});
  auto sent = datadog::SubmitMetrics(Background(), m, e, *client);
  ASSERT_TRUE(sent && *sent) << (sent ? "" : sent.error().message());
  EXPECT_EQ((*sent)->NumLines, 2);
  EXPECT_EQ(((*sent)->GranularStats.at({"", "heartbeat"})->NumLines), 1);
  EXPECT_EQ(((*sent)->GranularStats.at({"", "metric"})->NumLines), 1);

  datadog::Logs logs = {{.Message = "a<b", .Host = "h", .DataType = "log"}};
  // Answers are used in order: the first log submission gets the 202, the second the 403. The
  // series request above was already request 0, so the accepted logs are request 1.
  r.server.ScriptAnswers({{202, "", {}}, {403, "forbidden", {}}});
  auto logged = datadog::SubmitLogs(Background(), logs, e, *client);
  ASSERT_TRUE(logged && *logged) << (logged ? "" : logged.error().message());
  EXPECT_EQ((*logged)->NumRawBytes, 3);
  EXPECT_EQ((*logged)->NumBytes, static_cast<int32_t>(r.server.Body(1).size()))
      << "the uncompressed size";
  auto req = r.server.Request(1);
  EXPECT_EQ(req.path, "/v1/input/k3y");
  EXPECT_EQ(req.query, "hostname=h1");
  EXPECT_EQ(req.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  // Body gives the unpacked content, which is why it can be compared with JSON here although the
  // request was sent with gzip encoding.
  EXPECT_EQ(r.server.Body(1), R"([{"message":"a\u003cb","host":"h"}])");
  auto refused = datadog::SubmitLogs(Background(), logs, e, *client);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("datadog log returned unexpected status code: 403 response: forbidden"));

  // A transport failure names the endpoint without the key.
  const auto dead = datadog::MakeEndpoints({.api_key = "k3y", .log_host = "127.0.0.1:9"}, "h1");
  auto failed = datadog::SubmitLogs(Background(), logs, dead, *client);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("k3y")));

  // A host no request can be made of fails each submitter before anything is sent, its key
  // masked, and the send is not to be tried again.
  const auto bad = datadog::MakeEndpoints(
      {.api_key = "k3y", .log_host = "h:x", .metric_host = "h:x", .event_host = "h:x"}, "h1");
  // Taken after the earlier submissions, so that any request caused by the malformed hosts would
  // show as a difference.
  const size_t before = r.server.Count();
  // The submitters run while this array is being initialized; the loop below only inspects their
  // results.
  const struct {
    Result<std::optional<model::StreamStats>> got;
    std::string error;
  } refusals[] = {
      {datadog::SubmitMetrics(Background(), m, bad, *client),
       "datadog metric http request creation failed for metric endpoint, err: parse "},
      {datadog::SubmitLogs(Background(), logs, bad, *client),
       "datadog log http request creation failed for log endpoint, err: parse "},
      {datadog::SubmitEvent(Background(), {.Text = "t", .Title = "a"}, bad, *client),
       "datadog event http request creation failed for event endpoint, err: parse "},
  };
  for (const auto& c : refusals) {
    ASSERT_FALSE(c.got) << c.error;
    EXPECT_THAT(c.got.error().message(), HasSubstr(c.error));
    EXPECT_THAT(c.got.error().message(), HasSubstr("invalid port"));
    EXPECT_THAT(c.got.error().message(), Not(HasSubstr("k3y")));
    // The non-retryable mark tells a caller to give up: "h:x" has a port that is not a number, and
    // another attempt would fail in the same way.
    EXPECT_TRUE(FindNonRetryable(c.got.error()));
  }
  EXPECT_EQ(r.server.Count(), before);
  client->Stop();
}

// Checks both limits on a log request, the number of records and their size, and the order of
// kinds within one push.
TEST_F(DatadogTest, LogsAreChunkedAfterTheSeries) {
  auto p = Make();
  std::vector<model::Observation> lines;
  for (int i = 0; i < 2500; ++i) lines.push_back(Line(Sprintf("line %d", i)));
  // The metric group comes second in the batch but its series must go out first. The 2500 lines
  // then need three requests, which makes four in all.
  ASSERT_TRUE(
      p->BatchPush(Batch({Group("log", "n", lines), Group("metric", "cpu", {Metric(1)})}, Sync())));
  ASSERT_EQ(r.server.Count(), 4u);
  EXPECT_EQ(r.server.Request(0).path, "/api/v1/series");
  const size_t sizes[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) {
    auto parsed = codec::ParseJson(r.server.Body(i + 1));
    ASSERT_TRUE(parsed && parsed->IsList());
    EXPECT_EQ(parsed->AsList()->size(), sizes[i]);
  }

  datadog::Logs big;
  big.push_back({.Message = "a"});
  // 6 << 20 is 6291456 bytes. The oversized record is neither dropped nor split: it gets a chunk
  // of its own, and its small neighbours end up in separate chunks before and after it.
  big.push_back({.Message = std::string(6 << 20, 'x')});
  big.push_back({.Message = "b"});
  auto chunks = datadog::Chunk(big);
  ASSERT_EQ(chunks.size(), 3u) << "the 6 MiB record travels alone";
  EXPECT_EQ(chunks[1].size(), 1u);
}

// Three records cover the ways a message is formed: a pattern with count and score is wrapped in
// JSON, a pattern without a score falls back to its plain text, and a sample keeps its plain text
// despite its count.
TEST_F(DatadogTest, LogFieldsAndPatternMessages) {
  auto p = Make();
  auto counted = Line("p");
  counted.Tags["pattern_count"] = "5";
  counted.Tags["sentiment_score"] = "0.5";
  counted.Tags["level"] = "warn";
  auto no_score = Line("q");
  no_score.Tags["pattern_count"] = "5";
  auto sample = Line("s");
  sample.Tags["pattern_count"] = "5";
  auto pattern = Group("cluster_pattern", "n", {counted, no_score});
  // The group's host and service tags fill the record's own host and service fields. The host tag
  // also stays in ddtags.
  pattern->Attributes->CustomTags["host"] = "web-1";
  pattern->Attributes->CustomTags["service"] = "api";
  ASSERT_TRUE(p->BatchPush(Batch({pattern, Group("cluster_sample", "n", {sample})}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto parsed = codec::ParseJson(r.server.Body(0));
  ASSERT_TRUE(parsed && parsed->IsList());
  const auto& list = *parsed->AsList();
  ASSERT_EQ(list.size(), 3u);
  // Gives "<absent>" for a field that is missing or not text, so a wrong record shows up as a
  // readable mismatch instead of a null dereference.
  auto text = [&](size_t i, std::string_view key) {
    const Value* v = list[i].AsMap()->Find(key);
    return v && v->IsText() ? std::string(*v->AsText()) : std::string("<absent>");
  };
  // Count and score arrive as tag strings but are written as JSON numbers, without quotes.
  EXPECT_EQ(text(0, "message"), R"({"message":"p","sentiment_score":0.5,"pattern_count":5})");
  EXPECT_EQ(text(0, "host"), "web-1");
  EXPECT_EQ(text(0, "service"), "api");
  EXPECT_EQ(text(0, "level"), "warn");
  EXPECT_EQ(text(0, "ddsource"), "/var/log/app.log");
  EXPECT_THAT(text(0, "ddtags"), Not(HasSubstr("pattern_count")));
  EXPECT_THAT(text(0, "ddtags"), HasSubstr("fernquill_datatype:cluster_pattern,host:web-1"));
  EXPECT_EQ(text(1, "message"), "q");
  EXPECT_EQ(text(2, "message"), "s");
  int errors = 0;
  // Only the pattern without a score may log a failure. Both clusters share this log, so a total
  // of 1 also shows that the sample did not add one.
  for (const auto& l : r.run.log.Lines()) {
    errors += l.find("Failed to create patternCountMessage") != std::string::npos;
    EXPECT_THAT(l, Not(HasSubstr("patternSampleMessage")));
  }
  EXPECT_EQ(errors, 1);
}

TEST_F(DatadogTest, AlertsAsEventsOrLogs) {
  auto s = Defaults();
  // Custom tags are templates rendered for the pusher; this one must come out as
  // "b_owner:test-tag".
  s.CustomTags["b_owner"] = "{{ .Tag }}";
  auto p = Make(s);
  model::AlertRecord a;
  a.MetricName = "errors";
  a.SourceType = "File";
  a.SourceName = "/var/log/app.log";
  // Alert times are in milliseconds. The link keeps them, as 03:04:05.678Z, while date_happened is
  // cut to whole seconds, 1704164645.
  a.Timestamp = 1'704'164'645'678;
  EXPECT_FALSE(p->SaveAlert(a, {})) << "an alert names its capture";
  a.FQAC = "cap1";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  // SaveAlert may return before the event has been sent, so the test waits for the request before
  // reading it.
  ASSERT_TRUE(r.server.WaitFor(1));
  auto req = r.server.Request(0);
  EXPECT_EQ(req.path, "/api/v1/events");
  auto ev = codec::ParseJson(req.body);
  ASSERT_TRUE(ev && ev->IsMap()) << req.body;
  const auto& m = *ev->AsMap();
  EXPECT_EQ(*m.Find("title")->AsText(), "Fern Quill Anomaly Capture (FQAC:cap1)");
  EXPECT_EQ(*m.Find("text")->AsText(),
            "https://app.fernquill.io/investigation?fqac=cap1&timestamp=2024-01-02T03:04:05.678Z");
  EXPECT_EQ(*m.Find("priority")->AsText(), "normal");
  EXPECT_THAT(req.body, HasSubstr(R"("date_happened":1704164645,)"));
  const auto& tags = *m.Find("tags")->AsList();
  // Must stop the test on a short list, because the lines below index into it. Their positions
  // hold because the custom tag is placed ahead of the built-in ones.
  ASSERT_GE(tags.size(), 8u);
  EXPECT_EQ(*tags[0].AsText(), "b_owner:test-tag");
  EXPECT_EQ(*tags[1].AsText(), "integration:fernquill");
  EXPECT_EQ(*tags[5].AsText(), "capture_id:cap1");
  EXPECT_EQ(*tags[6].AsText(), "processor:errors");

  // The same alert now goes to the log endpoint, whose path holds the key. The source field joins
  // type and name with '|', whereas ordinary log records carry the name alone.
  s.AlertAsLog = true;
  auto as_log = Make(s);
  ASSERT_TRUE(as_log->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(2));
  EXPECT_EQ(r.server.Request(1).path, "/v1/input/dd-secret-key");
  EXPECT_THAT(r.server.Body(1), HasSubstr(R"("ddsource":"File|/var/log/app.log")"));
  EXPECT_THAT(r.server.Body(1), HasSubstr("investigation?fqac=cap1"));

  // With alerts off, saving one is a success that sends nothing, not an error.
  auto quiet = Make(Defaults(), "log");
  EXPECT_TRUE(quiet->SaveAlert(a, {})) << "alerts are off";
  EXPECT_EQ(r.server.Count(), 2u);
}

TEST_F(DatadogTest, HealthOfUnhealthyComponentsOnly) {
  auto p = Make();
  model::HealthEntry ok;
  ok.Name = "a";
  ok.Component = "tailer";
  ok.Status = "ok";
  // Saving only healthy entries succeeds without a request; otherwise Body(0) below would not be
  // the unhealthy entry.
  ASSERT_TRUE(p->SaveHealth(Background(), {ok}));
  model::HealthEntry bad;
  bad.Name = "b";
  bad.Component = "pusher";
  bad.Status = "nok";
  bad.ErrorCount = 3;
  bad.Properties = "{}";
  // The caller's context has ended already: the chunk still goes out with the worker's.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  ASSERT_TRUE(p->SaveHealth(ended, {ok, bad}));
  ASSERT_TRUE(r.server.WaitFor(1));
  // Only the "nok" entry is in the chunk, though "ok" was saved in the same call. Counters that
  // were not set are written as 0.
  EXPECT_EQ(r.server.Body(0),
            R"([{"message":"status: nok, success_count: 0, success_count_last_ten_mins: 0, )"
            R"(error_count: 3, error_count_last_ten_mins: 0, properties: {}",)"
            R"("ddtags":"integration:fernquill,tag:test-tag,fernquill_datatype:health,)"
            R"(component:pusher,component_name:b","host":"host#1"}])");
  // After Stop the pusher must refuse new entries with an error that names it, so that the caller
  // learns they were not taken.
  ASSERT_TRUE(p->Stop(Background()));
  auto after = p->SaveHealth(Background(), {bad});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "DataDog-Pusher:dd is not running so cannot process SaveHealth");
}

TEST_F(DatadogTest, OutputBufferSendsAgain) {
  test::TempDir dir("dd-buffer");
  auto s = Defaults();
  s.BufferPath = dir.path().string();
  // Longer than the fake clock can reach within the wait's bound below: a slow machine must not
  // see the kept body expire before it is sent again.
  s.BufferTTL = "48h";
  // Only the first request is refused. The push itself still succeeds, because the body is kept on
  // disk under BufferPath for a later attempt.
  r.server.ScriptAnswers({{400, "later", {}}});
  auto p = Make(s);
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line("kept")})})));
  ASSERT_TRUE(r.server.WaitFor(1));
  // 5 s of the fake clock every 5 ms: the buffered body is sent again.
  ASSERT_TRUE(Eventually(
      [&] {
        // The clock moves inside the polled condition. Polling every 5 ms for 20 s gives about
        // 4000 steps of 5 s, or 20000 s: roughly 5.6 hours, well inside the 48-hour lifetime.
        r.run.clock.Advance(std::chrono::seconds(5));
        return r.server.Count() >= 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5)));
  EXPECT_EQ(r.server.Body(1), r.server.Body(0));
  EXPECT_THAT(r.server.Body(1), HasSubstr(R"("message":"kept")"));

  // A lifetime that is not a duration must stop the pusher from starting, with an error that names
  // the setting.
  s.BufferTTL = "soon";
  auto bad = test::Started(datadog::NewPusher(r.view, FeaturesOf("log"), "dd2", s));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("buffer_ttl"));
}

// A series body kept by the output buffer is sent again byte for byte, read back from the
// metrics text it is kept as.
TEST_F(DatadogTest, OutputBufferSendsSeriesAgain) {
  test::TempDir dir("dd-series-buffer");
  auto s = Defaults();
  s.BufferPath = dir.path().string();
  s.BufferTTL = "48h";  // beyond the fake clock's reach within the wait, as above
  r.server.ScriptAnswers({{400, "later", {}}});
  auto p = Make(s, "metric,heartbeat");
  auto m = Metric(2.5, 1'700'000'000'000'000'000);
  // Quotes and angle brackets need escaping in JSON. If reading the kept text back or encoding it
  // again treated them differently, the second body would not match the first.
  m.Tags["env"] = "a \"quoted\" <tag>";
  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", "errors.count", {m, Metric(1)}),
                                  Group("metric", "heartbeat", {Metric(1)})})));
  ASSERT_TRUE(r.server.WaitFor(1));
  // 5 s of the fake clock every 5 ms: the buffered body is sent again.
  ASSERT_TRUE(Eventually(
      [&] {
        r.run.clock.Advance(std::chrono::seconds(5));
        return r.server.Count() >= 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5)));
  // The kept body must go back to the series endpoint, not to the log one.
  EXPECT_EQ(r.server.Request(1).path, "/api/v1/series");
  EXPECT_EQ(r.server.Body(1), r.server.Body(0));
  EXPECT_THAT(r.server.Body(1), HasSubstr(R"("metric":"heartbeat")"));
}

// Builds pushers through the registry, as configuration would, to check that the API endpoint
// selects the web application used in alert links.
TEST_F(DatadogTest, InvestigationLinksNameTheBackendsWebApplication) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(datadog::Register({.workflow = &types}));
  auto factory = types.Find("datadog");
  ASSERT_TRUE(factory);
  for (auto [api, app] : {std::pair{"https://api.staging.fernquill.io", frame::kStagingWebApp},
                          std::pair{"https://api.fernquill.io", frame::kProductionWebApp}}) {
    SCOPED_TRACE(api);
    // A copy for each case, so one endpoint does not carry over into the next case or into the
    // fixture's view.
    output::StreamerView rt = r.view.output;
    rt.api_endpoint = api;
    auto made =
        (**factory)(rt, FeaturesOf("alert"), "dd", Value(ValueMap{{"api_key", Value("k")}}));
    ASSERT_TRUE(made) << made.error().message();
    // The factory's result is not typed as the Datadog pusher, and the template can only be read
    // from that type, so a wrong type must end the test here.
    const auto* p = dynamic_cast<const datadog::Pusher*>(made->get());
    ASSERT_NE(p, nullptr);
    // The two %s take the capture id and then the timestamp; the order must match the query
    // parameters.
    EXPECT_EQ(p->DashboardURLTemplate(), std::string(app) + "/investigation?fqac=%s&timestamp=%s");
    ASSERT_TRUE((*made)->Stop(Background()));
  }
}

TEST_F(DatadogTest, TemplatesThatDoNotParseFailConstruction) {
  auto s = Defaults();
  // The action is never closed. The error has to come from construction, before any record would
  // need the tag.
  s.CustomTags["x"] = "{{ .Tag ";
  auto p = test::Started(datadog::NewPusher(r.view, FeaturesOf("log"), "dd", s));
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(),
              HasSubstr("failed to craft DataDog pusher custom tag templates"));
}

}  // namespace
}  // namespace fq::destinations
