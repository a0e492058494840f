#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "destinations/destination_support.h"
#include "fq/base/utf8.h"
#include "fq/destinations/logzio/logzio.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

struct LogzioTest : ::testing::Test {
  TestRun r;
  std::shared_ptr<logzio::Pusher> Make(std::string_view features,
                                       std::map<std::string, std::string> custom = {}) {
    auto p = test::Started(logzio::NewPusher(
        r.view, FeaturesOf(features), "z",
        {.Token = "L", .MetricToken = "M", .Endpoint = "listener:8071", .CustomTags = custom},
        {logzio::WithURLs(r.server.URL("/?token=L&type=http-bulk"),
                          r.server.URL("/?token=M&type=http-bulk"))}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(LogzioTest, LogsAndMetricsOnTheirOwnEndpoints) {
  auto p = Make("log,metric");
  auto line = Line("hello");
  line.Tags["capture_id"] = "c1";
  line.Tags["env"] = "from-tag";
  auto logs = Group("log", "n", {line});
  logs->Attributes->CustomTags["env"] = "prod";
  ASSERT_TRUE(p->BatchPush(Batch({logs, Group("metric", "cpu", {Metric(2.5)})}, Sync())));
  ASSERT_EQ(r.server.Count(), 2u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.query, "token=L&type=http-bulk");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"message":"hello","timestamp":1704164645,"attributes":{"env":"prod",)"
            R"("fernquill_datatype":"log","fqac_id":"c1","integration":"fernquill",)"
            R"("source":"/var/log/app.log","sourceType":"File"}})");
  req = r.server.Request(1);
  EXPECT_EQ(req.query, "token=M&type=http-bulk");
  EXPECT_EQ(req.body,
            R"({"metrics":{"brim.cpu":2.5},"dimensions":{"fernquill_datatype":"metric",)"
            R"("integration":"fernquill","source":"/var/log/app.log","sourceType":"File"}})");
}

TEST_F(LogzioTest, TemplatesWinAndEarlyTimesTakeTheClock) {
  auto p = Make("log", {{"env", "{{.Host}}-t"}});
  auto early = Line("early", 999'999'999);
  early.Tags["env"] = "tag";
  auto g = Group("log", "n", {early});
  g->Attributes->CustomTags["env"] = "group";
  ASSERT_TRUE(p->BatchPush(Batch({g}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  const std::string body = r.server.Body(0);
  // The fake clock starts at 2024-01-01T00:00:00Z.
  EXPECT_THAT(body, HasSubstr(R"("timestamp":1704067200)"));
  EXPECT_THAT(body, HasSubstr(R"("env":"host#1-t")")) << body;
}

TEST_F(LogzioTest, HeartbeatGateAndKindsNotEnabled) {
  auto hb = Make("heartbeat");
  ASSERT_TRUE(hb->BatchPush(Batch({Group("heartbeat", "heartbeat", {Metric(1)}),
                                   Group("log", "n", {Line("not enabled")})},
                                  Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  EXPECT_THAT(r.server.Body(0), HasSubstr(R"({"brim.heartbeat":1})"));
  auto metric_only = Make("metric");
  ASSERT_TRUE(metric_only->BatchPush(
      Batch({Group("heartbeat", "heartbeat", {Metric(1)})}, Sync())));
  EXPECT_EQ(r.server.Count(), 1u);
}

TEST_F(LogzioTest, NonFiniteMetricDroppedAlone) {
  auto p = Make("metric");
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("metric", "m", {Metric(std::numeric_limits<double>::infinity()), Metric(3)})},
            Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  EXPECT_THAT(r.server.Body(0), HasSubstr(R"({"brim.m":3})"));
  EXPECT_THAT(r.server.Body(0), Not(HasSubstr("\n")));
  EXPECT_EQ(p->Dropped(), 1);
}

TEST_F(LogzioTest, AlertsAsLogDocuments) {
  auto off = Make("log");
  model::AlertRecord a;
  a.FQAC = "cap";
  a.MetricName = "errors";
  a.SourceType = "File";
  a.SourceName = "/var/log/app.log";
  a.Timestamp = 1'704'164'645'678;
  ASSERT_TRUE(off->SaveAlert(a, {}));
  EXPECT_EQ(r.server.Count(), 0u);
  auto p = Make("alert");
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  const std::string body = r.server.Body(0);
  EXPECT_THAT(body, HasSubstr(R"({"message":"FQAC:cap,MetricName:errors","timestamp":1704164645,)"));
  EXPECT_THAT(body, HasSubstr(R"("fernquill_datatype":"alert")"));
  EXPECT_THAT(body, HasSubstr(R"("source":"/var/log/app.log","sourceType":"File")"));
}

TEST_F(LogzioTest, StoppedRefusesAndFailuresHideTokens) {
  auto p = Make("log");
  r.server.ScriptAnswers({{401, "bad token", {}}});
  auto failed = p->BatchPush(Batch({Group("log", "n", {Line("x")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("401"));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("token=L")));
  ASSERT_TRUE(p->Stop(Background()));
  auto refused = p->BatchPush(Batch({Group("log", "n", {Line("x")})}, Sync()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Logzio is not running so cannot process BatchPush");

  // The URLs made from the endpoint: nothing listens there, every attempt fails in transport.
  r.view.output.clock = &SystemClock();
  auto real = test::Started(logzio::NewPusher(r.view, FeaturesOf("log"), "z",
                                              {.Token = "secret-log",
                                               .MetricToken = "secret-metric",
                                               .Endpoint = "127.0.0.1:9",
                                               .CustomTags = {}}));
  ASSERT_TRUE(real);
  failed = (*real)->BatchPush(Batch({Group("log", "n", {Line("x")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("secret-log")));
  for (const auto& line : r.run.log.Lines()) EXPECT_THAT(line, Not(HasSubstr("secret-")));
}

// A listener address no URL can be made of fails each kind's request before anything is sent,
// and is not tried again.
TEST_F(LogzioTest, AnEndpointNoRequestCanBeMadeOfFailsWithoutSending) {
  auto p = test::Started(logzio::NewPusher(r.view, FeaturesOf("log,metric"), "z",
                                           {.Token = "secret-log",
                                            .MetricToken = "secret-metric",
                                            .Endpoint = "listener:port",
                                            .CustomTags = {}}));
  ASSERT_TRUE(p) << p.error().message();
  for (const auto& [group, observation] : {std::pair{Group("log", "n", {Line("x")}), "log"},
                                           {Group("metric", "cpu", {Metric(1)}), "metric"}}) {
    SCOPED_TRACE(observation);
    auto failed = (*p)->BatchPush(Batch({group}, Sync()));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(),
                HasSubstr("failed to create http post request for Logzio-Pusher:z, err: parse "));
    EXPECT_THAT(failed.error().message(), Not(HasSubstr("secret-")));
  }
  EXPECT_EQ(r.server.Count(), 0u);
  EXPECT_EQ((*p)->streamer()->DroppedLines(),
            (std::map<std::string, int64_t>{{"log", 1}, {"metric", 1}}))
      << "given up at once";
}

// A document over the single log limit after trimming is left out with a warning; the others go.
TEST_F(LogzioTest, ADocumentOverTheLimitIsLeftOutWithAWarning) {
  auto p = Make("log");
  logzio::LogDocument big;
  big.Message = "short";
  big.Timestamp = 1;
  big.Attributes["a"] = std::string(logzio::kDocumentLimit, 'x');
  logzio::LogDocument kept = big;
  kept.Attributes.clear();
  ASSERT_TRUE(p->Send(Background(), logzio::Request(logzio::LogDocuments{big, kept})).ok());
  EXPECT_EQ(r.server.Count(), 1u);
  EXPECT_EQ(p->Dropped(), 1);
  EXPECT_TRUE(r.run.log.Has(
      "Logzio-Pusher:z left out 1 log documents, err: payload attribute size too big for single "
      "log limit 500000"));
}

logzio::LogDocument Doc(std::string message) {
  logzio::LogDocument d;
  d.Message = std::move(message);
  d.Timestamp = 1;
  return d;
}

// {"message":"","timestamp":1}
constexpr size_t kOverhead = 28;

TEST(LogzioBatching, DocumentLimitCutsOnCodePoints) {
  logzio::LogDocuments docs = {Doc(std::string(logzio::kDocumentLimit - kOverhead, 'a')),
                               Doc(std::string(logzio::kDocumentLimit - kOverhead - 1, 'b'))};
  auto b = logzio::BatchAndTrimForSize(docs);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Bytes, 2 * (logzio::kDocumentLimit - 1));
  EXPECT_EQ(docs[0].Message.size(), logzio::kDocumentLimit - kOverhead - 1) << "cut";
  EXPECT_EQ(docs[1].Message.size(), logzio::kDocumentLimit - kOverhead - 1) << "kept";

  std::string accents;
  while (accents.size() < static_cast<size_t>(logzio::kDocumentLimit)) accents += "\xC3\xA9";
  logzio::LogDocuments wide = {Doc(accents)};
  b = logzio::BatchAndTrimForSize(wide);
  ASSERT_TRUE(b);
  EXPECT_TRUE(utf8::Valid(wide[0].Message));
  EXPECT_LT(b->Bytes, logzio::kDocumentLimit);
  EXPECT_EQ(wide[0].Message.size() % 2, 0u);

  logzio::LogDocuments full = {Doc("short")};
  full[0].Attributes["a"] = std::string(logzio::kDocumentLimit, 'x');
  full.push_back(Doc("kept"));
  b = logzio::BatchAndTrimForSize(full);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Dropped, 1);
  EXPECT_EQ(b->Bodies, std::vector<std::string>{R"({"message":"kept","timestamp":1})"});
}

TEST_F(LogzioTest, AFailedBodyLeavesOnlyItsDocuments) {
  auto p = Make("log");
  // Two bodies: twenty documents near the document limit fill the first.
  logzio::LogDocuments docs;
  const std::string full(499'998 - kOverhead, 'a');
  for (int i = 0; i < 20; ++i) docs.push_back(Doc(full));
  docs.push_back(Doc("the last one"));  // 40 bytes encoded: 10,000,000 with the twenty
  r.server.Script({200, 400});
  output::SendOutcome out = p->Send(Background(), logzio::Request(docs));
  ASSERT_FALSE(out.ok());
  ASSERT_EQ(r.server.Count(), 2u);
  ASSERT_TRUE(out.rest) << "the accepted body's documents are not sent again";
  const auto* rest = out.rest->Find<logzio::Request>();
  ASSERT_NE(rest, nullptr);
  const auto* left = std::get_if<logzio::LogDocuments>(rest);
  ASSERT_NE(left, nullptr);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Message, "the last one");
  EXPECT_EQ(out.rest_lines, (std::map<std::string, int64_t>{{"log", 1}}));
  ASSERT_TRUE(out.stats);
  EXPECT_EQ(out.stats->NumLines, 20);

  ASSERT_TRUE(p->Send(Background(), *rest).ok());
  ASSERT_EQ(r.server.Count(), 3u);
  EXPECT_EQ(r.server.Request(2).body, R"({"message":"the last one","timestamp":1})");

}

TEST(LogzioBatching, BodiesSplitBeforeTheBatchLimit) {
  auto docs_of = [](size_t last_size) {
    logzio::LogDocuments docs;
    const std::string full(499'998 - kOverhead, 'a');
    for (int i = 0; i < 20; ++i) docs.push_back(Doc(full));
    docs.push_back(Doc(std::string(last_size - kOverhead, 'z')));
    return docs;
  };
  auto at_limit = docs_of(40);  // 20 * 499,998 + 40 = 10,000,000
  auto b = logzio::BatchAndTrimForSize(at_limit);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Bodies.size(), 2u);
  EXPECT_EQ(b->Bodies[1], R"({"message":"zzzzzzzzzzzz","timestamp":1})");
  EXPECT_EQ(b->Documents, 21);
  auto under = docs_of(39);
  b = logzio::BatchAndTrimForSize(under);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Bodies.size(), 1u);
  EXPECT_EQ(std::count(b->Bodies[0].begin(), b->Bodies[0].end(), '\n'), 20);
}

}  // namespace
}  // namespace fq::destinations
