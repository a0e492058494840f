/*
 * Checks the exact text that destinations put on the wire and how they account for what they
 * cannot deliver. Two tables create destinations from JSON settings through the registry: one
 * compares the errors for requests that cannot be built, the other the dropped lines per data set.
 * The Wavefront and Dynatrace parts first call the functions that build a body, then run whole
 * pushers against a local receiver and read its recorded requests by index. Expected bodies are
 * complete strings in many places, so a change in order, escaping or number format fails here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "destinations/metric_support.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/dynatrace/dynatrace.h"
#include "fq/destinations/register.h"
#include "fq/destinations/wavefront/wavefront.h"
#include "support/started.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Requests no URL can be made of ----------------------------------------------------

// A host or endpoint no request can be made of fails the send at once with the destination's
// text, its secrets hidden, and nothing reaches the network.
TEST(RequestRefusals, EachDestinationSaysWhichRequestItCouldNotMake) {
  // The last two columns are both looked for in the same message: error has to be in it and secret
  // must not be. A row can use secret for other unwanted text as well, as the last one does with
  // "payload submission".
  const struct {
    std::string type, settings, features, error, secret;
  } cases[] = {
      {"honeycomb", R"({"host":"hc.example:8o","api_key":"hc-key","dataset_name":"d"})", "log",
       "failed to create http post request for Honeycomb-Pusher:x of log endpoint, err: parse ",
       "hc-key"},
      {"honeycomb", R"({"host":"hc.example:8o","api_key":"hc-key","dataset_name":"d"})", "metric",
       "failed to create http post request for Honeycomb-Pusher:x of metric endpoint, err: parse ",
       "hc-key"},
      {"appdynamics",
       R"({"host":"ad.example:8o","global_account_name":"a","api_key":"ad-key","schema_name":"s"})",
       "log",
       "failed to create http post request for AppDynamics-Pusher:x of schema endpoint, err: ",
       "ad-key"},
      {"dynatrace",
       R"({"token":"dt-key","metric_endpoint":"https://dt.example:8o/m","log_endpoint":"https://dt.example:8o/l"})",
       "metric", "failed to create http post request for Dynatrace-Pusher:x, err: ", "dt-key"},
      {"loggly", R"({"token":"lg-key","endpoint":"https://logs.example:8o"})", "log", "parse ",
       "lg-key"},
      {"cribl", R"({"token":"cr-key","endpoint":"https://cribl.example:8o/cribl/_bulk"})", "log",
       "cribl make request err: parse ", "cr-key"},
      {"eventhubstream", R"({"token":"eh-key","endpoint":"https://eh.example:8o/hub/messages"})",
       "log", "parse ", "eh-key"},
      {"humio", R"({"token":"hu-key","endpoint":"https://humio.example:8o"})", "log", "parse ",
       "hu-key"},
      {"openmetrics", R"({"endpoint":"https://om.example:8o/metrics"})", "metric", "parse ",
       "\x01"},
      {"wavefront", R"({"endpoint":"https://wf.example:8o/report","token":"wf-key"})", "metric",
       "parse ", "wf-key"},
      {"scalyr", R"({"endpoint":"https://scalyr.example:8o/api/uploadLogs?token=sc-key"})", "log",
       "parse ", "sc-key"},
      {"azure", R"({"api_key":"az-key","endpoint":"https://ai.example:8o/v2/track"})", "metric",
       "failed to create http post request for Azure-Pusher:x of payload submission endpoint, "
       "err: ",
       "\x01"},
      // The raw lines' request gives the cause as it is.
      {"azure", R"({"api_key":"az-key","endpoint":"https://ai.example:8o/v2/track"})", "log",
       "parse \"https://ai.example:8o/v2/track\": ", "payload submission"},
  };
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.workflow = &types}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.features);
    // A new run for each row keeps its log and receiver apart from those of the other rows.
    TestRun r;
    auto factory = types.Find(c.type);
    ASSERT_TRUE(factory);
    auto v = codec::ParseJson(c.settings);
    ASSERT_TRUE(v);
    auto p = test::Started((**factory)(r.view.output, FeaturesOf(c.features), "x", *v));
    ASSERT_TRUE(p) << p.error().message();
    // The batch holds a log and a metric group, but the row's features let one of them through, so
    // the error comes from the endpoint that the row names.
    auto failed = (*p)->BatchPush(
        Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}, Sync()));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr(c.error));
    // The port "8o" ends in a letter, which no URL parser accepts as a port. Whatever text a
    // destination puts in front, the parser's reason has to remain readable behind it.
    EXPECT_THAT(failed.error().message(), HasSubstr("invalid port"));
    EXPECT_THAT(failed.error().message(), Not(HasSubstr(c.secret)));
    EXPECT_TRUE((*p)->Stop(Background()));
  }
  // SignalFx reads its base address at construction: one that does not parse is refused there.
  TestRun r;
  // The factory's result is looked at directly, without Started, because the error has to come
  // from construction.
  auto sfx = (**types.Find("signalfx"))(
      r.view.output, FeaturesOf("metric"), "x",
      *codec::ParseJson(R"({"endpoint":"https://sfx.example:8o","token":"sfx-key"})"));
  ASSERT_FALSE(sfx);
  EXPECT_THAT(sfx.error().message(), HasSubstr(R"(invalid port ":8o" after host)"));
}

// ---- Lines given up on -------------------------------------------------------------------

// A request that cannot be delivered and that no output buffer keeps is counted as dropped lines
// under the data sets its lines came from: a log group's log type, "metric", "heartbeat" for the
// heartbeat group, "alert" for an alert. The destinations are given a URL no request can be made
// of ("{bad}"), or the receiver ("{server}") that refuses every request with 400; neither is
// tried again.
TEST(DroppedLines, EachDestinationCountsTheLinesItGivesUpOnByDataSet) {
  using Lines = std::map<std::string, int64_t>;
  // These are the counts of the batch pushed below when all its groups are sent and lost: two log
  // lines, one capture, one metric and one heartbeat.
  const Lines all = {{"log", 2}, {"fqac", 1}, {"metric", 1}, {"heartbeat", 1}};
  const struct {
    std::string type, settings;
    Lines batch;
    Lines alert;  // empty: the destination sends no alerts
  } cases[] = {
      {"honeycomb", R"({"host":"{bad}/1/batch","api_key":"k"})", all, {{"alert", 1}}},
      {"appdynamics", R"({"host":"{bad}","api_key":"k","schema_name":"s"})", all, {{"alert", 1}}},
      {"newrelic",
       R"({"api_key":"k","log_host":"{bad}","metric_host":"{bad}","alert_as_log":true})",
       all,
       {{"alert", 1}}},
      {"wavefront", R"({"endpoint":"http://{bad}"})", {{"metric", 1}, {"heartbeat", 1}}, {}},
      // The heartbeat group goes out under "metric" here.
      {"dynatrace",
       R"({"metric_endpoint":"http://{bad}/m","log_endpoint":"http://{bad}/l"})",
       {{"log", 2}, {"fqac", 1}, {"metric", 2}},
       {}},
      {"azure", R"({"api_key":"k","endpoint":"http://{bad}/v2/track"})", all, {}},
      {"cribl", R"({"endpoint":"http://{bad}"})", all, {{"alert", 1}}},
      {"sumologic", R"({"endpoint":"http://{server}"})", all, {{"alert", 1}}},
      {"sumologic", R"({"endpoint":"http://{server}","send_as_json":true})", all, {{"alert", 1}}},
      {"logzio", R"({"token":"t","metric_token":"m","endpoint":"{bad}"})", all, {{"alert", 1}}},
      {"signalfx",
       R"({"endpoint":"http://{server}","token":"t"})",
       {{"metric", 1}, {"heartbeat", 1}},
       {{"alert", 1}}},
      {"influxdb",
       R"({"version":"1.x","endpoint":"http://127.0.0.1","port":{port},"db":"d"})",
       all,
       {{"alert", 1}}},
      {"influxdb",
       R"({"endpoint":"http://127.0.0.1","port":{port},"organization":"o","bucket":"b","token":"t"})",
       all,
       {{"alert", 1}}},
  };
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.workflow = &types}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.settings);
    TestRun r;
    // The refusal is repeated for as long as requests come, since a row can send a request for
    // each of its data sets.
    r.server.Script({400}, test::HttpReceiver::Then::kRepeatLast);
    std::string settings = c.settings;
    // The places are filled in before the settings are parsed, because a bare {port} is not valid
    // JSON.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{bad}", "x.example:8o"},
                                   {"{server}", HostOf(r.server)},
                                   {"{port}", std::to_string(r.server.Port())}}) {
      // Each pass searches from the beginning until no place is left, as a row can use one twice:
      // newrelic has "{bad}" for logs and for metrics. The loop ends because no replacement
      // contains the text it replaces.
      for (size_t at; (at = settings.find(from)) != std::string::npos;) {
        settings.replace(at, from.size(), to);
      }
    }
    auto factory = types.Find(c.type);
    ASSERT_TRUE(factory);
    auto v = codec::ParseJson(settings);
    ASSERT_TRUE(v) << v.error().message();
    auto made = test::Started(
        (**factory)(r.view.output, FeaturesOf("log,fqac,metric,heartbeat,alert"), "x", *v));
    ASSERT_TRUE(made) << made.error().message();
    // The streamer and SaveAlert are reached through frame::Pusher, so a destination added to the
    // table has to derive from it. The pointer is borrowed; made keeps the object alive.
    auto* p = dynamic_cast<frame::Pusher*>(made->get());
    ASSERT_NE(p, nullptr);
    model::Observation capture = Line("c");
    capture.Tags["capture_id"] = "42";
    EXPECT_FALSE(p->BatchPush(
        Batch({Group("log", "n", {Line("a"), Line("b")}), Group("fqac", "n", {capture}),
               Group("metric", "cpu", {Metric(1)}), Group("metric", "heartbeat", {Metric(1)})},
              Sync())));
    // The whole map is compared, so a line counted under the wrong data set fails the row even
    // when the total is right.
    EXPECT_EQ(p->streamer()->DroppedLines(), c.batch);
    if (!c.alert.empty()) {
      model::AlertRecord alert;
      alert.FQAC = "42";
      alert.MetricName = "errors";
      // Alert times are in milliseconds, so the nanoseconds are divided by a million.
      alert.Timestamp = kTimeNanos / 1'000'000;
      ASSERT_TRUE(p->SaveAlert(alert, {}));
      // The streamer's totals run on from the batch, so the alert is added to the counts already
      // there and not expected alone.
      Lines want = c.batch;
      for (const auto& [k, n] : c.alert) want[k] += n;
      // The alert can still be under way when SaveAlert returns, so the count is polled until it
      // matches.
      EXPECT_TRUE(Eventually([&] { return p->streamer()->DroppedLines() == want; }))
          << ::testing::PrintToString(p->streamer()->DroppedLines());
    }
    EXPECT_TRUE((*made)->Stop(Background()));
  }
}

// ---- Wavefront ---------------------------------------------------------------------------

TEST(WavefrontNames, PrefixesAndLines) {
  struct Case {
    std::string root;
    bool include;
    std::string want;
  };
  // Each part that is used brings its own dot, root first and then the tag, so a metric name can
  // be appended directly. With neither part the prefix is empty and not a single dot.
  const Case cases[] = {{"r", true, "r.t."}, {"r", false, "r."}, {"", true, "t."}, {"", false, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(wavefront::BaseMetricName(c.root, "t", c.include), c.want) << c.root << c.include;
  }
  wavefront::Metric m{"r.cpu", 1.5, 42, "host1", {{"tag", "prod"}, {"type", "File"}}};
  wavefront::Metric n{"r.mem", 2, 43, "host1", {}};
  // Points are joined by line feeds and none follows the last one. Without point tags the line
  // ends after the source.
  EXPECT_EQ(wavefront::Body({m, n}),
            "r.cpu 1.500000 42 source=host1 tag=\"prod\" type=\"File\"\n"
            "r.mem 2.000000 43 source=host1");
}

TEST(WavefrontNames, OutsideValuesCannotInjectTags) {
  wavefront::Metric m{"cpu use", 1, 1, "h", {{"k", "a\" b=c"}, {"x y", "v\\\nw"}}};
  // Inside the quotes a space or an equals sign is harmless and stays. A quote or backslash gets a
  // backslash in front and the line feed is removed, while in names and keys a space becomes an
  // underscore.
  EXPECT_EQ(m.String(), "cpu_use 1.000000 1 source=h k=\"a\\\" b=c\" x_y=\"v\\\\w\"");
  wavefront::Metric long_tag{"m", 1, 1, "h", {{"key", std::string(300, 'v')}}};
  const std::string line = long_tag.String();
  const size_t eq = line.find("key=\"");
  ASSERT_NE(eq, std::string::npos);
  // Taking away the five bytes of key=" and the closing quote leaves the length of the value. The
  // limit covers key and value together: with a key of three bytes, 251 of the 300 bytes are kept.
  EXPECT_EQ(line.size() - eq - 5 - 1, wavefront::kMaxTagBytes - 3) << "key and value fit 254";
}

struct WavefrontTest : ::testing::Test {
  TestRun r;
  // The settings are taken by value, and endpoint and token are set here, so what a test puts in
  // those two fields is replaced.
  std::shared_ptr<wavefront::Pusher> Make(wavefront::Settings s, std::string_view features) {
    s.Endpoint = r.server.URL("/report");
    s.Token = "wf-token";
    auto p = test::Started(wavefront::NewPusher(r.view, FeaturesOf(features), "wf", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(WavefrontTest, PointTagsAndRequest) {
  wavefront::Settings s;
  s.RootMetricName = "fq";
  s.IncludeAgentTagInMetricName = true;
  auto p = Make(s, "metric");
  // The time is cut to whole seconds, not rounded: 1700000000.999999999 is sent as 1700000000. The
  // text line gives no point, though it is in a metric group.
  auto g = Group("metric", "cpu", {Metric(0.5, 1'700'000'000'999'999'999), Line("skipped")});
  g->Attributes->Source = "src1";
  // Custom tags are filtered. pod_name passes, a name with the prefix "labels." is sent as
  // "label." with "a b" shortened to "a", and a tag passes under its own name when its metadata
  // marks it as enrichment, as team and nodename do below. "plain" meets none of these and is left
  // out.
  g->Attributes->CustomTags = {{"pod_name", "web-1"},      {"labels.app", "shop"},
                               {"labels.a b", "x"},        {"labels.", "gone"},
                               {"plain", "not sent"},      {"team", "core"},
                               {"nodename", "from-enrich"}};
  g->Attributes->TagsMetadata["team"].Type = "enrichment";
  g->Attributes->TagsMetadata["nodename"].Type = "enrichment";
  // The pusher has the metric feature alone, so the heartbeat group adds neither a request nor a
  // line.
  ASSERT_TRUE(p->BatchPush(Batch({g, Group("metric", "heartbeat", {Metric(1)})}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/report");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer wf-token");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.body,
            "fq.test-tag.cpu 0.500000 1700000000 source=host#1 _source=\"/var/log/app.log\" "
            "fq_sourcename=\"src1\" label.a=\"x\" label.app=\"shop\" nodename=\"from-enrich\" "
            "pod_name=\"web-1\" tag=\"test-tag\" team=\"core\" type=\"File\"");
  // The tag "labels." has nothing after its prefix; it is left out of the body and leaves this
  // line in the log.
  bool logged = false;
  for (const auto& l : r.run.log.Lines()) {
    logged |=
        l.find("Failed to decomposed labels. from attributes.CustomTags") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // A body of no lines (or none at all) sends nothing; one with lines counts its bytes and lines.
  for (const wavefront::Lines& none :
       {wavefront::Lines{}, wavefront::Lines{nullptr, 2},
        wavefront::Lines{std::make_shared<const std::string>("x 1 1"), 0}}) {
    // The cases are no text and no count, a count without text, and text with a count of zero.
    // Either missing part is enough to end the send as a success without stats.
    auto sent = p->Send(Background(), none);
    EXPECT_TRUE(sent.ok());
    EXPECT_FALSE(sent.stats);
  }
  EXPECT_EQ(r.server.Count(), 1u);
  auto sent = p->Send(Background(),
                      {std::make_shared<const std::string>("a 1 1 source=h\nb 2 1 source=h"), 2});
  ASSERT_TRUE(sent.ok()) << sent.error->message();
  ASSERT_TRUE(sent.stats);
  EXPECT_EQ(sent.stats->NumLines, 2);
  // Each line has 14 bytes and the line feed between them adds one.
  EXPECT_EQ(sent.stats->NumBytes, 29);
  ASSERT_EQ(r.server.Count(), 2u);
  EXPECT_EQ(r.server.Request(1).body, "a 1 1 source=h\nb 2 1 source=h");
  model::AlertRecord a;
  a.FQAC = "x";
  // The alert is accepted but not sent: the call succeeds and the receiver's count stays at two.
  EXPECT_TRUE(p->SaveAlert(a, {}));
  EXPECT_EQ(r.server.Count(), 2u);
}

// ---- Dynatrace ---------------------------------------------------------------------------

TEST(DynatraceLines, DimensionsAndEscaping) {
  // The token is joined with "?" or, when the address already has a query, with "&". An empty
  // token leaves the address as it is.
  EXPECT_EQ(dynatrace::WithToken("https://dt/api/v2/metrics/ingest", "t0k"),
            "https://dt/api/v2/metrics/ingest?api-token=t0k");
  EXPECT_EQ(dynatrace::WithToken("https://dt/ingest?x=1", "t0k"),
            "https://dt/ingest?x=1&api-token=t0k");
  EXPECT_EQ(dynatrace::WithToken("https://dt/ingest", ""), "https://dt/ingest");
  dynatrace::MetricPayloads p = {
      {"brim.cpu", {{"Pod Name", "web"}, {"k", "a\" b=c"}}, 1.5},
      {"brim.bad key\n", {{"v", "line\nbreak\\"}}, 2},
  };
  // A line feed is handled by where it stands: in a metric key it becomes an underscore, in a
  // value it disappears. Dimension keys are also put in lower case.
  EXPECT_EQ(dynatrace::MetricBody(p),
            "brim.cpu,pod_name=\"web\",k=\"a\\\" b=c\" 1.500000\n"
            "brim.bad_key_,v=\"linebreak\\\\\" 2.000000");
  dynatrace::MetricPayloads long_value = {{"m", {{"k", std::string(300, 'v')}}, 1}};
  EXPECT_EQ(dynatrace::MetricBody(long_value),
            "m,k=\"" + std::string(dynatrace::kMaxDimensionValueBytes, 'v') + "\" 1.000000");
}

// Keys cleaned, values escaped and cut, whether the text needs it or not, and the value with
// six decimals as printf writes it.
TEST(DynatraceLines, KeysValuesAndNumbers) {
  struct Case {
    std::string key, dim, value, want;
  };
  // A key of exactly this length is kept whole. With one more byte it is cut back, and the rows
  // with "x" and "X" show this for a key that is clean and for one that needs changing.
  const std::string at_limit(dynatrace::kMaxDimensionKeyBytes, 'k');
  // A run of characters that a key cannot hold gives one underscore, so "a  b..c" becomes a_b_c.
  // The value limit counts bytes before escaping: 249 letters and a quote are 250 bytes and stay,
  // though the escaped text has 251. A two-byte character after 249 letters would pass the limit
  // and is left out whole, not split. Line feeds at the ends are removed before the cut, so they
  // use up none of the 250 bytes.
  const Case cases[] = {
      {"m", "plain", "value", "m,plain=\"value\""},
      {"m.a-b_c9", "a-b_c9", "", "m.a-b_c9,a-b_c9=\"\""},
      {"m x:y", "Upper", "\"q\"", "m_x_y,upper=\"\\\"q\\\"\""},
      {"m", "a  b..c", "x\\", "m,a_b_c=\"x\\\\\""},
      {"m", " lead", "\r\nab\nc\r", "m,_lead=\"abc\""},
      {"m", at_limit, "v", "m," + at_limit + "=\"v\""},
      {"m", at_limit + "x", "v", "m," + at_limit + "=\"v\""},
      {"m", at_limit + "X", "v", "m," + at_limit + "=\"v\""},
      {std::string(300, 'n'), "k", "v",
       std::string(dynatrace::kMaxMetricKeyBytes, 'n') + ",k=\"v\""},
      {"m", "k", std::string(249, 'v') + "\"", "m,k=\"" + std::string(249, 'v') + "\\\"\""},
      {"m", "k", std::string(249, 'v') + "\xc3\xa9", "m,k=\"" + std::string(249, 'v') + "\""},
      {"m", "k", "\n" + std::string(250, 'v') + "\n", "m,k=\"" + std::string(250, 'v') + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dynatrace::MetricBody({{c.key, {{c.dim, c.value}}, 0}}), c.want + " 0.000000")
        << c.key << " " << c.dim << " " << c.value;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The values cover the hard spots of six decimals: halves of the last place such as 5e-7, a
  // negative zero, tiny negatives that print as -0.000000, integers beyond what a double holds
  // exactly, 301 digits for 1e300, and the values that are not finite. The text from Sprintf is
  // the reference for each.
  const double values[] = {0.25,
                           -0.0,
                           1e-7,
                           5e-7,
                           1.0000005,
                           0.1,
                           123.456,
                           1e15,
                           0x1p50,
                           1e16,
                           -2.5e-6,
                           1e300,
                           -1.5,
                           -1e-300,
                           1.0 / 3.,
                           997e-6,
                           4503599627.3706495,
                           10000000000.2,
                           kInf,
                           kNaN};
  for (double v : values) {
    EXPECT_EQ(dynatrace::MetricBody({{"m", {}, v}}), "m " + Sprintf("%f", v)) << v;
  }
}

struct DynatraceTest : ::testing::Test {
  TestRun r;
  // The token is an argument of its own because it ends up in the metric URL's query, which a test
  // compares.
  std::shared_ptr<dynatrace::Pusher> Make(std::string_view features, std::string token = "dt-tok") {
    dynatrace::Settings s;
    s.Token = std::move(token);
    s.MetricEndpoint = r.server.URL("/api/v2/metrics/ingest");
    s.LogEndpoint = r.server.URL("/api/v2/logs/ingest");
    // The value is a template and is expanded for the line being sent: the bodies below show owner
    // as test-tag.
    s.CustomTags["owner"] = "{{ .Tag }}";
    auto p = test::Started(dynatrace::NewPusher(r.view, FeaturesOf(features), "dt", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(DynatraceTest, ASendKeepsToItsContext) {
  r.view.base = PlainBase();  // one base for both clients, as a TLS setting gives
  auto p = Make("metric,log");
  ExpectSendsKeepToTheirContext(
      *p, Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}), r.server);
}

TEST_F(DynatraceTest, RequestsOfAtMost999Lines) {
  auto p = Make("metric,log");
  std::vector<model::Observation> values;
  // 1999 is two full requests of 999 and one line over, so the cut at the limit and a short last
  // request are both seen.
  for (int i = 0; i < 1999; ++i) values.push_back(Metric(i));
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("log", "l", {Line("hello")}), Group("metric", "cpu", values)}, Sync())));
  ASSERT_EQ(r.server.Count(), 4u);
  EXPECT_EQ(r.server.Request(0).path, "/api/v2/logs/ingest") << "logs first";
  const size_t lines[] = {999, 999, 1};
  for (size_t i = 0; i < 3; ++i) {
    auto req = r.server.Request(i + 1);
    EXPECT_EQ(req.path, "/api/v2/metrics/ingest");
    EXPECT_EQ(req.query, "api-token=dt-tok");
    EXPECT_EQ(req.header.Get("Content-Type"), "text/plain");
    // No line feed follows the last line, so the number of lines is one more than the number of
    // line feeds.
    const size_t n = std::count(req.body.begin(), req.body.end(), '\n') + 1;
    EXPECT_EQ(n, lines[i]);
    EXPECT_FALSE(req.body.ends_with("\n"));
  }
}

TEST_F(DynatraceTest, AttributesPatternsAndLogs) {
  auto p = Make("metric,log,cluster_pattern");
  auto tagged = Line("hello");
  tagged.Tags["capture_id"] = "c1";
  // These two tags have the names of fixed fields of the log document. The fixed fields win:
  // content stays "hello" and source stays the path.
  tagged.Tags["source"] = "overwritten";
  tagged.Tags["content"] = "overwritten";
  auto pattern = Line("GET /<*>");
  pattern.Tags["pattern_count"] = "12";
  auto bad_pattern = Line("x");
  // This count is not a number, so the line cannot become a metric.
  bad_pattern.Tags["pattern_count"] = "many";
  auto zero_time = Metric(3, 0);
  auto result = p->BatchPush(Batch({Group("log", "lines", {tagged, Line("at zero", 0)}),
                                    Group("cluster_pattern", "pat", {pattern, bad_pattern}),
                                    Group("metric", "heartbeat", {zero_time})},
                                   Sync()));
  // The push reports the bad count, yet both requests went out: the good pattern, the heartbeat
  // and the logs are not held back by one line that cannot be converted.
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("could not convert string intos float64"));
  ASSERT_EQ(r.server.Count(), 2u);
  auto logs = r.server.Request(0);
  EXPECT_EQ(logs.header.Get("Content-Type"), "application/json; charset=utf-8");
  // The body is a sequence of JSON documents separated by line feeds and not one array, so it is
  // split before parsing.
  const size_t nl = logs.body.find('\n');
  ASSERT_NE(nl, std::string::npos) << "two documents, one per line";
  EXPECT_THAT(logs.body.substr(nl + 1), HasSubstr(R"("timestamp":"1704067200")"))
      << "a zero time is the clock's";
  auto doc = codec::ParseJson(logs.body.substr(0, nl));
  ASSERT_TRUE(doc && doc->IsMap()) << logs.body;
  const auto& m = *doc->AsMap();
  EXPECT_EQ(*m.Find("content")->AsText(), "hello");
  EXPECT_EQ(*m.Find("fqac_id")->AsText(), "c1");
  EXPECT_EQ(*m.Find("source")->AsText(), "/var/log/app.log");
  EXPECT_EQ(*m.Find("owner")->AsText(), "test-tag");
  EXPECT_EQ(*m.Find("fernquill_datatype")->AsText(), "log");
  // The document holds whole seconds as text, so the nanoseconds are divided by a billion.
  EXPECT_EQ(*m.Find("timestamp")->AsText(), Sprintf("%d", kTimeNanos / 1'000'000'000));
  const std::string metrics = r.server.Body(1);
  EXPECT_THAT(metrics, HasSubstr("brim.pat,"));
  EXPECT_THAT(metrics, HasSubstr("pattern=\"GET /<*>\""));
  // The count becomes the value of the metric, 12.000000, and is not repeated among the
  // dimensions.
  EXPECT_THAT(metrics, Not(HasSubstr("pattern_count")));
  EXPECT_THAT(metrics, HasSubstr(" 12.000000"));
  EXPECT_THAT(metrics, HasSubstr("brim.heartbeat,")) << "no heartbeat rule here";
  EXPECT_THAT(metrics, HasSubstr(" 3.000000"));

  // Patterns and metrics go to the same endpoint under separate features: with patterns alone, the
  // cpu group of the batch is left out.
  auto patterns_only = Make("cluster_pattern");
  ASSERT_TRUE(patterns_only->BatchPush(Batch(
      {Group("cluster_pattern", "pat", {pattern}), Group("metric", "cpu", {Metric(1)})}, Sync())));
  ASSERT_EQ(r.server.Count(), 3u);
  EXPECT_THAT(r.server.Body(2), HasSubstr("brim.pat,"));
  EXPECT_THAT(r.server.Body(2), Not(HasSubstr("brim.cpu")));
}

// The metric lines of a batch, byte for byte: dimensions from the tags (capture renamed), the
// group's tags over them, the templates over those, then the fixed dimensions.
TEST_F(DynatraceTest, MetricLinesAsSent) {
  auto p = Make("metric,cluster_pattern");
  auto tagged = Metric(2.25);
  // Names that occur in several places show which one wins. The group's zone replaces the tag's,
  // the owner template replaces the tag owner, and the fixed source replaces the tag source.
  tagged.Tags = {{"Pod Name", "web-1"}, {"capture_id", "c1"},   {"zone", "a\"b"},
                 {"owner", "from-tag"}, {"source", "from-tag"}, {"line", "x\ny"}};
  auto plain = Metric(-1);
  auto pattern = Line("GET /<*> \"q\"");
  // env is set on the line and on the group; the group's value is the one sent.
  pattern.Tags = {{"pattern_count", "4"}, {"env", "tag-env"}};
  auto g = Group("metric", "req.count", {tagged, plain});
  g->Attributes->CustomTags = {{"env", "prod"}, {"zone", "group-zone"}};
  auto patterns = Group("cluster_pattern", "pat", {pattern});
  patterns->Attributes->CustomTags = {{"env", "group-env"}};
  ASSERT_TRUE(p->BatchPush(Batch({g, patterns}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  // Dimensions are sorted by the key as given, before it is cleaned: "Pod Name" comes first
  // because capitals sort ahead of small letters, although it is sent as pod_name. The pattern's
  // line has a timestamp dimension, which the two metric lines do not.
  EXPECT_EQ(r.server.Body(0),
            "brim.req.count,pod_name=\"web-1\",env=\"prod\",fernquill_datatype=\"metric\","
            "fqac_id=\"c1\",integration=\"fernquill\",line=\"xy\",owner=\"test-tag\","
            "source=\"/var/log/app.log\",source_type=\"File\",zone=\"group-zone\" 2.250000\n"
            "brim.req.count,env=\"prod\",fernquill_datatype=\"metric\",integration=\"fernquill\","
            "owner=\"test-tag\",source=\"/var/log/app.log\",source_type=\"File\","
            "zone=\"group-zone\" -1.000000\n"
            "brim.pat,env=\"group-env\",fernquill_datatype=\"metric\",integration=\"fernquill\","
            "owner=\"test-tag\",pattern=\"GET /<*> \\\"q\\\"\",source=\"/var/log/app.log\","
            "source_type=\"File\",timestamp=\"1704164645\" 4.000000");
}

TEST_F(DynatraceTest, TokenNeverShowsAndStopRefuses) {
  // The pauses between attempts are the client's own few milliseconds.
  r.view.output.clock = &SystemClock();
  dynatrace::Settings s;
  s.Token = "dt-secret";
  // The request is meant to fail while connecting. The token is part of the URL's query, so an
  // error that quotes the URL would show it unless it is hidden first.
  s.MetricEndpoint = "http://127.0.0.1:9/api/v2/metrics/ingest";
  auto p = test::Started(dynatrace::NewPusher(r.view, FeaturesOf("metric"), "dt", s));
  ASSERT_TRUE(p);
  auto failed = (*p)->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("dt-secret")));
  // The log is searched as well as the returned error, since a failed attempt can be written there
  // with its URL.
  for (const auto& l : r.run.log.Lines()) EXPECT_THAT(l, Not(HasSubstr("dt-secret")));
  // Stop succeeds both times, and a batch pushed after it is refused with an error of the pusher's
  // own, not one from the network.
  ASSERT_TRUE((*p)->Stop(Background()));
  EXPECT_TRUE((*p)->Stop(Background()));
  auto after = (*p)->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Dynatrace is not running so cannot process BatchPush");

  s.TLS = model::TLS();
  s.TLS->CAFile = "/nonexistent/ca.pem";
  // Settings that do not load are logged; the pusher runs on the default TLS settings.
  auto tls = test::Started(dynatrace::NewPusher(r.view, FeaturesOf("metric"), "dt", s));
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_TRUE(r.run.log.Has("invalid tls config"));
  EXPECT_TRUE(r.run.log.Has("using default conf"));
}

}  // namespace
}  // namespace fq::destinations
