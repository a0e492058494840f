/*
 * Checks the AppDynamics destination, from its limits on attributes and chunks up to whole
 * requests as a local receiver sees them. The first tests call the limit and chunk functions
 * directly; the fixture's tests build a pusher aimed at the receiver, push batches or alerts, and
 * read the requests back by index. Those indexes depend on the order of sending: a schema goes out
 * before the data of its kind, and once delivered it is not repeated by that pusher. Adding a push
 * or a kind to a test therefore shifts the indexes and counts checked after it.
 */
#include "fq/destinations/appdynamics/appdynamics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/metric_support.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/appdynamics/register.h"
#include "support/started.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AppDynamicsLimits, AttributeCountsAndLengths) {
  test::CaptureLogger log;
  for (std::string_view kind : {"log", "metric"}) {
    // The two counts sit on either side of the limit: 255 attributes pass and 256 fail, with the
    // kind named in the error.
    for (size_t count : {255u, 256u}) {
      SCOPED_TRACE(Sprintf("%s %d", kind, count));
      appdynamics::Attributes a;
      for (size_t i = 0; i < count; ++i) a[Sprintf("k%d", i)] = "v";
      auto checked = appdynamics::CheckAttributes(a, kind, *log.logger);
      EXPECT_EQ(static_cast<bool>(checked), count == 255);
      if (!checked) {
        EXPECT_EQ(
            checked.error().message(),
            Sprintf("max number of attributes for %s should be at most 255 but found 256", kind));
      }
    }
  }
  // An unknown kind is refused even with no attributes, so this failure cannot come from the
  // count.
  appdynamics::Attributes none;
  EXPECT_FALSE(appdynamics::CheckAttributes(none, "event", *log.logger));
  // One pair is exactly at the limit and the other one byte over. The letters differ so that the
  // shortened name does not collide with the name already there, which would leave one entry
  // instead of two.
  appdynamics::Attributes a = {{std::string(4000, 'n'), std::string(4000, 'v')},
                               {std::string(4001, 'm'), std::string(4001, 'w')}};
  ASSERT_TRUE(appdynamics::CheckAttributes(a, "metric", *log.logger));
  // The check changes the map in place. The size is read before the lookups below because
  // operator[] inserts an empty value for a missing key; a wrongly cut name would then show up as
  // a value mismatch.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[std::string(4000, 'n')], std::string(4000, 'v'));
  EXPECT_EQ(a[std::string(4000, 'm')], std::string(4000, 'w')) << "both cut to 4000 bytes";
  // Both warnings carry the name at its full 4001 bytes, not the shortened one.
  EXPECT_TRUE(log.Has("name length limit exceeds for name: " + std::string(4001, 'm')));
  EXPECT_TRUE(log.Has("value length limit exceeds for name: " + std::string(4001, 'm')));
}

// Turns the half-open ranges [b, e) into counts, so an empty range shows as 0.
std::vector<size_t> ChunkSizes(const std::vector<int64_t>& sizes) {
  std::vector<size_t> out;
  for (const auto& [b, e] : appdynamics::Chunk(sizes)) out.push_back(e - b);
  return out;
}

TEST(AppDynamicsChunks, CountsAndBytes) {
  EXPECT_THAT(ChunkSizes(std::vector<int64_t>(10'000, 10)), ElementsAre(9'999, 1));
  // The first chunk closes at 9,999 payloads and later ones at 10,000, so 20,000 payloads split as
  // 9,999 + 10,000 + 1.
  EXPECT_THAT(ChunkSizes(std::vector<int64_t>(20'000, 10)), ElementsAre(9'999, 10'000, 1));
  // The byte budget is inclusive: 2,250,000 twice is 4,500,000 and fits in one chunk, while one
  // byte more in the next case moves the second payload to a chunk of its own.
  EXPECT_THAT(ChunkSizes({2'250'000, 2'250'000}), ElementsAre(2)) << "exactly the budget";
  EXPECT_THAT(ChunkSizes({2'250'000, 2'250'001}), ElementsAre(1, 1));
  EXPECT_THAT(ChunkSizes({5'000'000, 1}), ElementsAre(0, 1, 1))
      << "an over-budget first payload travels alone after an empty first chunk";
  // No payloads still give one empty range rather than no ranges.
  EXPECT_THAT(ChunkSizes({}), ElementsAre(0));
}

struct AppDynamicsTest : ::testing::Test {
  TestRun r;
  AppDynamicsTest() { r.view.base = PlainBase(); }
  // Builds and starts a pusher whose host is the receiver. A failure is recorded with EXPECT,
  // since ASSERT cannot be used in a function that returns a value, and the result is then null.
  std::shared_ptr<appdynamics::Pusher> Make(std::string_view features,
                                            std::map<std::string, std::string> custom = {}) {
    appdynamics::Settings s;
    s.Host = HostOf(r.server);
    s.GlobalAccountName = "acct";
    s.APIKey = "ad-key";
    s.SchemaName = "fq";
    s.CustomTags = std::move(custom);
    auto p = test::Started(appdynamics::NewPusher(r.view, FeaturesOf(features), "ad", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  // The paths follow the order of the receiver's request list, which lets a test check sequence as
  // well as content.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& q : r.server.Requests()) out.push_back(q.path);
    return out;
  }
};

TEST_F(AppDynamicsTest, ASendKeepsToItsContext) {
  auto p = Make("log,metric");
  // In the caller's task, the schemas this first batch brings go out while it converts.
  ExpectSendsKeepToTheirContext(
      *p, Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}, Sync()),
      r.server);
}

TEST_F(AppDynamicsTest, SchemasThenDataWithTheirShape) {
  // The custom tag uses the name host on purpose, because the pusher sets host#1 under the same
  // name. Metrics and logs settle that clash differently, as the two data bodies below show.
  auto p = Make("log,metric", {{"host", "custom-host"}});
  EXPECT_EQ(p->Name(), "AppDynamics-Pusher:ad");
  auto line = Line("hello", 500);  // below one second: the clock's time
  line.Tags["capture_id"] = "c1";
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("log", "l", {line}), Group("metric", "cpu", {Metric(0.5, 500), Metric(NAN)})},
            Sync())));
  // Both schemas precede the data, and metrics precede logs in each pair, although the batch lists
  // the log group first.
  EXPECT_THAT(Paths(), ElementsAre("/events/schema/fqMetric", "/events/schema/fqLog",
                                   "/events/publish/fqMetric", "/events/publish/fqLog"));
  for (const auto& q : r.server.Requests()) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.header.Get("X-Events-API-AccountName"), "acct");
    EXPECT_EQ(q.header.Get("X-Events-API-Key"), "ad-key");
    EXPECT_EQ(q.header.Get("Content-Type"), "application/vnd.appd.events+json;v=2");
  }
  const std::string metric_schema = r.server.Body(0);
  EXPECT_THAT(metric_schema, HasSubstr(R"("value":"integer")"));
  EXPECT_THAT(metric_schema, HasSubstr(R"("timestamp":"date")"));
  EXPECT_THAT(metric_schema, HasSubstr(R"("attributes_env":"string")"));
  EXPECT_THAT(metric_schema, HasSubstr(R"("attributes_k8s_pod_name":"string")"));
  // This matches the very start of the body, so it also fixes which attribute comes first.
  EXPECT_THAT(metric_schema, HasSubstr(R"({"schema":{"attributes_docker_container_name")"));
  const std::string log_schema = r.server.Body(1);
  EXPECT_THAT(log_schema, HasSubstr(R"("message":"string")"));
  EXPECT_THAT(log_schema, HasSubstr(R"("attributes_fqac_id":"string")"));
  EXPECT_THAT(log_schema, Not(HasSubstr("commonAttributes")));
  // The whole body is compared, so the NaN sample must leave no trace beside the valid one. The
  // metric's time of 500 becomes 0 in whole seconds; unlike the log line with the same time, it is
  // not replaced by the clock's.
  EXPECT_EQ(r.server.Body(2),
            R"([{"attributes_env":"test-tag","attributes_fernquill_datatype":"metric",)"
            R"("attributes_host":"host#1","attributes_integration":"fernquill",)"
            R"("attributes_source":"/var/log/app.log","attributes_sourceType":"File",)"
            R"("name":"fq.cpu","timestamp":0,"value":0.5}])")
      << "a custom host is replaced by the pusher's in metrics";
  EXPECT_EQ(p->NonFiniteDropped(), 1);
  // The capture_id tag travels as attributes_fqac_id. The timestamp 1704067200 is the clock's,
  // used because 500 is below one second.
  EXPECT_EQ(r.server.Body(3),
            R"([{"attributes_fernquill_datatype":"log","attributes_fqac_id":"c1",)"
            R"("attributes_host":"custom-host","attributes_integration":"fernquill",)"
            R"("attributes_source":"/var/log/app.log","attributes_sourceType":"File",)"
            R"("commonAttributes_env":"test-tag","commonAttributes_host":"host#1",)"
            R"("message":"hello","timestamp":1704067200}])")
      << "and kept in logs, where the pusher's travel as common attributes";
  EXPECT_TRUE(p->metric_schema_sent());
  EXPECT_TRUE(p->log_schema_sent());

  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync())));
  EXPECT_EQ(Paths().back(), "/events/publish/fqMetric");
  // Four requests came from the first batch, two schemas and two publishes, and this batch adds a
  // single publish.
  EXPECT_EQ(r.server.Count(), 5u) << "a sent schema is not sent again";
  ASSERT_TRUE(p->BatchPush(Batch({}, Sync())));
  EXPECT_EQ(r.server.Count(), 5u) << "nothing to send pushes nothing";
}

TEST_F(AppDynamicsTest, SchemasAreEachDestinationsOwnAndRetriedAfterAFailure) {
  // The pauses between attempts are the client's own few milliseconds.
  r.view.output.clock = &SystemClock();
  auto first = Make("metric");
  // One schema request and its retries use up all three answers, so the publish that follows is
  // not met by a scripted failure.
  r.server.Script({500, 500, 500});  // the schema request fails after its retries
  auto pushed = first->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync()));
  // The batch reports the schema's error even though its data was sent. The sent flag stays false,
  // which is what lets the next batch try the schema again.
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message(), HasSubstr("appdynamics schema"));
  EXPECT_THAT(pushed.error().message(), Not(HasSubstr("ad-key")));
  EXPECT_FALSE(first->metric_schema_sent());
  EXPECT_EQ(Paths().back(), "/events/publish/fqMetric") << "the data went out all the same";

  ASSERT_TRUE(first->BatchPush(Batch({Group("metric", "cpu", {Metric(2)})}, Sync())));
  EXPECT_TRUE(first->metric_schema_sent()) << "a later batch tries again";
  const size_t before = r.server.Count();
  // The latest batch made the last two requests, so its schema is at before - 2 and its publish at
  // before - 1.
  EXPECT_EQ(r.server.Request(before - 2).path, "/events/schema/fqMetric");

  auto second = Make("metric");
  ASSERT_TRUE(second->BatchPush(Batch({Group("metric", "cpu", {Metric(3)})}, Sync())));
  // Indexes start at 0, so the second pusher's schema is at before and its publish right after it.
  ASSERT_EQ(r.server.Count(), before + 2);
  EXPECT_EQ(r.server.Request(before).path, "/events/schema/fqMetric")
      << "a second destination sends its own schema";
}

TEST_F(AppDynamicsTest, ChunksOfNineThousandNineHundredNinetyNineAndOne) {
  auto p = Make("metric");
  std::vector<model::Observation> obs(10'000, Metric(1));
  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", "cpu", obs)}, Sync())));
  // One schema and two publishes: splitting the data into chunks does not repeat the schema.
  ASSERT_EQ(r.server.Count(), 3u);
  // A body that does not parse, or is not a list, counts as 0 and so fails the comparisons below.
  auto count = [&](size_t i) {
    auto v = codec::ParseJson(r.server.Body(i));
    return v && v->AsList() ? v->AsList()->size() : 0u;
  };
  EXPECT_EQ(count(1), 9'999u);
  EXPECT_EQ(count(2), 1u);
}

TEST_F(AppDynamicsTest, AnOverBudgetFirstPayloadSendsNoSchema) {
  auto p = Make("metric");
  // The name alone is one byte over the 4,500,000 budget, so the chunks hold 0, 1 and 1 payloads.
  // The empty first chunk produces no request, and the two others publish without a schema before
  // them.
  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", std::string(4'500'001, 'x'), {Metric(1)}),
                                  Group("metric", "cpu", {Metric(2)})},
                                 Sync())));
  EXPECT_THAT(Paths(), ElementsAre("/events/publish/fqMetric", "/events/publish/fqMetric"));
  EXPECT_FALSE(p->metric_schema_sent());
  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", "cpu", {Metric(3)})}, Sync())));
  EXPECT_EQ(r.server.Request(2).path, "/events/schema/fqMetric") << "a later batch sends it";
}

TEST_F(AppDynamicsTest, TooManyAttributesDropOnlyThatObservation) {
  auto p = Make("log");
  auto many = Line("many");
  for (int i = 0; i < 252; ++i) many.Tags[Sprintf("t%03d", i)] = "v";  // 256 with the four set
  auto at_limit = Line("limit");
  // The four attributes added to a line are its data type, integration, source and source type.
  // With 251 tags the total is 255, just within the limit; the common attributes are not part of
  // this count.
  for (int i = 0; i < 251; ++i) at_limit.Tags[Sprintf("t%03d", i)] = "v";
  auto pushed = p->BatchPush(Batch({Group("log", "l", {many, at_limit})}, Sync()));
  // The refused line makes the push return an error, yet the other line is still delivered: one
  // schema request and one publish reach the receiver.
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message(),
              HasSubstr("max number of attributes for log should be at most 255 but found 256"));
  ASSERT_EQ(r.server.Count(), 2u);
  EXPECT_THAT(r.server.Body(1), HasSubstr(R"("message":"limit")"));
  EXPECT_THAT(r.server.Body(1), Not(HasSubstr(R"("message":"many")")));
}

TEST_F(AppDynamicsTest, AlertsGoToTheLogEndpoint) {
  auto p = Make("alert");
  model::AlertRecord a;
  a.SourceType = "File";
  a.SourceName = "s";
  a.ThresholdDescription = "too many errors";
  // Alert times are in milliseconds: 1,700,000,000,123 is sent as 1700000000, with the remainder
  // dropped.
  a.Timestamp = 1'700'000'000'123;
  // Without an FQAC the alert is refused before anything is sent, so the accepted one below is the
  // receiver's first request.
  auto refused = p->SaveAlert(a, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AlertRecord must have FQAC");
  a.FQAC = "cap";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  // Waiting here keeps the checks below from depending on whether the request has arrived by the
  // time SaveAlert returns.
  ASSERT_TRUE(r.server.WaitFor(1));
  EXPECT_THAT(Paths(), ElementsAre("/events/publish/fqLog")) << "an alert sends no schema";
  EXPECT_THAT(r.server.Body(0), HasSubstr(R"("attributes_fernquill_datatype":"alert")"));
  EXPECT_THAT(r.server.Body(0), HasSubstr(R"("message":"too many errors","timestamp":1700000000)"));
  EXPECT_FALSE(p->log_schema_sent());
  EXPECT_TRUE(p->SaveHealth(Background(), {}));
  EXPECT_TRUE(p->Stop(Background()));
  // After Stop an alert is accepted without an error but not sent. The count stays at 1, which
  // also covers the SaveHealth call above.
  EXPECT_TRUE(p->SaveAlert(a, {}));
  EXPECT_EQ(r.server.Count(), 1u);
}

TEST_F(AppDynamicsTest, RegisteredTypeAndConfigurationTest) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(appdynamics::Register({.workflow = &types}));
  auto make = types.Find("appdynamics");
  ASSERT_TRUE(make);
  // The host is left out, so the endpoints come from the default one. The schema name is put
  // before Metric and Log in the path, giving SMetric and SLog.
  ValueMap v{{"schema_name", Value("S")}};
  auto p = (**make)(r.view.output, FeaturesOf("metric"), "ad", Value::Map(v));
  ASSERT_TRUE(p) << p.error().message();
  auto* ad = dynamic_cast<appdynamics::Pusher*>(p->get());
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(ad->metric_endpoint(), "https://analytics.api.appdynamics.com/events/publish/SMetric");
  EXPECT_EQ(ad->log_schema_endpoint(), "https://analytics.api.appdynamics.com/events/schema/SLog");

  // The view is copied so that the flag does not change the fixture's own view.
  frame::View view = r.view;
  view.output.running_config_test = true;
  appdynamics::Settings s;
  s.Host = "http://127.0.0.1:9/check";
  auto checked = test::Started(appdynamics::NewPusher(view, FeaturesOf("metric"), "ad", s));
  ASSERT_TRUE(checked);
  // In a configuration test the host is used as the complete URL for data and schemas of both
  // kinds, with no path or schema name added.
  EXPECT_EQ((*checked)->metric_endpoint(), s.Host);
  EXPECT_EQ((*checked)->log_endpoint(), s.Host);
  EXPECT_EQ((*checked)->metric_schema_endpoint(), s.Host);
  EXPECT_EQ((*checked)->log_schema_endpoint(), s.Host);
}

}  // namespace
}  // namespace fq::destinations
