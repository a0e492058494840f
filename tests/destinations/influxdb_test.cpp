/*
 * Checks the InfluxDB destination at three levels: the functions that build line protocol and
 * write URLs, pushers sending to a local receiver, and pushers writing to a real influxd. The
 * pusher tests share one path: settings make a started pusher, a batch is pushed with a
 * synchronous request, and then the recorded request or the rows of a query are compared with
 * literal text. Recorded requests are read by index and the receiver's count runs on through a
 * test, so a push added in the middle shifts the indexes after it.
 */
#include "fq/destinations/influxdb/influxdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "destinations/metric_support.h"
#include "fakes/influx/influx_fakes.h"
#include "fq/codec/gzip.h"
#include "fq/destinations/influxdb/register.h"
#include "support/peers.h"
#include "support/started.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The kind decides whether the source tag is written, and the comparison is case sensitive:
// "system" leaves the source out, "System" keeps it. Spaces, commas and equals signs in names and
// tag values get a backslash, because unescaped they would end the value or begin another tag.
TEST(InfluxLines, HeaderEscapingAndEntries) {
  influxdb::Header h{"cpu use", "prod", "web1", "File", "app,1.log"};
  EXPECT_EQ(h.String(), "cpu\\ use,env=prod,host=web1,kind=File,source=app\\,1.log");
  EXPECT_EQ((influxdb::Header{"m", "e", "h", "system", "s"}.String()),
            "m,env=e,host=h,kind=system");
  EXPECT_EQ((influxdb::Header{"m", "e", "h", "System", "s"}.String()),
            "m,env=e,host=h,kind=System,source=s");
  EXPECT_EQ((influxdb::Header{"m", "", "h", "k", "a b=c\nd"}.String()),
            "m,host=h,kind=k,source=a\\ b\\=cd")
      << "an empty tag is left out; a line feed cannot start a line";
  EXPECT_EQ(influxdb::MetricLines({{"cpu", "prod", "web1", "File", "app.log"}, {{0.5, 42}}}),
            "cpu,env=prod,host=web1,kind=File,source=app.log value=0.500000 42\n");
  // The message is a quoted string, so its quotes and backslashes are escaped while its spaces
  // stay as they are. The third member of an entry becomes the fqac tag of that line alone, with
  // tag escaping, so two entries under one header can differ in their tags.
  EXPECT_EQ(influxdb::LogLines(
                {{"l", "e", "h", "k", "s"}, {{"say \"hi\" \\o/", 7, ""}, {"m", 8, "cap,1"}}}),
            "l,env=e,host=h,kind=k,source=s message=\"say \\\"hi\\\" \\\\o/\" 7\n"
            "l,env=e,host=h,kind=k,source=s,fqac=cap\\,1 message=\"m\" 8\n");
}

TEST(InfluxLines, WriteURLAndSizes) {
  struct Case {
    std::string endpoint;
    uint32_t port;
    std::string want;
  };
  // The endpoint gives scheme and host; its own port and path are dropped. A port setting of 0
  // selects 8086, which is why 9999 appears in none of the results, and 8087 is taken as given.
  const Case cases[] = {
      {"http://db.local:9999/some/path", 0, "http://db.local:8086/write?db=metrics"},
      {"http://db.local:9999/some/path", 8087, "http://db.local:8087/write?db=metrics"},
      {"https://db.local", 0, "https://db.local:8086/write?db=metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto u = influxdb::WriteURL(c.endpoint, c.port, "metrics");
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.want);
  }
  auto odd = influxdb::WriteURL("http://h", 0, "a&b=c");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, "http://h:8086/write?db=a%26b%3Dc") << "the name cannot add query parameters";
  // The bracket of the IPv6 host is not closed, so the address does not parse and the result holds
  // an error instead of a URL.
  EXPECT_FALSE(influxdb::WriteURL("http://[::1", 0, "d"));

  influxdb::HeaderV2 h;
  h.Name = "n";
  h.SourceType = "File";
  h.CustomSourceTags.FileGlobPath = "/var/*.log";
  h.App = "shop";
  auto tags = h.MapToTags();
  // Absence is tested with count because operator[] on the map would insert the very key it looks
  // up.
  EXPECT_EQ(tags.count("statType"), 0u);
  EXPECT_EQ(tags.count("logicalSource"), 1u) << "kept when empty";
  EXPECT_EQ(tags["app"], "shop");
  EXPECT_EQ(h.ByteSizeCustomTags(), 10);
  influxdb::TotalMetricPayloadV2 m{h, {{0.5, 42}}};
  // The first four terms are the lengths of "n", "File", "shop" and the glob path. The last two
  // belong to the single entry.
  EXPECT_EQ(m.ByteSize(), 1 + 4 + 4 + 10 + 8 + 2);
}

struct InfluxTest : ::testing::Test {
  TestRun r;
  // ASSERT macros need a function that returns void, so a failed start is reported with EXPECT and
  // the caller gets null.
  std::shared_ptr<influxdb::Pusher> Make(influxdb::Settings s, std::string_view features) {
    auto p = test::Started(influxdb::NewPusher(r.view, FeaturesOf(features), "ix", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(InfluxTest, ASendKeepsToItsContext) {
  influxdb::Settings s;
  s.Endpoint = r.server.URL("/ignored");
  s.Port = r.server.Port();
  s.DB = "fq";
  // Both features are on because logs and metrics go out in separate requests, and each of them
  // has to end with its context.
  auto p = Make(s, "metric,log");
  ExpectSendsKeepToTheirContext(
      *p, Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}), r.server);
}

// One receiver serves the whole test: requests 0 and 1 come from the first batch, 2 from the
// pusher with basic authentication, 3 from the alert, and the scripted refusal follows them.
TEST_F(InfluxTest, RequestShapeDataSetsAndAuth) {
  influxdb::Settings s;
  s.Endpoint = r.server.URL("/ignored");
  // The port has to be passed on its own, since the one inside the endpoint is ignored and 0 would
  // mean 8086.
  s.Port = r.server.Port();
  s.DB = "fq";
  s.Token = "tok";
  s.HTTPUser = "u";
  auto p = Make(s, "metric,log,alert");
  auto both = Line("text");
  // A line of a log group stays a log even when it also carries a number: the expected body has
  // its message and no value field.
  both.FloatValue = 1;
  auto captured = Line("captured");
  captured.Tags["capture_id"] = "c1";
  // Line protocol has no form for an infinite value, so that point is dropped and its neighbours
  // are kept: times 1, 2 and 4 arrive, 3 does not, and the counter shows 1. The push still
  // succeeds.
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("log", "lines", {both, captured}),
       Group("metric", "cpu", {Metric(1, 1), Metric(2, 2), Metric(INFINITY, 3), Metric(3, 4)}),
       Group("metric", "heartbeat", {Metric(1)})},
      Sync())));
  ASSERT_EQ(r.server.Count(), 2u) << "logs, then metrics; no heartbeat under metric";
  auto logs = r.server.Request(0);
  EXPECT_EQ(logs.path, "/write");
  EXPECT_EQ(logs.query, "db=fq");
  EXPECT_EQ(logs.header.Get("Authorization"), "Bearer tok") << "the token wins";
  EXPECT_FALSE(logs.header.Has("Content-Encoding"));
  EXPECT_EQ(logs.body,
            Sprintf("lines,env=test-tag,host=host#1,kind=File,source=/var/log/app.log "
                    "message=\"text\" %d\n"
                    "lines,env=test-tag,host=host#1,kind=File,source=/var/log/app.log,fqac=c1 "
                    "message=\"captured\" %d\n",
                    kTimeNanos, kTimeNanos));
  EXPECT_EQ(r.server.Body(1),
            "cpu,env=test-tag,host=host#1,kind=File,source=/var/log/app.log value=1.000000 1\n"
            "cpu,env=test-tag,host=host#1,kind=File,source=/var/log/app.log value=2.000000 2\n"
            "cpu,env=test-tag,host=host#1,kind=File,source=/var/log/app.log value=3.000000 4\n");
  EXPECT_EQ(p->NonFiniteDropped(), 1);

  // With the token cleared, the user set earlier and this password are sent as HTTP basic
  // authentication.
  s.Token.clear();
  s.HTTPPassword = "pw";
  // This pusher has the heartbeat feature alone, so the cpu group of the same batch is filtered
  // out and the receiver's count grows by one.
  auto basic = Make(s, "heartbeat");
  ASSERT_TRUE(basic->BatchPush(Batch(
      {Group("metric", "cpu", {Metric(1)}), Group("metric", "heartbeat", {Metric(1)})}, Sync())));
  ASSERT_EQ(r.server.Count(), 3u);
  EXPECT_EQ(r.server.Request(2).header.Get("Authorization"), "Basic dTpwdw==");
  EXPECT_THAT(r.server.Body(2), HasSubstr("heartbeat,"));

  model::AlertRecord a;
  a.MetricName = "errors";
  a.SourceType = "File";
  a.SourceName = "s";
  // Alert times are in milliseconds and are written in nanoseconds, so six zeros are added in the
  // expected line.
  a.Timestamp = 1'700'000'000'000;
  // An alert without an FQAC value is refused and sends nothing: the next recorded body is that of
  // the second call.
  EXPECT_FALSE(p->SaveAlert(a, {}));
  a.FQAC = "cap";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  // The request may still be under way when SaveAlert returns, so its body is read after the
  // fourth request has arrived.
  ASSERT_TRUE(r.server.WaitFor(4));
  EXPECT_EQ(r.server.Body(3),
            "errors,env=test-tag,host=host#1,kind=File,source=s,fqac=cap "
            "message=\"FQAC:cap,MetricName:errors\" 1700000000000000000\n");

  // One scripted answer is enough because a 400 is not tried again. Its status and body both have
  // to reach the caller's error.
  r.server.ScriptAnswers({{400, "bad line", {}}});
  auto failed = p->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("failed InfluxDB during submit metrics, err: influxDB returned unexpected "
                        "status code: 400 response: bad line"));

  // Stop can be repeated without an error. A batch pushed afterwards is refused with the pusher's
  // name and id in the text.
  ASSERT_TRUE(p->Stop(Background()));
  EXPECT_TRUE(p->Stop(Background()));
  auto after = p->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Influx-Pusher:ix is not running so cannot process BatchPush");
}

TEST_F(InfluxTest, FactoryPicksTheVersionAndTLSFailuresFail) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(influxdb::Register({.workflow = &types}));
  auto make = types.Find("influxdb");
  ASSERT_TRUE(make);
  ValueMap v1{{"version", Value("1.x")}, {"endpoint", Value("http://[::1")}};
  // The factory itself returns this error, before anything is started, so a malformed address
  // shows up when the destination is built.
  auto bad = (**make)(r.view.output, FeaturesOf("metric"), "i", Value::Map(v1));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid influxdb config, err:"));
  ValueMap v3{{"version", Value("3.x")}};
  auto unsupported = (**make)(r.view.output, FeaturesOf("metric"), "i", Value::Map(v3));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(),
            "unsupported version. use '1.x' or '2.x' for selecting influxdb version");
  // No version is given here and the V2 pusher comes back, so 2.x is the default and 1.x has to be
  // asked for.
  ValueMap v2{{"endpoint", Value("http://127.0.0.1")},
              {"port", Value::Int(9)},
              {"organization", Value("o")},
              {"bucket", Value("b")},
              {"token", Value("t")}};
  auto second = (**make)(r.view.output, FeaturesOf("metric"), "i", Value::Map(v2));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->Name(), "InfluxV2-Pusher:i");

  influxdb::Settings s;
  s.Endpoint = "http://127.0.0.1";
  s.TLS = model::TLS();
  s.TLS->CAFile = "/nonexistent/ca.pem";
  r.view.base = nullptr;
  // Settings that do not load are logged; the pusher runs on the default TLS settings.
  auto tls = test::Started(influxdb::NewPusher(r.view, FeaturesOf("metric"), "i", s));
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_TRUE(r.run.log.Has("invalid tls config"));
  EXPECT_TRUE(r.run.log.Has("using default conf"));
  s.Version = "2.x";
  s.Organization = "o";
  s.Bucket = "b";
  auto tls2 = test::Started(influxdb::NewPusherV2(r.view, FeaturesOf("metric"), "i", s));
  ASSERT_TRUE(tls2) << tls2.error().message();
  // Both pushers write to the same log, so a count of two shows that the V2 pusher fell back as
  // well.
  EXPECT_EQ(r.run.log.Count("using default conf"), 2u);
}

// The real server: what is written reads back with SELECT.
struct InfluxdPeer : ::testing::Test {
  TestRun r;
  void SetUp() override { FQ_REQUIRE_PEER(test::FindProgram("influxd"), "influxd"); }
};

TEST_F(InfluxdPeer, LinesReadBackAndEmptyTagsAreRefusedAsWritten) {
  test::influx::Influxd db;
  ASSERT_TRUE(db.Start()) << "influxd did not start";
  ASSERT_TRUE(db.CreateDatabase("fq"));
  influxdb::Settings s;
  s.Endpoint = db.URL();
  // The server's URL is cut at its last colon, the first one being part of the scheme, because the
  // pusher takes the port as a separate setting.
  const std::string port = db.URL().substr(db.URL().rfind(':') + 1);
  s.Port = static_cast<uint32_t>(std::stoul(port));
  s.DB = "fq";
  auto p = test::Started(influxdb::NewPusher(r.view, FeaturesOf("metric,log,alert"), "ix", s));
  ASSERT_TRUE(p) << p.error().message();
  auto captured = Line("say \"hi\" \\o/", 1000);
  captured.Tags["capture_id"] = "c1";
  auto sys = Group("metric", "load", {Metric(0.25, 2000)});
  sys->Attributes->SourceType = "system";
  ASSERT_TRUE((*p)->BatchPush(Batch({Group("log", "lines", {captured, Line("plain", 1500)}),
                                     Group("metric", "cpu", {Metric(0.5, 1000)}), sys},
                                    Sync())));
  auto lines = db.Query("fq", "SELECT * FROM lines");
  ASSERT_TRUE(lines) << lines.error().message();
  // Columns come back with time first and the others in alphabetical order, and the row texts
  // below follow that order. The line without a capture shows null for fqac, as its series lacks
  // the tag.
  EXPECT_THAT(*lines,
              HasSubstr(R"("columns":["time","env","fqac","host","kind","message","source"])"));
  EXPECT_THAT(
      *lines,
      HasSubstr(R"([1000,"test-tag","c1","host#1","File","say \"hi\" \\o/","/var/log/app.log"])"));
  EXPECT_THAT(*lines,
              HasSubstr(R"([1500,"test-tag",null,"host#1","File","plain","/var/log/app.log"])"));
  auto cpu = db.Query("fq", "SELECT * FROM cpu");
  ASSERT_TRUE(cpu);
  EXPECT_THAT(*cpu, HasSubstr(R"([1000,"test-tag","host#1","File","/var/log/app.log",0.5])"));
  auto load = db.Query("fq", "SELECT * FROM \"load\"");
  ASSERT_TRUE(load);
  EXPECT_THAT(*load, HasSubstr(R"("columns":["time","env","host","kind","value"])"))
      << "no source for the kind system";

  // The form with an empty tag value is refused by the server: such tags are left out.
  auto client = net::Client::NewClient({"influx-raw"}, net::DefaultClientNoTimeout(), {});
  // The line is sent by hand, since the pusher would not produce "env=" with nothing after it.
  auto raw = net::SendWithCaringResponseCode(
      *client, net::NewRequest("POST", db.URL() + "/write?db=fq", "m,env= value=1 1\n"), "raw");
  // Stopped ahead of the assertions, because a failing ASSERT returns from the test at once.
  client->Stop();
  ASSERT_FALSE(raw);
  EXPECT_THAT(raw.error().message(), HasSubstr("400"));
  r.view.output.tag = "";
  auto untagged = test::Started(influxdb::NewPusher(r.view, FeaturesOf("metric"), "ix2", s));
  ASSERT_TRUE(untagged);
  // A measurement not used before is needed here: its columns come from this one line, while cpu
  // or lines would still list env from the earlier points.
  ASSERT_TRUE((*untagged)->BatchPush(Batch({Group("metric", "bare", {Metric(1, 5)})}, Sync())));
  auto bare = db.Query("fq", "SELECT * FROM bare");
  ASSERT_TRUE(bare);
  EXPECT_THAT(*bare, HasSubstr(R"("columns":["time","host","kind","source","value"])"));
}

TEST_F(InfluxdPeer, BasicAuthAgainstAnAuthenticatingServer) {
  test::influx::Influxd db;
  db.EnableAuth("admin", "s3cret");
  ASSERT_TRUE(db.Start()) << "influxd did not start";
  ASSERT_TRUE(db.CreateDatabase("fq"));
  influxdb::Settings s;
  s.Endpoint = db.URL();
  s.Port = static_cast<uint32_t>(std::stoul(db.URL().substr(db.URL().rfind(':') + 1)));
  s.DB = "fq";
  auto anonymous = test::Started(influxdb::NewPusher(r.view, FeaturesOf("metric"), "anon", s));
  ASSERT_TRUE(anonymous);
  auto refused = (*anonymous)->BatchPush(Batch({Group("metric", "cpu", {Metric(1, 1)})}, Sync()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("401"));
  s.HTTPUser = "admin";
  s.HTTPPassword = "s3cret";
  auto p = test::Started(influxdb::NewPusher(r.view, FeaturesOf("metric"), "ix", s));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->BatchPush(Batch({Group("metric", "cpu", {Metric(2, 2)})}, Sync())));
  auto cpu = db.Query("fq", "SELECT value FROM cpu");
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_THAT(*cpu, HasSubstr("[2,2]"));
  // The two points carry different times on purpose of the check: with the same series and time
  // the second would replace the first, and a refused point could not be told from an overwritten
  // one.
  EXPECT_THAT(*cpu, Not(HasSubstr("[1,1]")));
}

TEST_F(InfluxdPeer, V2WritesThroughTheShim) {
  test::influx::Influxd db;
  ASSERT_TRUE(db.Start()) << "influxd did not start";
  // The front forwards v2 writes to a server that knows databases, and the rows are later read
  // from a database with the bucket's name, so it has to exist first.
  ASSERT_TRUE(db.CreateDatabase("bucket1"));
  test::influx::InfluxFront front("tok2");
  ASSERT_TRUE(front.Start());
  front.ForwardWritesTo(db.URL());
  const std::string url = front.URL();
  influxdb::Settings s;
  // Endpoint and port are set apart, and endpoint() has to join them into the same URL again.
  s.Endpoint = url.substr(0, url.rfind(':'));
  s.Port = static_cast<uint32_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  s.Organization = "org1";
  s.Bucket = "bucket1";
  s.Token = "tok2";
  auto p = test::Started(influxdb::NewPusherV2(r.view, FeaturesOf("metric,log,alert"), "i2", s));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->endpoint(), url);
  auto captured = Line("second", 20);
  captured.Tags["capture_id"] = "c2";
  // The captured line stands between two plain ones, so the expected body also shows that the
  // order is kept where the tags change from line to line.
  auto sys = Group("log", "lines", {Line("first", 10), captured, Line("third", 30)});
  sys->Attributes->SourceType = "system";
  // A custom tag with an empty value is left out: app does not occur in the expected body.
  sys->Attributes->CustomTags["app"] = "";
  ASSERT_TRUE((*p)->BatchPush(Batch({sys, Group("metric", "cpu", {Metric(0.5, 40)})}, Sync())));
  auto calls = front.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/v2/write");
  EXPECT_EQ(calls[0].org, "org1");
  EXPECT_EQ(calls[0].bucket, "bucket1");
  EXPECT_EQ(calls[0].precision, "ns");
  EXPECT_EQ(calls[0].authorization, "Token tok2");
  EXPECT_EQ(calls[0].content_encoding, "gzip");
  auto reader = codec::GzipReader::Open(calls[0].body);
  ASSERT_TRUE(reader);
  auto plain = reader->ReadAll(1 << 20);
  ASSERT_TRUE(plain);
  // Unlike 1.x, the kind system keeps its source here, and tags are in alphabetical order, which
  // puts fqac between env and host. logicalSource joins kind and source with a comma, escaped as
  // in any tag value.
  EXPECT_EQ(*plain,
            "lines,env=test-tag,host=host#1,logicalSource=system\\,/var/log/app.log,source=/var/"
            "log/app.log,"
            "sourceType=system message=\"first\" 10\n"
            "lines,env=test-tag,fqac=c2,host=host#1,logicalSource=system\\,/var/log/app.log,"
            "source=/var/log/app.log,sourceType=system message=\"second\" 20\n"
            "lines,env=test-tag,host=host#1,logicalSource=system\\,/var/log/app.log,source=/var/"
            "log/app.log,"
            "sourceType=system message=\"third\" 30\n");
  // The field message is selected along with fqac because InfluxQL returns no rows for a query of
  // tags alone.
  auto lines = db.Query("bucket1", "SELECT message, fqac FROM lines");
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_THAT(*lines, HasSubstr(R"([20,"second","c2"])"));
  auto cpu = db.Query("bucket1", "SELECT value FROM cpu");
  ASSERT_TRUE(cpu);
  EXPECT_THAT(*cpu, HasSubstr("[40,0.5]"));
}

}  // namespace
}  // namespace fq::destinations
