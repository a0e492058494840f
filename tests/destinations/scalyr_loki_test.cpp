/*
 * Checks the Scalyr and Loki pushers against the HTTP receiver of a TestRun, comparing request
 * bodies, headers and error texts. Batches are pushed with Sync(), so their requests can be
 * counted as soon as BatchPush returns, while alerts are sent later and awaited with WaitFor.
 * Scalyr gets a request for each group it sends; Loki gets one request with a stream for each
 * group. Each fixture has its own run and receiver, so counts start at zero in every test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/destination_support.h"
#include "fq/base/format.h"
#include "fq/destinations/loki/loki.h"
#include "fq/destinations/scalyr/scalyr.h"
#include "fq/output/config_id.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Make's default features leave out fqac, which one test relies on to see a group skipped. The
// endpoint carries a token in its query so that tests can check both that it is sent and that
// errors do not reveal it.
struct ScalyrTest : ::testing::Test {
  TestRun r;
  std::shared_ptr<scalyr::Pusher> Make(std::string_view features = "log,metric,alert") {
    auto p = test::Started(scalyr::NewPusher(r.view, FeaturesOf(features), "s",
                                             {.Endpoint = r.server.URL("/addEvents?token=wtok")}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(ScalyrTest, UploadsByHeader) {
  auto p = Make();
  auto counted = Line("b");
  counted.Tags["pattern_count"] = "4";
  auto other_kind = Group("fqac", "n", {Line("c")});
  // Lines are sent by the first push, values by the second: both are synchronous here.
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("log", "n", {Line("a"), counted}), other_kind, Group("cpu", "m", {Metric(1), Metric(1.5)})},
      Sync())));
  ASSERT_EQ(r.server.Count(), 2u) << "the fqac line is not enabled";
  // Keyed by body so that the checks do not depend on which request arrived first. Two requests
  // with equal bodies would fall together here, so the groups need different content.
  std::map<std::string, net::ServerRequest> by_body;
  for (const auto& req : r.server.Requests()) by_body[req.body] = req;
  // Lines of a group are joined by a newline, and a pattern_count tag is added to its line in
  // brackets. Of the two metric values 1 and 1.5 only 1.5 is sent, written with six decimals.
  ASSERT_TRUE(by_body.contains("a\nb [4]"));
  ASSERT_TRUE(by_body.contains("1.500000"));
  const auto& logs = by_body["a\nb [4]"];
  EXPECT_EQ(logs.query, "token=wtok");
  EXPECT_EQ(logs.header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(logs.header.Get("Server-Host"), "host#1");
  EXPECT_EQ(logs.header.Get("Server-Source"), "/var/log/app.log");
  EXPECT_EQ(logs.header.Get("Server-Type"), "File");
  EXPECT_EQ(logs.header.Get("Server-Name"), "n");
  EXPECT_EQ(logs.header.Get("Server-Logtype"), "log");
  EXPECT_FALSE(by_body["1.500000"].header.Has("Server-Logtype"));
}

TEST_F(ScalyrTest, FailuresListFiveAndHideTheURL) {
  auto p = Make("log");
  r.server.ScriptAnswers({{400, "no", {}}}, test::HttpReceiver::Then::kRepeatLast);
  std::vector<std::shared_ptr<model::ObservationGroup>> groups;
  // Seven groups make seven requests, and all of them are tried although the first already fails.
  // The error text then lists only five of the failures.
  for (int i = 0; i < 7; ++i) groups.push_back(Group("log", Sprintf("g%d", i), {Line("x")}));
  auto failed = p->BatchPush(Batch(groups, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(r.server.Count(), 7u);
  const std::string text = failed.error().message();
  size_t n = 0;
  // Searching on from at + 1 moves past the match just found; starting again at the same position
  // would never end.
  for (size_t at = text.find("scalyr returned unexpected status code: 400"); at != std::string::npos;
       at = text.find("scalyr returned unexpected status code: 400", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 5u) << text;
  EXPECT_THAT(text, Not(HasSubstr("wtok")));
}

TEST_F(ScalyrTest, AlertChecksAndBadEndpoint) {
  auto p = Make();
  model::AlertRecord a;
  a.MetricName = "errors";
  EXPECT_FALSE(p->SaveAlert(a, {}));
  a.FQAC = "cap";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  // Body 0 belongs to the second call, since the alert without FQAC was refused before any
  // request. Fields of the alert that are not set do not appear in the text.
  EXPECT_EQ(r.server.Body(0), "FQAC:cap,MetricName:errors");
  EXPECT_EQ(r.server.Request(0).header.Get("Server-Logtype"), "alert");

  auto bad = test::Started(
      scalyr::NewPusher(r.view, FeaturesOf("log"), "s", {.Endpoint = "ftp://h/?token=x"}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("token=x")));
}

struct LokiTest : ::testing::Test {
  TestRun r;
  // The endpoint passed in is always replaced by the receiver's, so a test that needs a different
  // one has to build its pusher without Make.
  std::shared_ptr<loki::Pusher> Make(loki::Settings s,
                                     std::string_view features = "log,cluster_pattern,alert") {
    s.Endpoint = r.server.URL("/loki/api/v1/push");
    auto p = test::Started(loki::NewPusher(r.view, FeaturesOf(features), "l", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(LokiTest, AnEndpointNoRequestCanBeMadeOfFailsWithoutSending) {
  loki::Settings s;
  // The port contains letters, so no request can be formed from this URL. The pusher still starts,
  // and the error first appears on the push, where the line is counted as dropped.
  s.Endpoint = "http://loki.example:31oo/loki/api/v1/push";
  s.User = "u";
  s.APIKey = "secret-key";
  auto p = test::Started(loki::NewPusher(r.view, FeaturesOf("log"), "l", s));
  ASSERT_TRUE(p) << p.error().message();
  auto failed = (*p)->BatchPush(Batch({Group("log", "n", {Line("x")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("loki log http request creation failed url: "));
  EXPECT_THAT(failed.error().message(), HasSubstr("invalid port"));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("/loki/api/v1/push"))) << "host only";
  EXPECT_EQ((*p)->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{"log", 1}}));
}

TEST_F(LokiTest, StreamsLabelsAndLines) {
  loki::Settings s;
  s.CustomTags["job"] = "{{ .Tag }}";
  // The same missing value is treated in two ways: as a label it is left out of the stream, while
  // in the message template it stays as the text <no value>.
  s.CustomTags["missing"] = "{{ .CustomTags.nope }}";
  s.MessageTemplate["host_field"] = Value("{{ .Host }}");
  s.MessageTemplate["gone"] = Value("{{ .CustomTags.nope }}");
  s.MessageTemplate["k"] = Value("from-template");
  s.MessageTemplate["number"] = Value::Int(3);
  auto p = Make(s);
  auto tagged = Line("a <b> & c");
  tagged.Tags["k"] = "from-tag";
  tagged.Tags["message"] = "overwritten";
  // The group that holds only a metric produces no stream. In the other two, a template key wins
  // over a tag of the same name, the line's own text wins over a message tag, and the template
  // value that is a number does not appear.
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {tagged}), Group("log", "m", {Line("d")}),
                                  Group("log", "metrics only", {Metric(1)})},
                                 Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.path, "/loki/api/v1/push");
  EXPECT_FALSE(req.header.Has("Authorization"));
  const std::string line1 =
      R"({\"gone\":\"\u003cno value\u003e\",\"host_field\":\"host#1\",\"k\":\"from-template\",)"
      R"(\"message\":\"a \u003cb\u003e \u0026 c\",\"message_type\":\"log\"})";
  const std::string line2 =
      R"({\"gone\":\"\u003cno value\u003e\",\"host_field\":\"host#1\",\"k\":\"from-template\",)"
      R"(\"message\":\"d\",\"message_type\":\"log\"})";
  const std::string labels = R"({"integration":"fernquill","job":"test-tag"})";
  // The two groups have identical labels and still form two streams; they are not merged.
  EXPECT_EQ(req.body, Sprintf(R"({"streams":[{"stream":%s,"values":[["%d","%s"]]},)"
                              R"({"stream":%s,"values":[["%d","%s"]]}]})",
                              labels, kTimeNanos, line1, labels, kTimeNanos, line2));
}

TEST_F(LokiTest, LinesWithoutTemplatesKeepKeyOrderAndFixedKeys) {
  auto p = Make({});
  auto tagged = Line("text \"quoted\" <b>");
  // The tags are chosen to sort around the fixed keys: mess comes before message, and message_x
  // after message_type. The fixed keys have to be placed among them in order and replace tags of
  // the same name. pattern_count is left out for this log type.
  tagged.Tags = {{"a", "1"},         {"mess", "m"},   {"message", "overwritten"},
                 {"message_type", "x"}, {"message_x", "y"}, {"pattern_count", "3"},
                 {"z", "<z>"}};
  auto plain = Line("only");
  plain.Tags.clear();
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {tagged, plain})}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  // The line is a JSON object inside a JSON string. A quote in the text is escaped twice and ends
  // up behind three backslashes, while an angle bracket is escaped only once.
  const std::string line1 =
      R"({\"a\":\"1\",\"mess\":\"m\",\"message\":\"text \\\"quoted\\\" \u003cb\u003e\",)"
      R"(\"message_type\":\"log\",\"message_x\":\"y\",\"z\":\"\u003cz\u003e\"})";
  const std::string line2 = R"({\"message\":\"only\",\"message_type\":\"log\"})";
  EXPECT_EQ(r.server.Request(0).body,
            Sprintf(R"({"streams":[{"stream":{"integration":"fernquill"},"values":[["%d","%s"],["%d","%s"]]}]})",
                    kTimeNanos, line1, kTimeNanos, line2));
}

TEST_F(LokiTest, PatternCountsAndAlerts) {
  loki::Settings s;
  s.User = "u";
  s.APIKey = "k";
  s.AlertAsLog = true;
  auto p = Make(s);
  auto counted = Line("p");
  counted.Tags["pattern_count"] = "5";
  counted.Tags["sentiment_score"] = "0.25";
  auto no_score = Line("q");
  no_score.Tags["pattern_count"] = "5";
  ASSERT_TRUE(p->BatchPush(Batch({Group("cluster_pattern", "n", {counted, no_score})}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  // Basic authentication joins User and APIKey with a colon, here u:k, and encodes the result in
  // base64.
  EXPECT_EQ(r.server.Request(0).header.Get("Authorization"), "Basic dTpr");
  EXPECT_THAT(r.server.Body(0),
              HasSubstr(R"(\"message\":\"p\",\"message_type\":\"cluster_pattern\",)"
                        R"(\"pattern_count\":5,\"sentiment_score\":0.25})"));
  // Without a sentiment_score the line loses its pattern_count as well, though that tag was set;
  // the line itself is still sent and the gap is logged.
  EXPECT_THAT(r.server.Body(0),
              HasSubstr(R"({\"message\":\"q\",\"message_type\":\"cluster_pattern\"})"));
  bool named = false;
  for (const auto& l : r.run.log.Lines()) named |= l.find("sentiment_score value not found") != std::string::npos;
  EXPECT_TRUE(named);

  model::AlertRecord a;
  a.FQAC = "cap";
  // Given in milliseconds. The stream entry carries it as nanoseconds, with six more zeros, and
  // the link in the message as a UTC time that keeps the milliseconds.
  a.Timestamp = 1'704'164'645'678;
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(2));
  EXPECT_EQ(r.server.Body(1),
            R"({"streams":[{"stream":{"integration":"fernquill"},"values":[["1704164645678000000",)"
            R"("{\"message\":\"https://app.fernquill.io/investigation?fqac=cap\u0026)"
            R"(timestamp=2024-01-02T03:04:05.678Z\",\"message_type\":\"alert\"}"]]}]})");

  auto quiet = Make({});
  EXPECT_TRUE(quiet->SaveAlert(a, {})) << "alerts as lines are off";
  // Set before the next Make, because the pusher receives the view when it is built; pushers made
  // earlier are not meant to change.
  r.view.output.api_endpoint = "https://api.staging.example";
  auto staging = Make({});
  EXPECT_THAT(staging->DashboardURLTemplate(), HasSubstr("staging"));
  EXPECT_EQ(r.server.Count(), 2u);
}

TEST_F(LokiTest, TemplatesThatDoNotParseFailConstruction) {
  loki::Settings s;
  // The template is never closed, so it fails to parse and no pusher results. A template that
  // parses but names a missing value is accepted and only shows when a batch is rendered.
  s.CustomTags["job"] = "{{ .Tag ";
  auto p = test::Started(loki::NewPusher(r.view, FeaturesOf("log"), "l", s));
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("failed to craft Loki pusher custom tag templates"));
}

}  // namespace
}  // namespace fq::destinations
