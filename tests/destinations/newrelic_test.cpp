/*
 * Checks the New Relic pusher against a local receiver: attribute limits, the exact JSON of
 * metrics and logs, request splitting by size, and the handling of alerts and health entries. The
 * limits are first tested by calling CheckAttributes directly and then through a push. The fixture
 * puts in a base client that turns https into plain HTTP and points the log, metric and event
 * hosts at one receiver, so requests are told apart by path. Batches pushed with Sync() can be
 * counted at once, whereas alerts and health entries are waited for.
 */
#include "fq/destinations/newrelic/newrelic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/metric_support.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "support/started.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Too many attributes is an error, while a name or value that is too long is cut and the record
// kept. The counts sit on both sides of each limit: 255 passes for a log and 256 fails, 100 passes
// for a metric and 101 fails.
TEST(NewRelicLimits, AttributeCountsAndLengths) {
  test::CaptureLogger log;
  struct Case {
    std::string_view kind;
    size_t count;
    bool ok;
  };
  // The single "event" attribute fails because of its kind, not its count, so the message check
  // below leaves that case out.
  const Case cases[] = {{"log", 255, true},
                        {"log", 256, false},
                        {"metric", 100, true},
                        {"metric", 101, false},
                        {"event", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s %d", c.kind, c.count));
    newrelic::Attributes a;
    for (size_t i = 0; i < c.count; ++i) a[Sprintf("k%d", i)] = "v";
    auto checked = newrelic::CheckAttributes(a, c.kind, *log.logger);
    EXPECT_EQ(static_cast<bool>(checked), c.ok);
    if (!checked && c.kind != "event") {
      // Each failing count is one over its limit, so count - 1 is the limit the message must name,
      // such as 255 for 256.
      EXPECT_EQ(checked.error().message(),
                Sprintf("max number of attributes for %s should be at most %d but found %d", c.kind,
                        c.count - 1, c.count));
    }
  }
  // One pair is exactly at both limits and must stay as it is, the other is one byte over in name
  // and in value. Different letters keep the shortened name from colliding with the first one.
  newrelic::Attributes a = {{std::string(255, 'n'), std::string(4096, 'v')},
                            {std::string(256, 'm'), std::string(4097, 'w')}};
  // The check shortens entries in the map it is given, so the assertions below look at the same
  // map again.
  ASSERT_TRUE(newrelic::CheckAttributes(a, "log", *log.logger));
  EXPECT_EQ(a.count(std::string(255, 'n')), 1u);
  EXPECT_EQ(a[std::string(255, 'n')].size(), 4096u);
  EXPECT_EQ(a.count(std::string(255, 'm')), 1u) << "cut to 255 bytes";
  EXPECT_EQ(a[std::string(255, 'm')], std::string(4096, 'w'));
  // The log message carries the full name of 256 bytes, not the shortened one.
  EXPECT_TRUE(log.Has("name length limit exceeds for name: " + std::string(256, 'm')));
}

struct NewRelicTest : ::testing::Test {
  TestRun r;
  // The base client must be in the view before a pusher is built from it.
  NewRelicTest() { r.view.base = PlainBase(); }
  // Returns null after a recorded failure, since ASSERT macros cannot be used in a function that
  // returns a value.
  std::shared_ptr<newrelic::Pusher> Make(std::string_view features, bool as_event = true,
                                         bool as_log = true) {
    newrelic::Settings s;
    s.APIKey = "nr-key";
    s.AccountName = "42";
    s.LogHost = s.MetricHost = s.EventHost = HostOf(r.server);
    s.AlertAsEvent = as_event;
    s.AlertAsLog = as_log;
    auto p = test::Started(newrelic::NewPusher(r.view, FeaturesOf(features), "nr", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(NewRelicTest, ASendKeepsToItsContext) {
  auto p = Make("log,metric");
  ExpectSendsKeepToTheirContext(
      *p, Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}), r.server);
}

// A host no request can be made of fails each kind's send at once, with the key hidden.
TEST_F(NewRelicTest, AHostNoRequestCanBeMadeOfFailsEachKindAtOnce) {
  newrelic::Settings s;
  s.APIKey = "nr-key";
  s.AccountName = "42";
  // The port is not a number, so the URL cannot be parsed. Building the pusher still succeeds, and
  // the error appears only at the push.
  s.LogHost = s.MetricHost = s.EventHost = "nr.example:4x3";
  s.AlertAsEvent = true;
  auto p = test::Started(newrelic::NewPusher(r.view, FeaturesOf("log,metric"), "nr", s));
  ASSERT_TRUE(p) << p.error().message();
  auto failed = (*p)->BatchPush(
      Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("failed to create http post request for NewRelic-Pusher:nr, err: parse "));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("nr-key")));
  EXPECT_EQ(r.server.Count(), 0u);
}

// Both groups go out in one push, metrics first although the log group is given first. The NaN
// sample is left out and counted, and the heartbeat group is missing from the metric body, as the
// features name only log and metric.
TEST_F(NewRelicTest, MetricsAndLogsWithTheirShape) {
  auto p = Make("log,metric");
  auto line = Line("hello", 500);  // below one second: the clock's time
  // This tag is sent under the name fqac_id. The source tag below loses to the line's real source,
  // as the expected body shows.
  line.Tags["capture_id"] = "c1";
  line.Tags["source"] = "replaced";
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("log", "l", {line}), Group("metric", "cpu", {Metric(0.5, 500), Metric(NAN)}),
             Group("metric", "heartbeat", {Metric(1)})},
            Sync())));
  ASSERT_EQ(r.server.Count(), 2u);
  auto metrics = r.server.Request(0);
  EXPECT_EQ(metrics.path, "/metric/v1");
  EXPECT_EQ(metrics.header.Get("X-Insert-Key"), "nr-key");
  EXPECT_EQ(metrics.header.Get("Content-Type"), "application/json");
  // The metric's 500 milliseconds become 0 whole seconds. Unlike the log's time, they are not
  // replaced by the clock's.
  EXPECT_EQ(metrics.body,
            R"([{"metrics":[{"name":"brim.cpu","value":0.5,"timestamp":0,"type":"gauge",)"
            R"("attributes":{"env":"test-tag","fernquill_datatype":"metric","host":"host#1",)"
            R"("integration":"fernquill","source":"/var/log/app.log","sourceType":"File"}}]}])");
  EXPECT_EQ(p->NonFiniteDropped(), 1);
  auto logs = r.server.Request(1);
  EXPECT_EQ(logs.path, "/log/v1");
  // Env and host are moved into the common block for logs, while a metric carries them among its
  // own attributes.
  EXPECT_EQ(logs.body,
            R"([{"common":{"attributes":{"env":"test-tag","host":"host#1"}},"logs":[)"
            R"({"message":"hello","timestamp":1704067200,"attributes":{"fernquill_datatype":"log",)"
            R"("fqac_id":"c1","integration":"fernquill","source":"/var/log/app.log",)"
            R"("sourceType":"File"}}]}])");
}

TEST_F(NewRelicTest, ALogOverTheAttributeLimitLeavesOnlyItselfOut) {
  auto p = Make("log,metric");
  auto crowded = Line("too many");
  // With 300 tags the line is over the limit of 255 for logs.
  for (int i = 0; i < 300; ++i) crowded.Tags[Sprintf("k%03d", i)] = "v";
  auto pushed = p->BatchPush(Batch(
      {Group("log", "l", {crowded, Line("kept")}), Group("metric", "cpu", {Metric(0.5)})}, Sync()));
  ASSERT_FALSE(pushed) << "the push reports the log it left out";
  EXPECT_THAT(pushed.error().message(), HasSubstr("max number of attributes for log"));
  ASSERT_EQ(r.server.Count(), 2u) << "the metrics and the other log still go out";
  EXPECT_EQ(r.server.Request(0).path, "/metric/v1");
  EXPECT_THAT(r.server.Request(1).body, HasSubstr(R"("message":"kept")"));
  EXPECT_THAT(r.server.Request(1).body, Not(HasSubstr("too many")));
}

TEST_F(NewRelicTest, LogBatchesAtExactlyTheLimit) {
  auto p = Make("log");
  // Each log counts 1 + its message + 77 bytes of attributes.
  const size_t half = 500'000 - 78;
  // Here half is 499,922, so each log counts 1 + 499,922 + 77 = 500,000 bytes and the two together
  // exactly 1,000,000.
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("log", "l", {Line(std::string(half, 'a')), Line(std::string(half, 'b'))})}, Sync())));
  EXPECT_EQ(r.server.Count(), 1u) << "1,000,000 counted bytes share one request";
  // The second log now counts 500,001 bytes, so the pair no longer fits and is sent as two
  // requests, three with the earlier one.
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("log", "l", {Line(std::string(half, 'a')), Line(std::string(half + 1, 'b'))})},
            Sync())));
  EXPECT_EQ(r.server.Count(), 3u) << "one byte more starts a second request";
}

TEST_F(NewRelicTest, AlertsAndHealth) {
  auto p = Make("log,alert,health");
  model::AlertRecord a;
  a.MetricName = "errors";
  a.SourceType = "File";
  a.SourceName = "s";
  a.Timestamp = 1'700'000'000'123;
  // An alert without an FQAC is refused. The request counts below leave no room for anything sent
  // by this call.
  EXPECT_FALSE(p->SaveAlert(a, {}));
  a.FQAC = "cap";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(2));
  // The alert is sent both as an event and as a log. The test does not rely on which arrives
  // first, so it looks them up by path.
  std::map<std::string, net::ServerRequest> by_path;
  for (const auto& q : r.server.Requests()) by_path[q.path] = q;
  ASSERT_TRUE(by_path.contains("/v1/accounts/42/events"));
  ASSERT_TRUE(by_path.contains("/log/v1"));
  EXPECT_EQ(by_path["/v1/accounts/42/events"].header.Get("Content-Encoding"), "gzip");
  // Body takes an arrival index, so the event request's position is searched for.
  size_t events_at = 0;
  for (size_t i = 0; i < r.server.Count(); ++i) {
    if (r.server.Request(i).path == "/v1/accounts/42/events") events_at = i;
  }
  const std::string events = r.server.Body(events_at);
  EXPECT_THAT(events, HasSubstr(R"("attr_fqac_id":"cap")"));
  EXPECT_THAT(events, HasSubstr(R"("common_attr_env":"test-tag")"));
  EXPECT_THAT(events, HasSubstr(R"("eventType":"Alert")"));
  EXPECT_THAT(events, HasSubstr(R"("message":"FQAC:cap,MetricName:errors")"));
  // Events carry whole seconds, so the 123 milliseconds are cut off. The health log further down
  // keeps its milliseconds.
  EXPECT_THAT(events, HasSubstr(R"("timestamp":1700000000)"));

  // With both outputs off, saving an alert succeeds and sends nothing, which the final count of 3
  // confirms.
  auto quiet = Make("alert", false, false);
  EXPECT_TRUE(quiet->SaveAlert(a, {}));

  model::HealthEntry ok;
  ok.Status = "ok";
  // Healthy entries make no request, alone or next to an unhealthy one. The two calls together add
  // one request, the third.
  ASSERT_TRUE(p->SaveHealth(Background(), {ok}));
  model::HealthEntry bad;
  bad.Status = "nok";
  bad.Component = "tailer";
  bad.Name = "t1";
  bad.Timestamp = 1'700'000'000'000;
  ASSERT_TRUE(p->SaveHealth(Background(), {ok, bad}));
  ASSERT_TRUE(r.server.WaitFor(3));
  EXPECT_EQ(r.server.Count(), 3u);
  EXPECT_THAT(r.server.Body(2), HasSubstr(R"("message":"status: nok, success_count: 0,)"));
  EXPECT_THAT(r.server.Body(2), HasSubstr(R"("timestamp":1700000000000)"));
  EXPECT_THAT(r.server.Body(2), HasSubstr(R"("component_name":"t1")"));
  ASSERT_TRUE(p->Stop(Background()));
  EXPECT_FALSE(p->SaveHealth(Background(), {bad}));
}

}  // namespace
}  // namespace fq::destinations
