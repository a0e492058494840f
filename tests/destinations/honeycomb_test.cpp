#include "fq/destinations/honeycomb/honeycomb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/metric_support.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/honeycomb/register.h"
#include "support/started.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HoneycombLimits, AttributeCountsAndLengths) {
  test::CaptureLogger log;
  for (std::string_view kind : {"log", "metric"}) {
    for (size_t count : {2000u, 2001u}) {
      SCOPED_TRACE(Sprintf("%s %d", kind, count));
      honeycomb::Attributes a;
      for (size_t i = 0; i < count; ++i) a[Sprintf("k%d", i)] = "v";
      auto checked = honeycomb::CheckAttributes(a, kind, *log.logger);
      EXPECT_EQ(static_cast<bool>(checked), count == 2000);
      if (!checked) {
        EXPECT_EQ(
            checked.error().message(),
            Sprintf("max number of attributes for %s should be at most 2000 but found 2001", kind));
      }
    }
  }
  honeycomb::Attributes none;
  auto undefined = honeycomb::CheckAttributes(none, "event", *log.logger);
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().message(), "undefined submitType: event");

  honeycomb::Attributes a = {{std::string(64'000, 'n'), std::string(64'000, 'v')},
                             {std::string(64'001, 'm'), std::string(64'001, 'w')}};
  ASSERT_TRUE(honeycomb::CheckAttributes(a, "log", *log.logger));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[std::string(64'000, 'n')].size(), 64'000u) << "at the limit: kept";
  ASSERT_EQ(a.count(std::string(64'000, 'm')), 1u) << "cut to 64,000 bytes";
  EXPECT_EQ(a[std::string(64'000, 'm')], std::string(64'000, 'w'));
  EXPECT_TRUE(log.Has("name length limit exceeds for name: " + std::string(64'001, 'm')));
  EXPECT_TRUE(log.Has("value length limit exceeds for name: "));
}

TEST(HoneycombFlatten, LiftsOneLevel) {
  honeycomb::LogPayloads logs{{"m", 7, {{"k", "v"}}, {{"env", "e"}}}};
  auto flat = honeycomb::Flatten(honeycomb::EncodeLogs(logs, false));
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(*flat, R"([{"data":{"attributes_k":"v","commonAttributes_env":"e","message":"m",)"
                   R"("timestamp":7}}])");
  auto direct = codec::ParseJson(honeycomb::EncodeLogs(logs, true), {.keep_integers = true});
  auto lifted = codec::ParseJson(*flat, {.keep_integers = true});
  ASSERT_TRUE(direct && lifted);
  EXPECT_EQ(*direct, *lifted) << "the flattened encoding is Flatten of the plain one";

  auto nested = honeycomb::Flatten(R"([{"data":{"a":{"b":{"c":1}},"d":2}}])");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, R"([{"data":{"a_b":{"c":1},"d":2}}])") << "only one level is lifted";
  auto bad = honeycomb::Flatten("{");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to unmarshal, err: "));
}

struct HoneycombTest : ::testing::Test {
  TestRun r;
  HoneycombTest() { r.view.base = PlainBase(); }
  std::shared_ptr<honeycomb::Pusher> Make(std::string_view features, bool unpacking = false) {
    honeycomb::Settings s;
    s.APIKey = "hc-key";
    s.Host = HostOf(r.server) + "/1/batch";
    s.DatasetName = "ds";
    s.Unpacking = unpacking;
    auto p = test::Started(honeycomb::NewPusher(r.view, FeaturesOf(features), "hc", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(HoneycombTest, ASendKeepsToItsContext) {
  auto p = Make("log,metric");
  ExpectSendsKeepToTheirContext(
      *p, Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}), r.server);
}

TEST_F(HoneycombTest, MetricsAndLogsWithTheirShape) {
  auto p = Make("log,metric");
  EXPECT_EQ(p->Name(), "Honeycomb-Pusher:hc");
  EXPECT_EQ(p->batch_endpoint(), "https://" + HostOf(r.server) + "/1/batch/ds");
  auto line = Line("hello", 500);  // below one second: the clock's time
  line.Tags["capture_id"] = "c1";
  auto both = Line("both");
  both.FloatValue = 3;
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("log", "l", {line, both}), Group("metric", "cpu", {Metric(0.5, 500), Metric(NAN)})},
      Sync())));
  ASSERT_EQ(r.server.Count(), 2u) << "metrics and logs never share a request";
  auto metrics = r.server.Request(0);
  EXPECT_EQ(metrics.method, "POST");
  EXPECT_EQ(metrics.path, "/1/batch/ds");
  EXPECT_EQ(metrics.header.Get("X-Honeycomb-Team"), "hc-key");
  EXPECT_EQ(metrics.header.Get("Content-Type"), "");
  EXPECT_EQ(metrics.header.Get("Content-Encoding"), "");
  EXPECT_EQ(metrics.body,
            R"([{"data":{"name":"fq.cpu","value":0.5,"timestamp":0,)"
            R"("attributes":{"env":"test-tag","fernquill_datatype":"metric","host":"host#1",)"
            R"("integration":"fernquill","source":"/var/log/app.log","sourceType":"File"}}}])");
  EXPECT_EQ(p->NonFiniteDropped(), 1) << "NaN stays behind alone";
  auto logs = r.server.Request(1);
  EXPECT_EQ(logs.path, "/1/batch/ds");
  EXPECT_EQ(logs.body, R"([{"data":{"message":"hello","timestamp":1704067200,"attributes":{)"
                       R"("fernquill_datatype":"log","fqac_id":"c1","integration":"fernquill",)"
                       R"("source":"/var/log/app.log","sourceType":"File"},)"
                       R"("commonAttributes":{"env":"test-tag","host":"host#1"}}},)"
                       R"({"data":{"message":"both","timestamp":1704164645,"attributes":{)"
                       R"("fernquill_datatype":"log","integration":"fernquill",)"
                       R"("source":"/var/log/app.log","sourceType":"File"},)"
                       R"("commonAttributes":{"env":"test-tag","host":"host#1"}}}])");
}

TEST_F(HoneycombTest, EventSizeLimit) {
  auto p = Make("log");
  // Each log counts 1 + its message + 77 bytes of attributes.
  auto pushed = p->BatchPush(Batch({Group("log", "l",
                                          {Line(std::string(100'000 - 78, 'a')),
                                           Line(std::string(100'000 - 77, 'b')), Line("small")})},
                                   Sync()));
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message(),
              HasSubstr("individual request size exceeds, log size: 100001 limit: 100000"));
  ASSERT_EQ(r.server.Count(), 1u) << "the rest of the batch is sent";
  const std::string body = r.server.Body(0);
  EXPECT_THAT(body, HasSubstr(std::string(100'000 - 78, 'a')));
  EXPECT_THAT(body, Not(HasSubstr("bbbb")));
  EXPECT_THAT(body, HasSubstr("small"));
}

TEST_F(HoneycombTest, RequestsAtExactlyTheBatchLimit) {
  auto p = Make("log");
  auto logs = [](size_t last) {
    std::vector<model::Observation> v(44, Line(std::string(100'000 - 78, 'a')));
    v.push_back(Line(std::string(99'900 - 78, 'b')));
    v.push_back(Line(std::string(last - 78, 'c')));
    return v;
  };
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "l", logs(100))}, Sync())));
  EXPECT_EQ(r.server.Count(), 1u) << "4,500,000 counted bytes share one request";
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "l", logs(101))}, Sync())));
  ASSERT_EQ(r.server.Count(), 3u) << "one byte more starts a second request";
  EXPECT_THAT(r.server.Body(2), HasSubstr("ccc"));
  EXPECT_THAT(r.server.Body(2), Not(HasSubstr("bbb")));
}

TEST_F(HoneycombTest, HeartbeatNeedsItsOwnDataSet) {
  auto p = Make("heartbeat");
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("metric", "heartbeat", {Metric(1)}), Group("metric", "cpu", {Metric(2)})}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  EXPECT_THAT(r.server.Body(0), HasSubstr(R"("name":"fq.heartbeat")"));
  EXPECT_THAT(r.server.Body(0), Not(HasSubstr("fq.cpu")));
  auto metric_only = Make("metric");
  ASSERT_TRUE(metric_only->BatchPush(Batch({Group("metric", "heartbeat", {Metric(1)})}, Sync())));
  EXPECT_EQ(r.server.Count(), 1u) << "heartbeat is not sent under metric alone";
}

TEST_F(HoneycombTest, FlattenIsPerDestination) {
  auto flat = Make("log,metric", true);
  auto plain = Make("log,metric", false);  // made later: the first keeps its own switch
  EXPECT_TRUE(flat->flatten());
  EXPECT_FALSE(plain->flatten());
  auto m = Metric(1.5);
  m.Tags["a"] = "x";
  ASSERT_TRUE(flat->BatchPush(Batch({Group("metric", "cpu", {m})}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto body = codec::ParseJson(r.server.Body(0), {.keep_integers = true});
  ASSERT_TRUE(body);
  const ValueMap* data = body->AsList()->at(0).AsMap()->Find("data")->AsMap();
  ASSERT_NE(data, nullptr);
  ASSERT_NE(data->Find("attributes_a"), nullptr);
  EXPECT_EQ(*data->Find("attributes_a"), Value("x"));
  EXPECT_NE(data->Find("name"), nullptr);
  EXPECT_NE(data->Find("value"), nullptr);
  EXPECT_NE(data->Find("timestamp"), nullptr);
  EXPECT_EQ(data->Find("attributes"), nullptr);

  ASSERT_TRUE(flat->BatchPush(Batch({Group("log", "l", {Line("x")})}, Sync())));
  EXPECT_THAT(r.server.Body(1), HasSubstr(R"("commonAttributes_env":"test-tag")"));
  ASSERT_TRUE(plain->BatchPush(Batch({Group("metric", "cpu", {m})}, Sync())));
  EXPECT_THAT(r.server.Body(2), HasSubstr(R"("attributes":{"a":"x")"));
}

TEST_F(HoneycombTest, AlertsHealthAndStop) {
  auto p = Make("alert");
  model::AlertRecord a;
  a.SourceType = "File";
  a.SourceName = "s";
  a.Timestamp = 1'700'000'000'123;
  auto refused = p->SaveAlert(a, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AlertRecord must have FQAC");
  a.FQAC = "cap";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  EXPECT_EQ(r.server.Count(), 1u) << "the refused alert queued nothing";
  EXPECT_EQ(r.server.Body(0),
            R"([{"data":{"message":"","timestamp":1700000000,"attributes":{)"
            R"("fernquill_datatype":"alert","globPath":"","integration":"fernquill","source":"s",)"
            R"("sourceType":"File"},"commonAttributes":{"env":"test-tag","host":"host#1"}}}])");

  model::HealthEntry bad;
  bad.Status = "error";
  EXPECT_TRUE(p->SaveHealth(Background(), {bad}));
  EXPECT_TRUE(p->Stop(Background()));
  EXPECT_TRUE(p->Stop(Background()));
  EXPECT_TRUE(p->SaveAlert(a, {})) << "a stopped pusher drops alerts quietly";
  EXPECT_EQ(r.server.Count(), 1u);
}

TEST_F(HoneycombTest, FailedSendsReturnAndTheKeyStaysOut) {
  // The pauses between attempts are the client's own few milliseconds.
  r.view.output.clock = &SystemClock();
  auto p = Make("log");
  r.server.Script({500, 500, 500});
  auto pushed = p->BatchPush(Batch({Group("log", "l", {Line("x")})}, Sync()));
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message(), Not(HasSubstr("hc-key")));
}

TEST_F(HoneycombTest, RegisteredTypeReadsItsSettings) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(honeycomb::Register({.workflow = &types}));
  auto make = types.Find("honeycomb");
  ASSERT_TRUE(make);
  auto p = (**make)(r.view.output, FeaturesOf("metric"), "hc", Value::Map(ValueMap{}));
  ASSERT_TRUE(p) << p.error().message();
  auto* hc = dynamic_cast<honeycomb::Pusher*>(p->get());
  ASSERT_NE(hc, nullptr);
  EXPECT_EQ(hc->batch_endpoint(), "https://api.honeycomb.io/1/batch/fernquill");
  EXPECT_FALSE(hc->flatten());
  ValueMap bad{{"custom_tags", Value::Map(ValueMap{{"k", Value("{{ .Tag ")}})}};
  auto failed = (**make)(r.view.output, FeaturesOf("metric"), "hc", Value::Map(bad));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("failed to craft Honeycomb pusher custom tag templates, err: "));
}

}  // namespace
}  // namespace fq::destinations
