/*
 * Checks the Application Insights destination through the requests a local receiver gets and the
 * answers it gives back. Metrics and fqac captures are sent as JSON envelopes, one to a line,
 * while log records go in a separate request as raw lines. Scripted answers then show how a push
 * treats partial acceptance, a malformed reply and an oversized one, and the last checks cover
 * settings without sending anything.
 */
#include "fq/destinations/appinsights/appinsights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/metric_support.h"
#include "support/started.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

struct AppInsightsTest : ::testing::Test {
  TestRun r;
  // An empty base leaves the base type to the destination's default. The endpoint is used as
  // given, including its path.
  std::shared_ptr<appinsights::Pusher> Make(std::string_view features, std::string base = "") {
    appinsights::Settings s;
    s.APIKey = "ikey-1";
    s.Endpoint = r.server.URL("/v2/track");
    s.BaseType = std::move(base);
    auto p = test::Started(appinsights::NewPusher(r.view, FeaturesOf(features), "ai", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(AppInsightsTest, ASendKeepsToItsContext) {
  auto p = Make("log,metric,fqac");
  ExpectSendsKeepToTheirContext(
      *p, Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}), r.server);
}

TEST_F(AppInsightsTest, EnvelopesThenRawLines) {
  auto p = Make("log,metric,fqac", "EventData");
  // The time is in nanoseconds and ends 999 ms into the second. The envelope says 12:00:05Z, so
  // the fraction is dropped and not rounded up.
  auto event = Line("capture <1>", 1'709'294'405'999'000'000);
  // The operation id appears twice in the envelope: as the ai.operation.id tag and still among the
  // properties.
  event.Tags["operation_id"] = "op-1";
  auto both = Line("a");
  both.FloatValue = 3;
  auto g = Group("fqac", "captures", {event});
  // A custom tag cannot displace the record's own source: the envelope has /var/log/app.log and
  // not this value.
  g->Attributes->CustomTags["source"] = "replaced";
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("metric", "cpu", {Metric(0.5, 1'709'294'405'000'000'000), Metric(NAN)}), g,
             Group("log", "lines", {both, Line("b")})},
            Sync())));
  ASSERT_EQ(r.server.Count(), 2u);
  auto envelopes = r.server.Request(0);
  EXPECT_EQ(envelopes.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(envelopes.path, "/v2/track");
  // The configured EventData applies to the capture alone; the metric keeps MetricData, and both
  // envelope names end in Metric. A newline follows every envelope, the last included, whereas the
  // raw lines below are joined by CRLF with none at the end.
  EXPECT_EQ(
      envelopes.body,
      R"({"ver":1,"name":"Microsoft.ApplicationInsights.ikey-1.Metric","time":"2024-03-01T12:00:05Z",)"
      R"("iKey":"ikey-1","tags":{},"data":{"baseType":"MetricData","baseData":{"name":"cpu",)"
      R"("ver":2,"metrics":[{"name":"cpu","kind":0,"value":0.5}],"properties":{"datatype":"metric",)"
      R"("source":"/var/log/app.log","sourceType":"File"}}}})"
      "\n"
      R"({"ver":1,"name":"Microsoft.ApplicationInsights.ikey-1.Metric","time":"2024-03-01T12:00:05Z",)"
      R"("iKey":"ikey-1","tags":{"ai.operation.id":"op-1"},"data":{"baseType":"EventData",)"
      R"("baseData":{"name":"captures","ver":2,"properties":{"datatype":"fqac",)"
      R"("operation_id":"op-1","source":"/var/log/app.log","sourceType":"File"},)"
      R"("message":"capture \u003c1\u003e"}}})"
      "\n");
  EXPECT_EQ(p->NonFiniteDropped(), 1);
  auto raw = r.server.Request(1);
  EXPECT_EQ(raw.header.Get("Content-Type"), "application/x-json-stream");
  EXPECT_EQ(raw.body, "a\r\nb") << "a log-kind record with a value is a line only";
}

TEST_F(AppInsightsTest, PartialAcceptanceAndBadAnswers) {
  auto p = Make("log");
  // The pushes below take these answers in order, so adding or moving a push changes which answer
  // it meets.
  r.server.ScriptAnswers(
      {{206,
        R"({"itemsReceived":3,"itemsAccepted":1,"errors":[{"index":1,"statusCode":400,"message":"bad field"}]})",
        {}},
       {200, "not json", {}},
       {200, std::string((1 << 20) + 10, ' '), {}}});
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "l", {Line("a"), Line("b"), Line("c")})}, Sync())));
  // The count is received minus accepted, 3 - 1 = 2, and not the length of the errors list, which
  // has one entry. A partly accepted batch still counts as a successful push.
  EXPECT_EQ(p->Rejected(), 2);
  EXPECT_TRUE(r.run.log.Has("accepted 1 of 3 records, first refusal: bad field"));
  auto malformed = p->BatchPush(Batch({Group("log", "l", {Line("a")})}, Sync()));
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().message(), HasSubstr("not a JSON object"));
  // The third answer is 1,048,576 + 10 bytes long, and the error is about its size, not about the
  // blanks failing to parse.
  auto large = p->BatchPush(Batch({Group("log", "l", {Line("a")})}, Sync()));
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().message(), HasSubstr("larger than 1048576 bytes"));

  appinsights::Settings s;
  // A base type that is not allowed is refused when the pusher is created and started, before any
  // batch is pushed.
  s.BaseType = "OtherData";
  auto bad = test::Started(appinsights::NewPusher(r.view, FeaturesOf("log"), "ai", s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "OtherData is not allowed as base type for azure stream");
  auto fallback = Make("log");
  // Starting needs neither a key nor an endpoint: the endpoint falls back to the default. No batch
  // is pushed to it here.
  appinsights::Settings empty;
  auto d = test::Started(appinsights::NewPusher(r.view, FeaturesOf("log"), "ai2", empty));
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->endpoint(), appinsights::kDefaultEndpoint);
  EXPECT_EQ(appinsights::FormatTime(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace fq::destinations
