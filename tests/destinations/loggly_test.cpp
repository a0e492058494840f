#include "fq/destinations/loggly/loggly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/destination_support.h"
#include "support/eventually.h"

namespace fq::destinations::loggly {
namespace {

using namespace destinations::testing;

constexpr std::string_view kProps =
    R"({"host":"host#1","src_type":"File","src_name":"/var/log/app.log","name":"n",)"
    R"("logical_source":"File,/var/log/app.log","environment":"prod"})";

std::string Ev(std::string_view type, std::string_view rest) {
  return std::string(R"({"timestamp":"2024-01-02T03:04:05.678Z","type":")") + std::string(type) +
         "\"" + std::string(rest) + "}";
}

struct LogglyTest : ::testing::Test {
  testing::TestRun r;
  std::shared_ptr<Pusher> Make(bool grouped, std::string_view features = "log,metric,fqac,cluster_pattern,alert") {
    auto p = test::Started(
        NewPusher(r.view, FeaturesOf(features), "prod",
                  {.Token = "tok", .Endpoint = r.server.URL(), .GroupedEvents = grouped}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  std::shared_ptr<model::ObservationGroup> G(std::string kind,
                                             std::vector<model::Observation> obs) {
    auto g = Group(std::move(kind), "n", std::move(obs));
    g->Attributes->CustomTags["environment"] = "prod";
    return g;
  }
  // The body of the one request a batch makes.
  std::string Send(bool grouped, model::Observations batch) {
    auto p = Make(grouped);
    batch.PushOptions.SyncMode = true;
    auto sent = p->BatchPush(batch);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message());
    if (r.server.Count() != 1) {
      ADD_FAILURE() << "requests: " << r.server.Count();
      return {};
    }
    auto req = r.server.Request(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/bulk/tok/tag/test-tag/");
    EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
    return r.server.Body(0);
  }
};

TEST_F(LogglyTest, UngroupedMakesOneObjectPerEvent) {
  const std::string want = std::string(R"({"properties":)") + std::string(kProps) +
                           R"(,"event":)" + Ev("log", R"(,"rawstring":"a")") + "}\n" +
                           R"({"properties":)" + std::string(kProps) + R"(,"event":)" +
                           Ev("log", R"(,"raw_json":{"k":1,"z":"y"})") + "}";
  EXPECT_EQ(Send(false, Batch({G("log", {Line("a"), Line(R"({"z":"y","k":1})")})})), want);
}

TEST_F(LogglyTest, GroupedMakesOneObjectPerGroup) {
  const std::string want = std::string(R"({"properties":)") + std::string(kProps) +
                           R"(,"events":[)" + Ev("log", R"(,"rawstring":"a")") + "," +
                           Ev("log", R"(,"rawstring":"[1,2]")") + "," + Ev("log", "") + "]}";
  EXPECT_EQ(Send(true, Batch({G("log", {Line("a"), Line("[1,2]"), Line("{}")})})), want);
}

TEST_F(LogglyTest, EventsByKind) {
  auto capture = Line("boom");
  capture.Tags["capture_id"] = "cap-1";
  auto pattern = Line("user * logged in");
  pattern.Tags["pattern_count"] = "12";
  pattern.Tags["sentiment_score"] = "-0.5";
  auto cluster = G("cluster_pattern", {pattern, Line("no count")});
  cluster->Attributes->LogPattern = "user * logged in";
  model::PushOptions bare;
  bare.ExcludeMetadata = true;
  const std::string got =
      Send(false, Batch({G("fqac", {capture, Line("no capture")}), cluster,
                         G("other", {Metric(0)})},
                        bare));
  const std::string want =
      std::string(R"({"event":)") + Ev("fqac", R"(,"rawstring":"boom","fqac_id":"cap-1")") +
      "}\n" + R"({"event":)" +
      Ev("cluster_pattern",
         R"(,"rawstring":"user * logged in","pattern_name":"user * logged in",)"
         R"("pattern_count":12,"sentiment_score":-0.5)") +
      "}\n" + R"({"event":)" +
      Ev("metric", R"(,"metric_name":"n|-",)"
                   R"("metric_value":0)") +
      "}";
  EXPECT_EQ(got, want);
}

TEST_F(LogglyTest, GroupedBatchOfDisabledKindStillSendsProperties) {
  EXPECT_EQ(Send(true, Batch({G("cluster_sample", {Line("x")})})),
            std::string(R"({"properties":)") + std::string(kProps) + "}");
}

TEST_F(LogglyTest, NothingToSendMakesNoRequest) {
  auto p = Make(false);
  EXPECT_TRUE(p->BatchPush(Batch({})));
  EXPECT_TRUE(p->BatchPush(Batch({G("cluster_sample", {Line("x")}), G("log", {})})));
  ASSERT_TRUE(p->Stop(Background()));
  EXPECT_EQ(r.server.Count(), 0u);
}

TEST_F(LogglyTest, AlertIsOneGroupedObject) {
  auto p = Make(false);
  model::AlertRecord a;
  a.FQAC = "cap-9";
  a.MetricName = "errors";
  a.SourceType = "File";
  a.SourceName = "/var/log/app.log";
  a.Timestamp = 1'704'164'645'678;
  a.App = "web";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  EXPECT_EQ(r.server.Body(0),
            R"({"properties":{"host":"host#1","src_type":"File","src_name":"/var/log/app.log",)"
            R"("logical_source":"File,/var/log/app.log","app":"web"},"events":[)" +
                Ev("alert", R"(,"metric_name":"errors","fqac_id":"cap-9")") + "]}");
}

// A payload is the line both a send and a loss count: what a request stands for by data type
// adds up to what its send counts as sent, and a refused request loses exactly those lines.
TEST_F(LogglyTest, PayloadsAreTheLinesSentOrDroppedByDataType) {
  struct Case {
    bool grouped;
    std::map<std::string, int64_t> lines;
  };
  for (const Case& c :
       {Case{false, {{"log", 2}, {"metric", 1}}}, Case{true, {{"log", 1}, {"metric", 1}}}}) {
    SCOPED_TRACE(c.grouped ? "grouped" : "ungrouped");
    TestRun run;
    auto p = test::Started(
        NewPusher(run.view, FeaturesOf("log,metric,alert"), "prod",
                  {.Token = "tok", .Endpoint = run.server.URL(), .GroupedEvents = c.grouped}));
    ASSERT_TRUE(p) << p.error().message();
    const auto batch = Batch({G("log", {Line("a"), Line("b")}), G("cpu", {Metric(1)})}, Sync());
    auto converted = (*p)->Convert(batch, batch.PushOptions);
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->size(), 1u);
    EXPECT_EQ(converted->front().Lines, c.lines);
    auto sent = (*p)->Send(Background(), converted->front().Payload);
    ASSERT_TRUE(sent.ok());
    ASSERT_TRUE(sent.stats);
    int64_t total = 0;
    for (const auto& [type, n] : c.lines) total += n;
    EXPECT_EQ(sent.stats->NumLines, total);

    run.server.Script({400}, test::HttpReceiver::Then::kRepeatLast);
    ASSERT_FALSE((*p)->BatchPush(batch));
    EXPECT_EQ((*p)->streamer()->DroppedLines(), c.lines) << "not one line for the request";
    model::AlertRecord a;
    a.FQAC = "cap";
    ASSERT_TRUE((*p)->SaveAlert(a, {}));
    auto with_alert = c.lines;
    with_alert["alert"] = 1;
    EXPECT_TRUE(test::Eventually([&] { return (*p)->streamer()->DroppedLines() == with_alert; }));
    ASSERT_TRUE((*p)->Stop(Background()));
  }
}

}  // namespace
}  // namespace fq::destinations::loggly
