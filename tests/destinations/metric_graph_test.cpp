/*
 * Pushes mixed batches through the Datadog and OpenMetrics graph destinations into a local capture
 * server and checks which requests arrive, in what order and with what bodies. Each test calls its
 * fixture's Make, which builds and starts a destination aimed at that server, and TearDown stops
 * it again. Answers for the server to give are scripted before the push they are meant for. Pushes
 * made with SyncOptions have sent their requests by the time they return, while the output buffer
 * test pushes without that mode and moves a fake clock until the second request arrives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "destinations/metric_support.h"
#include "fq/codec/json.h"
#include "fq/destinations/datadog/graph.h"
#include "fq/destinations/openmetrics/graph.h"
#include "fq/destinations/register.h"
#include "graph/outputs/support.h"
#include "support/temp_dir.h"

namespace fq::destinations {
namespace {

using graph::outputs::testing::F3;
using ::testing::HasSubstr;
using ::testing::Not;

model::PushOptions SyncOptions() {
  model::PushOptions o;
  o.SyncMode = true;
  return o;
}

// The destination is declared last and so destroyed first, while the run and the server it was
// built on still exist.
struct DatadogGraphTest : ::testing::Test {
  graph::outputs::testing::Run r;
  test::CaptureServer server;
  std::shared_ptr<datadog::DatadogDestination> s;

  // Leaves its result in the fixture instead of returning it, because the ASSERT macros compile
  // only in functions that return void.
  void Make(bool alert_as_log = false,
            std::optional<output::outputbuffer::Config> buffer = std::nullopt) {
    datadog::GraphSettings g;
    g.Buffer = std::move(buffer);
    g.Name = "dd";
    const std::string host = destinations::testing::HostOf(server);
    // All three hosts are the same receiver, so a request's arrival index shows the order across
    // series, logs and events.
    g.Ingestion = {.api_key = "k3y", .log_host = host, .metric_host = host, .event_host = host};
    g.AlertAsLog = alert_as_log;
    // The destination's requests are made to https. This base client rewrites them to plain HTTP,
    // without which the local receiver could not read them.
    g.Base = destinations::testing::PlainBase();
    auto made =
        datadog::NewDatadogDestination(r.View(), F3("log,metric,heartbeat,health,alert"), g);
    ASSERT_TRUE(made) << made.error().message();
    s = *made;
    ASSERT_TRUE(s->Start(Background()));
  }
  void TearDown() override {
    // The pointer is still null when Make failed before storing a destination, and then there is
    // nothing to stop.
    if (s) {
      EXPECT_TRUE(s->Stop(Background()));
    }
  }
};

// Five requests come from one push: one series body for the metric and the heartbeat, three log
// bodies, and one event for the alert. The logs are the 2500 lines plus the unhealthy health item,
// 2501 in all, cut at 1000 into 1000, 1000 and 501.
TEST_F(DatadogGraphTest, SeriesThenLogBatchesThenEvents) {
  Make();
  // The batch holds raw pointers, so the items stay owned here until the push is over. Growth of
  // this vector moves the owners, not the items they point to.
  std::vector<std::unique_ptr<item::Item>> owned;
  std::vector<item::Item*> items;
  for (int i = 0; i < 2500; ++i) {
    owned.push_back(r.Log("line"));
    items.push_back(owned.back().get());
  }
  auto metric = r.Metric("cpu", 0.5);
  // Given in milliseconds, sent in whole seconds. The 999 shows that the rest is cut off and not
  // rounded: the point carries 1700000000, not 1700000001.
  r.factory->NewDefaultFQItem(*metric)->SetTimestamp(1'700'000'000'999);
  // The host attribute fills the series' own host field, while team ends up among the tags as
  // text, "team:3".
  metric->GetData()->Set("host", Value("web-1"));
  metric->GetData()->Set("team", Value::Int(3));
  auto beat = r.factory->CreateHeartbeatItem(r.Source(), {});
  // A healthy status adds nothing to the logs. If it were sent too, the last log body would hold
  // 502 entries instead of 501.
  auto ok =
      r.factory->CreateHealthItem(r.Source(), ValueMap{{"status", Value("ok")}}, "health", {});
  auto nok = r.factory->CreateHealthItem(
      r.Source(),
      ValueMap{{"status", Value("nok")}, {"component", Value("tailer")}, {"name", Value("t1")}},
      "health", {});
  auto alert = r.factory->CreateAlertItem(
      r.Source(), ValueMap{{"name", Value("errors")}, {"dashboard_url", Value("https://app/x")}}, 7,
      "", {});
  items.push_back(metric.get());
  items.push_back(beat.get());
  items.push_back(ok.get());
  items.push_back(nok.get());
  items.push_back(alert.get());
  ASSERT_TRUE(s->BatchPush(items, SyncOptions()));
  ASSERT_TRUE(server.WaitFor(5));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].path, "/api/v1/series");
  EXPECT_EQ(reqs[0].query, "api_key=k3y");
  EXPECT_THAT(
      reqs[0].body,
      HasSubstr(
          R"({"metric":"cpu","points":[[1700000000,0.5]],"type":"gauge","host":"web-1","tags":["fernquill_datatype:metric",)"));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("team:3")"));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"({"metric":"heartbeat","points":[[)"));
  const size_t sizes[] = {1000, 1000, 501};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i + 1].path, "/v1/input/k3y");
    auto parsed = codec::ParseJson(server.Body(i + 1));
    ASSERT_TRUE(parsed && parsed->IsList());
    EXPECT_EQ(parsed->AsList()->size(), sizes[i]) << "the unhealthy component joins the logs";
  }
  // The unhealthy item follows the 2500 lines, so it is in the third log body, at index 3 after
  // the series. Its name attribute is sent as component_name, and the tags are in sorted order.
  EXPECT_THAT(server.Body(3),
              HasSubstr(R"("ddtags":"component:tailer,component_name:t1,fernquill_datatype:health,)"
                        R"(integration:fernquill,tag:tag-1","host":"src-host"})"));
  EXPECT_EQ(reqs[4].path, "/api/v1/events") << "events come last";
  // The 7 is the number passed to CreateAlertItem, and the text checked below is the alert's
  // dashboard_url.
  EXPECT_THAT(reqs[4].body, HasSubstr(R"x("title":"Fern Quill Anomaly Capture (FQAC: 7)")x"));
  EXPECT_THAT(reqs[4].body, HasSubstr(R"("text":"https://app/x")"));
  EXPECT_THAT(reqs[4].body, HasSubstr(R"("priority":"normal")"));
}

// An alert's event is sent as the batch says: in its mode, and its lines finish only once the
// event was delivered.
TEST_F(DatadogGraphTest, EventsCarryTheBatchOptions) {
  Make();
  auto alert = r.factory->CreateAlertItem(
      r.Source(), ValueMap{{"name", Value("errors")}, {"dashboard_url", Value("https://app/x")}}, 7,
      "", {});
  std::vector<item::Item*> items = {alert.get()};
  // Atomic because the completion may run on another thread than the one that polls these values.
  std::atomic<int> finished{0};
  std::atomic<size_t> received_at_finish{0};
  model::PushOptions options = SyncOptions();
  options.Acks.push_back(std::make_shared<model::Completion>([&](bool abandoned) {
    EXPECT_FALSE(abandoned);
    // Takes the server's count before finished is raised, so whoever sees finished at 1 also reads
    // this value. A 0 here would mean the completion ran before the event arrived.
    received_at_finish = server.Count();
    ++finished;
  }));
  ASSERT_TRUE(s->BatchPush(items, options));
  // Gives up the test's own share of the completion before waiting, so that only the destination's
  // side can still be holding it.
  options.Acks.clear();
  EXPECT_EQ(server.Count(), 1u) << "a batch in sync mode is sent before its push returns";
  ASSERT_TRUE(destinations::testing::Eventually([&] { return finished.load() == 1; },
                                                std::chrono::seconds(60)));
  EXPECT_EQ(received_at_finish.load(), 1u) << "the line finished before its event was sent";
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_EQ(server.Requests()[0].path, "/api/v1/events");
}

// An event given up on counts as its alert's line, like every other item of the batch.
TEST_F(DatadogGraphTest, AGivenUpEventCountsAsItsAlert) {
  // The refusal has to be scripted before the push. No output buffer is set here, so the event is
  // given up and the push itself fails.
  server.ScriptAnswers({{400, "no", {}}});
  Make();
  auto alert = r.factory->CreateAlertItem(
      r.Source(), ValueMap{{"name", Value("errors")}, {"dashboard_url", Value("https://app/x")}}, 7,
      "", {});
  std::vector<item::Item*> items = {alert.get()};
  EXPECT_FALSE(s->BatchPush(items, SyncOptions()));
  // The drop is counted under "signal" for the one alert.
  EXPECT_EQ(s->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{"signal", 1}}));
}

// A series body the output buffer keeps is sent again byte for byte.
TEST_F(DatadogGraphTest, OutputBufferSendsSeriesAgain) {
  test::TempDir dir("dd-graph-buffer");
  // Only the first request is refused. The answer is the same 400 that loses an event when there
  // is no buffer.
  server.ScriptAnswers({{400, "later", {}}});
  Make(false,
       output::outputbuffer::Config{.Path = dir.path().string(), .TTL = std::chrono::minutes(10)});
  auto metric = r.Metric("cpu", 0.5);
  std::vector<item::Item*> items = {metric.get()};
  // Without sync mode the push succeeds although the first request is going to be refused.
  ASSERT_TRUE(s->BatchPush(items, model::PushOptions{}));
  ASSERT_TRUE(server.WaitFor(1));
  ASSERT_TRUE(destinations::testing::Eventually(
      [&] {
        // The predicate moves the fake clock itself before it looks at the count, so a resend that
        // waits on that clock comes due without real waiting.
        r.fake.clock.Advance(std::chrono::seconds(5));
        return server.Count() >= 2;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(5)));  // the clock's pace: 1 s per ms
  EXPECT_EQ(server.Requests()[1].path, "/api/v1/series");
  EXPECT_EQ(server.Body(1), server.Body(0));
}

// With the flag set, the alert goes out as a log entry: the dashboard URL becomes the message and
// the alert's number the capture_id tag. The second half checks that both types register under
// their names.
TEST_F(DatadogGraphTest, AlertAsLogAndRegistration) {
  Make(true);
  auto alert = r.factory->CreateAlertItem(
      r.Source(), ValueMap{{"name", Value("errors")}, {"dashboard_url", Value("https://app/x")}}, 7,
      "", {});
  std::vector<item::Item*> items = {alert.get()};
  ASSERT_TRUE(s->BatchPush(items, SyncOptions()));
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_THAT(server.Body(0), HasSubstr(R"("message":"https://app/x")"));
  EXPECT_THAT(server.Body(0), HasSubstr(R"("sourcename":"File|app.log")"));
  EXPECT_THAT(server.Body(0), HasSubstr("capture_id:7"));

  DestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.graph = &types}));
  EXPECT_TRUE(types.Contains("datadog_output"));
  EXPECT_TRUE(types.Contains("openmetrics_output"));
  // A node with nothing but a name is refused, and the error names the node so that the user can
  // find it.
  config::v3::Node n;
  n.Name = "dd";
  auto refused = datadog::ParseGraphNode(n);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("failed to create datadog push strategy for: dd"));
}

struct OpenMetricsGraphTest : ::testing::Test {
  graph::outputs::testing::Run r;
  test::CaptureServer server;
  std::shared_ptr<openmetrics::OpenMetricsDestination> s;

  void Make(bool legacy, std::map<std::string, std::string> custom = {}) {
    openmetrics::GraphSettings g;
    g.Name = "om";
    // The endpoint is a complete URL of the receiver, so no rewriting base client is needed here.
    g.Endpoint = server.URL("/metrics");
    g.UseLegacy = legacy;
    g.CustomTags = std::move(custom);
    auto made = openmetrics::NewOpenMetricsDestination(r.View(), F3("metric,heartbeat"), g);
    ASSERT_TRUE(made) << made.error().message();
    s = *made;
    ASSERT_TRUE(s->Start(Background()));
  }
  void TearDown() override {
    if (s) {
      EXPECT_TRUE(s->Stop(Background()));
    }
  }
};

// Samples share one request. The dot in the metric's name becomes an underscore, attributes become
// labels, and values have six decimals, so 3 is written as 3.000000.
TEST_F(OpenMetricsGraphTest, SamplesAndLabels) {
  Make(false);
  auto metric = r.Metric("http.requests", 3);
  metric->GetData()->Set("code", Value("200"));
  // The count attribute must not show up as a label.
  metric->GetData()->Set("count", Value::Int(2));
  auto beat = r.factory->CreateHeartbeatItem(r.Source(), {});
  auto log = r.Log("not a sample");
  std::vector<item::Item*> only_logs = {log.get()};
  ASSERT_TRUE(s->BatchPush(only_logs, SyncOptions()));
  // A batch without samples succeeds and makes no request, not even one holding only the end
  // marker.
  EXPECT_EQ(server.Count(), 0u) << "nothing to post";
  std::vector<item::Item*> items = {metric.get(), beat.get(), log.get()};
  ASSERT_TRUE(s->BatchPush(items, SyncOptions()));
  ASSERT_EQ(server.Count(), 1u);
  const std::string body = server.Body(0);
  EXPECT_THAT(body, HasSubstr("http_requests{code=\"200\","));
  EXPECT_THAT(body, Not(HasSubstr("count=")));
  EXPECT_THAT(body, HasSubstr("} 3.000000\n"));
  // The leading line feed proves that the heartbeat starts a line of its own after the metric. Its
  // value is 1, and the end marker follows directly.
  EXPECT_THAT(body, HasSubstr("\nheartbeat{"));
  EXPECT_THAT(body, HasSubstr("} 1.000000\n# EOF"));
}

// In legacy mode the custom tags are the only labels, so the whole body can be compared. The
// template is filled from the item and gives its tag, "tag-1".
TEST_F(OpenMetricsGraphTest, LegacyLabelsFromTemplates) {
  Make(true, {{"env", "{{ .Tag }}"}});
  auto metric = r.Metric("up", 1);
  std::vector<item::Item*> items = {metric.get()};
  ASSERT_TRUE(s->BatchPush(items, SyncOptions()));
  ASSERT_EQ(server.Count(), 1u);
  EXPECT_EQ(server.Body(0), "up{env=\"tag-1\"} 1.000000\n# EOF");
}

}  // namespace
}  // namespace fq::destinations
