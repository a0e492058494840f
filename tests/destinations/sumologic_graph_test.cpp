/*
 * Runs the SumoLogic graph output against a local capture server in its three formats, legacy
 * lines, legacy JSON and the default documents, and checks how a node's configuration is parsed.
 * Make picks the format through its two flags, Push sends synchronously so that requests can be
 * read right after it, and TearDown stops the destination. The metadata travels in the X-Sumo-Name
 * and X-Sumo-Fields headers, so items whose headers differ cannot share a request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "destinations/capture_server.h"
#include "fq/destinations/register.h"
#include "fq/destinations/sumologic/graph.h"
#include "graph/outputs/support.h"

namespace fq::destinations::sumologic {
namespace {

using graph::outputs::testing::F3;
using ::testing::HasSubstr;

struct SumoGraphTest : ::testing::Test {
  graph::outputs::testing::Run r;
  test::CaptureServer server;
  std::shared_ptr<SumoLogicDestination> s;

  // legacy_json switches UseLegacy on as well, because JSON is an option of the legacy format.
  // Make(false) gives documents, Make(false, true) legacy lines and Make(true) legacy JSON.
  void Make(bool legacy_json, bool legacy = false) {
    GraphSettings g;
    g.Name = "sumo";
    g.Endpoint = server.URL("/receiver/v1/http/code");
    g.UseLegacy = legacy_json || legacy;
    g.SendAsJSON = legacy_json;
    auto made = NewSumoLogicDestination(r.View(), F3("log,metric"), g);
    ASSERT_TRUE(made) << made.error().message();
    s = *made;
    ASSERT_TRUE(s->Start(Background()));
  }
  void TearDown() override {
    if (s) {
      EXPECT_TRUE(s->Stop(Background()));
    }
  }
  // The caller keeps the items alive during the call; the destination is handed plain pointers.
  Result<void> Push(std::vector<item::Item*> items) {
    model::PushOptions o;
    o.SyncMode = true;
    return s->BatchPush(items, o);
  }
};

TEST_F(SumoGraphTest, LegacyLinesAndMetricSamples) {
  Make(false, /*legacy=*/true);
  auto a = r.Log("a");
  // The newline already at the end is not doubled, so the shared body is "a\nb\n".
  auto b = r.Log("b\n");
  auto m = r.Metric("cpu", 12.5);
  ValueMap status;
  status["status"] = Value("nok");
  auto health = r.factory->CreateHealthItem(r.Source(), status, "health", {});
  std::vector<item::Item*> items{a.get(), b.get(), m.get(), health.get()};
  ASSERT_TRUE(Push(items));
  ASSERT_EQ(server.Count(), 2u) << "one request for the lines, one per metric; health is not sent";
  // Keyed by body, so that the checks hold whichever request arrives first.
  std::map<std::string, net::ServerRequest> by_body;
  for (const auto& req : server.Requests()) by_body[req.body] = req;
  ASSERT_TRUE(by_body.contains("a\nb\n"));
  const auto& lines = by_body["a\nb\n"];
  // The name has a fixed number of parts joined by "|". A log line leaves the metric's place
  // empty, hence the "||", while the metric below fills it with "cpu". Of the source's path only
  // the last element, "app.log", is used.
  EXPECT_EQ(lines.header.Get("X-Sumo-Name"), "tag-1|log|src-host|File|app.log||-");
  EXPECT_EQ(lines.header.Get("X-Sumo-Fields"),
            "additional_tag=-,datatype=log,host=src-host,sourcefile=app.log,sourcetype=File,"
            "tag=tag-1");
  ASSERT_TRUE(by_body.contains("12.500000"));
  const auto& metric = by_body["12.500000"];
  EXPECT_EQ(metric.header.Get("X-Sumo-Name"), "tag-1|metric|src-host|File|app.log|cpu|-");
  EXPECT_THAT(metric.header.Get("X-Sumo-Fields"), HasSubstr("metric=cpu,mvalue=12.500000"));
}

TEST_F(SumoGraphTest, LegacyHeartbeatWithoutOrganisation) {
  Make(false, /*legacy=*/true);
  // A heartbeat is sent like a metric: its value is 1.000000 and its metric name is "heartbeat".
  auto hb = r.factory->CreateHeartbeatItem(r.Source(), {});
  ASSERT_TRUE(Push({hb.get()}));
  ASSERT_EQ(server.Count(), 1u);
  auto req = server.Request(0);
  EXPECT_EQ(req.body, "1.000000");
  EXPECT_EQ(req.header.Get("X-Sumo-Name"), "tag-1|heartbeat|src-host|File|app.log|heartbeat|-");
}

// An alert whose record has no JSON form (a value that is not a number) stops the legacy batch,
// the error showing the whole record.
TEST_F(SumoGraphTest, LegacyAlertWithoutAJsonFormStopsTheBatch) {
  Make(false, /*legacy=*/true);
  // NaN cannot be written as JSON, so marshalling the record fails. The error text shows how the
  // item was mapped: 7 became the FQAC "7" and "name" the MetricName.
  auto alert = r.factory->CreateAlertItem(
      r.Source(),
      ValueMap{{"name", Value("errors")}, {"value", Value(std::numeric_limits<double>::quiet_NaN())}},
      7, "", {});
  // This line could be sent by itself. That it does not arrive shows that the error ends the whole
  // push and not just the alert.
  auto line = r.Log("a");
  auto pushed = Push({alert.get(), line.get()});
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message(),
              HasSubstr("failed to marshal alert record obtained from alert item: AlertRecord{"));
  EXPECT_THAT(pushed.error().message(), HasSubstr(R"(FQAC:"7", FqacPath:"", MetricName:"errors")"));
  EXPECT_EQ(server.Count(), 0u) << "nothing of the batch is sent";
}

TEST_F(SumoGraphTest, LegacyEmptyBatchQueuesNothing) {
  Make(false, /*legacy=*/true);
  ASSERT_TRUE(Push({}));
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(SumoGraphTest, DocumentsBySourceAndFields) {
  Make(false);
  auto a = r.Log("a");
  auto b = r.Log("b");
  auto other = r.Log("c");
  // Commas separate the fields in the header, so one inside a value is replaced: "x,y" is sent as
  // "x#y".
  other->GetData()->Set("team", Value("x,y"));
  // An integer value does not become a field, so "count" must be missing from the header.
  other->GetData()->Set("count", Value::Int(2));
  // The first two items have equal fields and share a request. The "team" field changes the third
  // item's header and so forces a second request.
  ASSERT_TRUE(Push({a.get(), b.get(), other.get()}));
  ASSERT_EQ(server.Count(), 2u);
  std::map<std::string, net::ServerRequest> by_fields;
  for (const auto& req : server.Requests()) by_fields[req.header.Get("X-Sumo-Fields")] = req;
  ASSERT_EQ(by_fields.size(), 2u);
  const auto& two = by_fields.begin()->second.body.find('\n') != std::string::npos
                        ? by_fields.begin()->second
                        : std::next(by_fields.begin())->second;
  // Two documents in the body give two newlines, one ending each of them.
  EXPECT_EQ(std::count(two.body.begin(), two.body.end(), '\n'), 2) << two.body;
  EXPECT_EQ(two.header.Get("X-Sumo-Name"), "tag-1|src-host|log|File|app.log");
  bool commas = false;
  // The map's order depends on the header text, so both entries are searched for the replaced
  // comma.
  for (const auto& [fields, req] : by_fields) commas |= fields.find("team=x#y") != std::string::npos;
  EXPECT_TRUE(commas);
  for (const auto& [fields, req] : by_fields) {
    EXPECT_THAT(fields, HasSubstr("data_type=log,"));
    EXPECT_THAT(fields, ::testing::Not(HasSubstr("count=")));
  }
}

TEST_F(SumoGraphTest, EmptyBatchQueuesNothingToSend) {
  Make(false);
  ASSERT_TRUE(Push({}));
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(SumoGraphTest, LegacyJSONObservations) {
  // In this format a log item is sent as a JSON object with its text under "message".
  Make(true);
  auto a = r.Log("a");
  ASSERT_TRUE(Push({a.get()}));
  ASSERT_EQ(server.Count(), 1u);
  EXPECT_THAT(server.Body(0), HasSubstr(R"("message":"a")"));
}

TEST(SumoGraphNode, Registered) {
  DestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.graph = &types}));
  EXPECT_TRUE(types.Contains("sumologic_output"));
  // The node's Type stays unset: ParseGraphNode needs only the endpoint to accept it, as the
  // second call shows.
  config::v3::Node n;
  n.Name = "sumo";
  auto refused = ParseGraphNode(n);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("failed to create sumologic push strategy for: sumo"));
  n.Output.Endpoint = "http://127.0.0.1:9/x";
  // The tags and the JSON option are set without the legacy switch, so parsing succeeds but leaves
  // both out of the settings.
  n.Output.CustomTags["a"] = "{{ .Tag }}";
  n.Output.SendAsJSON = true;
  auto plain = ParseGraphNode(n);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->SendAsJSON) << "options only with legacy formatting";
  EXPECT_TRUE(plain->CustomTags.empty());
}

}  // namespace
}  // namespace fq::destinations::sumologic
