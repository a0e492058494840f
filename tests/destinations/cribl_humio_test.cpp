/*
 * Checks the exact requests the Cribl and Humio pushers make and what they report when a request
 * is refused. Each fixture builds a started pusher that talks to the local receiver in TestRun,
 * and the tests push batches or alerts and then read the requests back. Cribl joins a batch into
 * one body of JSON lines, while Humio makes one body for each group. Humio's bodies travel side by
 * side, so its tests must not rely on the order of arrival.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/destination_support.h"
#include "fq/destinations/cribl/cribl.h"
#include "fq/destinations/humio/humio.h"
#include "fq/output/config_id.h"
#include "fq/runtime/user_error.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;

struct CriblTest : ::testing::Test {
  TestRun r;
  // The token is sent unchanged as the Authorization header, so it has to include its scheme, as
  // "Basic abc" does.
  std::shared_ptr<cribl::Pusher> Make(std::string_view features) {
    auto p = test::Started(cribl::NewPusher(
        r.view, FeaturesOf(features), "c",
        {.Endpoint = r.server.URL("/cribl/_bulk"), .Token = "Basic abc", .TLS = {}}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(CriblTest, EventsOfLinesPatternsAndMetrics) {
  auto p = Make("log,metric");
  auto counted = Line("user logged in");
  // The count is appended to the text in brackets, so this line is sent as "user logged in [7]".
  counted.Tags["pattern_count"] = "7";
  // This line has both text and a number but stands in a group that is not a log. Its text is
  // dropped and the number goes out as a metric, with six decimals: 2 becomes "2.000000".
  auto both = Line("not a log kind");
  both.FloatValue = 2;
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line("a <b>"), counted}),
                                  Group("fqac", "m", {Metric(1.5), both})},
                                 Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.path, "/cribl/_bulk");
  EXPECT_EQ(req.header.Get("Authorization"), "Basic abc");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // Every event ends with a newline, the last one too. The angle brackets are escaped as the JSON
  // encoder writes them, so the comparison depends on that form.
  EXPECT_EQ(req.body,
            R"({"sourcetype":"File","source":"n|-","host":"host#1","_raw":"a \u003cb\u003e"})"
            "\n"
            R"({"sourcetype":"File","source":"n|-","host":"host#1","_raw":"user logged in [7]"})"
            "\n"
            R"({"sourcetype":"File","source":"m|-","host":"host#1","_raw":"1.500000"})"
            "\n"
            R"({"sourcetype":"File","source":"m|-","host":"host#1","_raw":"2.000000"})"
            "\n");
}

TEST_F(CriblTest, AlertWithoutLogsOrMetricsAndErrorText) {
  auto p = Make("alert");
  model::AlertRecord a;
  a.FQAC = "cap";
  a.MetricName = "errors";
  a.SourceType = "File";
  // The alert has no source name, and the event then leaves the "source" field out instead of
  // sending it empty.
  ASSERT_TRUE(p->SaveAlert(a, {}));
  // SaveAlert can return before the request has arrived, so the body must not be read without this
  // wait.
  ASSERT_TRUE(r.server.WaitFor(1));
  EXPECT_EQ(r.server.Body(0),
            R"({"sourcetype":"File","host":"host#1","_raw":"FQAC:cap,MetricName:errors"})"
            "\n");

  auto logs = Make("log");
  struct Case {
    std::string body;
    std::string shown;
  };
  // If the answer is JSON with a "text" field, that text is shown to the user; any other body is
  // shown as it is.
  const Case cases[] = {
      {R"({"text":"token invalid","code":401})", "token invalid"},
      {"plain refusal", "plain refusal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r.server.ScriptAnswers({{401, c.body, {}}});
    auto failed = logs->BatchPush(Batch({Group("log", "n", {Line("x")})}, Sync()));
    ASSERT_FALSE(failed);
    // The user's message travels as a detail inside the error, while the error's own text keeps
    // the status code for the log.
    const auto* user = failed.error().Find<runtime::UserErrorDetail>();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->user()->Message(), c.shown);
    EXPECT_THAT(failed.error().message(), HasSubstr("cribl returned unexpected status code: 401"));
  }
}

// A CA file that cannot be read does not keep the pusher from starting. The problem is logged, and
// the push afterwards shows that it still delivers.
TEST_F(CriblTest, TLSThatDoesNotLoadIsLoggedAndTheDefaultTLSUsed) {
  model::TLS tls;
  tls.CAFile = "/nonexistent/ca.pem";
  auto p = test::Started(cribl::NewPusher(r.view, FeaturesOf("log"), "c",
                                          {.Endpoint = r.server.URL(), .Token = "t", .TLS = tls}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(r.run.log.Has("invalid tls config"));
  EXPECT_TRUE(r.run.log.Has("using default conf"));
  ASSERT_TRUE((*p)->BatchPush(Batch({Group("log", "n", {Line("x")})}, Sync())));
  EXPECT_EQ(r.server.Count(), 1u);
}

struct HumioTest : ::testing::Test {
  TestRun r;
  // The features leave out cluster_sample, which lets a test show that such a group makes no
  // request.
  std::shared_ptr<humio::Pusher> Make() {
    auto p = test::Started(humio::NewPusher(r.view, FeaturesOf("log,metric,cluster_pattern,alert"),
                                            "h", {.Token = "tok", .Endpoint = r.server.URL()}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(HumioTest, OneRequestPerGroup) {
  auto p = Make();
  auto pattern = Line("user *");
  pattern.Tags["pattern_count"] = "3";
  auto cluster = Group("cluster_pattern", "p", {pattern});
  cluster->Attributes->LogPattern = "user *";
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line("a"), Line("")}),
                                  Group("metric", "m", {Metric(2.5)}), cluster,
                                  Group("cluster_sample", "skipped", {Line("x")})},
                                 Sync())));
  ASSERT_EQ(r.server.Count(), 3u) << "three groups with events make three requests";
  // The tags shared by the three bodies, in the order they are written. The configuration appears
  // under its public id, not as "cfg-1".
  const std::string tags_start = R"([{"tags":{"conf_id":")" + output::PublicConfigID("cfg-1") +
                                 R"(","tag":"test-tag","host":"host#1","src_type":"File",)"
                                 R"("src_name":"/var/log/app.log",)";
  // A set, because the three requests may arrive in any order.
  std::set<std::string> bodies;
  for (size_t i = 0; i < 3; ++i) {
    auto req = r.server.Request(i);
    EXPECT_EQ(req.path, "/api/v1/ingest/humio-structured");
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer tok");
    bodies.insert(req.body);
  }
  const std::string ts = R"({"timestamp":"2024-01-02T03:04:05.678Z",)";
  // An empty line is still an event but has no "rawstring". A metric is written as its name and
  // labels with two decimals, "m|-,2.50", and the pattern count changes from the text "3" to a
  // number.
  EXPECT_EQ(bodies, (std::set<std::string>{
                        tags_start + R"("name":"n","logical_source":"File,/var/log/app.log"},)"
                                     R"("events":[)" +
                            ts + R"("attributes":{"Type":"log"},"rawstring":"a"},)" + ts +
                            R"("attributes":{"Type":"log"}}]}])",
                        tags_start + R"("name":"m","logical_source":"File,/var/log/app.log"},)"
                                     R"("events":[)" +
                            ts + R"("attributes":{"Type":"metric"},"rawstring":"m|-,2.50"}]}])",
                        tags_start + R"("name":"p","logical_source":"File,/var/log/app.log"},)"
                                     R"("events":[)" +
                            ts +
                            R"("attributes":{"PatternCount":3,"PatternName":"user *",)"
                            R"("Type":"cluster_pattern"},"rawstring":"user *"}]}])",
                    }));
}

// JSON has no infinity or NaN, so a record with such a count or score cannot be encoded. It is
// left out and counted, two here, and the other records of its group still go out. A line without
// a count is not among the two.
TEST_F(HumioTest, NumbersWithoutJSONFormLoseOnlyTheirRecord) {
  auto p = Make();
  auto bad = Line("bad");
  bad.Tags["pattern_count"] = "inf";
  auto bad_score = Line("bad score");
  bad_score.Tags["pattern_count"] = "1";
  bad_score.Tags["sentiment_score"] = "nan";
  auto good = Line("good");
  good.Tags["pattern_count"] = "2";
  auto cluster = Group("cluster_pattern", "p", {bad, bad_score, good, Line("no count")});
  ASSERT_TRUE(p->BatchPush(Batch({cluster}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  EXPECT_THAT(r.server.Body(0), HasSubstr(R"("rawstring":"good")"));
  EXPECT_THAT(r.server.Body(0), ::testing::Not(HasSubstr("bad")));
  EXPECT_EQ(p->Unencodable(), 2);
}

// The bodies of one send go out side by side; when one is refused, only that one is left to
// send again, and the lines sent and lost (a body a line, by data type) add up.
TEST_F(HumioTest, ARefusedBodyIsTheOnlyOneLeft) {
  auto p = Make();
  auto pattern = Line("user *");
  pattern.Tags["pattern_count"] = "3";
  const auto batch =
      Batch({Group("log", "n", {Line("a"), Line("b")}), Group("metric", "m", {Metric(2.5)}),
             Group("cluster_pattern", "p", {pattern})},
            Sync());
  auto converted = p->Convert(batch, batch.PushOptions);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->size(), 1u);
  // A body counts as one line whatever it holds, so the log group's two lines appear as 1.
  EXPECT_EQ(converted->front().Lines,
            (std::map<std::string, int64_t>{{"cluster_pattern", 1}, {"log", 1}, {"metric", 1}}));
  const humio::Bodies& bodies = converted->front().Payload;
  ASSERT_EQ(bodies.size(), 3u);

  // The first request to arrive, whichever body it carries, is refused.
  r.server.Script({400});
  output::SendOutcome out = p->Send(Background(), bodies);
  ASSERT_FALSE(out.ok());
  ASSERT_EQ(r.server.Count(), 3u);
  // The receiver refuses whichever request comes first, so the test learns from the received bytes
  // which body it was and compares against those.
  const std::string refused = r.server.Body(0);
  ASSERT_TRUE(out.rest) << "the taken bodies are not sent again";
  const auto* rest = out.rest->Find<humio::Bodies>();
  ASSERT_NE(rest, nullptr);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(*rest->front().bytes, refused);
  // The type kept beside the bytes must agree with the one written inside them, because lost lines
  // are counted under it.
  EXPECT_THAT(refused, HasSubstr(R"("Type":")" + rest->front().type + "\""));
  EXPECT_EQ(out.rest_lines, (std::map<std::string, int64_t>{{rest->front().type, 1}}));
  ASSERT_TRUE(out.stats);
  EXPECT_EQ(out.stats->NumLines, 2);
  int64_t taken = 0;
  for (const auto& b : bodies) {
    if (*b.bytes != refused) taken += static_cast<int64_t>(b.bytes->size());
  }
  // The byte count covers the accepted bodies alone, added up from every body except the refused
  // one.
  EXPECT_EQ(out.stats->NumBytes, taken);

  ASSERT_TRUE(p->Send(Background(), *rest).ok());
  ASSERT_EQ(r.server.Count(), 4u);
  EXPECT_EQ(r.server.Body(3), refused) << "only the refused body went again";

  // Through the streamer: the refused body's line alone is dropped.
  r.server.Script({400});
  ASSERT_FALSE(p->BatchPush(batch));
  ASSERT_EQ(r.server.Count(), 7u);
  // Four requests came before this push, so index 4 is its first and the refused one. Converting
  // the same batch gives the same bytes, which lets the loop find the body's type.
  const std::string lost = r.server.Body(4);
  std::string type;
  for (const auto& b : bodies) {
    if (*b.bytes == lost) type = b.type;
  }
  ASSERT_FALSE(type.empty());
  EXPECT_EQ(p->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{type, 1}}));

  // Every body refused: the whole request is left, its lines all lost.
  r.server.Script({400}, test::HttpReceiver::Then::kRepeatLast);
  // The refusal has to repeat, since a single scripted answer would refuse one body and let the
  // other two through.
  output::SendOutcome none = p->Send(Background(), bodies);
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(none.rest);
  // Nothing was taken, so there are no statistics, and the empty rest stands for all the bodies.
  EXPECT_FALSE(none.stats);
}

TEST_F(HumioTest, AlertHasNoConfigurationOrTag) {
  auto p = Make();
  model::AlertRecord a;
  a.FQAC = "cap";
  a.MetricName = "errors";
  // An alert's time is in milliseconds: 1,704,164,645,678 is written as 03:04:05.678Z.
  a.Timestamp = 1'704'164'645'678;
  a.SourceType = "Port";
  a.SourceName = "p1";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  EXPECT_EQ(r.server.Body(0),
            R"([{"tags":{"host":"host#1","src_type":"Port","src_name":"p1",)"
            R"("logical_source":"Port,p1"},"events":[{"timestamp":"2024-01-02T03:04:05.678Z",)"
            R"("attributes":{"FqacID":"cap","MetricName":"errors","Type":"alert"},)"
            R"("rawstring":"FQAC:cap,MetricName:errors"}]}])");
  ASSERT_TRUE(p->Stop(Background()));
  auto refused = p->BatchPush(Batch({Group("log", "n", {Line("a")})}));
  ASSERT_FALSE(refused);
  // Unlike the CloudWatch pusher, this one refuses a batch after Stop by itself, and its name
  // includes the id "h" it was made with.
  EXPECT_EQ(refused.error().message(), "Humio-Pusher:h is not running so cannot process BatchPush");
}

}  // namespace
}  // namespace fq::destinations
