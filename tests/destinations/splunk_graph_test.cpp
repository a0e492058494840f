/*
 * Runs the Splunk graph output against a local capture server and checks what each collector mode
 * sends, how failures surface and how a node's configuration is parsed. The endpoint's path picks
 * the mode: the event path gets JSON events in one body, the raw path gets plain lines with one
 * request per source. Make builds and starts the destination, Push sends synchronously so that the
 * server can be read right after it, and TearDown stops whatever s holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/capture_server.h"
#include "fq/destinations/register.h"
#include "fq/destinations/splunk/graph.h"
#include "graph/outputs/support.h"

namespace fq::destinations::splunk {
namespace {

using graph::outputs::testing::F3;
using ::testing::HasSubstr;
using ::testing::Not;

struct SplunkGraphTest : ::testing::Test {
  graph::outputs::testing::Run r;
  test::CaptureServer server;
  std::shared_ptr<SplunkDestination> s;

  // A failed ASSERT in here returns from Make alone and does not end the calling test.
  void Make(std::string path, std::string index = "main") {
    GraphSettings g;
    g.Name = "hec";
    g.Endpoint = server.URL(path);
    g.Token = "tok";
    g.Index = index;
    auto made = NewSplunkDestination(r.View(), F3("log,metric"), g);
    ASSERT_TRUE(made) << made.error().message();
    s = *made;
    ASSERT_TRUE(s->Start(Background()));
  }
  void TearDown() override {
    // s is null when a test builds its destinations itself or when Make failed before the
    // assignment.
    if (s) {
      EXPECT_TRUE(s->Stop(Background()));
    }
  }
  // The items are passed as plain pointers, so the caller keeps the owning pointers alive during
  // the call. SyncMode makes the result that of the send itself.
  Result<void> Push(std::vector<item::Item*> items) {
    model::PushOptions o;
    o.SyncMode = true;
    return s->BatchPush(items, o);
  }
};

TEST_F(SplunkGraphTest, EventModeKeepsCollectorMetadataWithoutTouchingTheItem) {
  Make("/services/collector/event");
  // The item's time is in milliseconds and is sent as text in seconds, so 5123 becomes "5.123".
  auto plain = r.Log("a", 5123);
  plain->GetData()->Set("team", Value("core"));
  // Only the text value "team" is expected under "fields"; the integer is left out of them.
  plain->GetData()->Set("count", Value::Int(3));
  auto received = r.Log("b", 1000);
  // Metadata kept from a collector overrides the item's own host, index and time, here 7000 giving
  // "7.000". The map itself must not show up in the event that is sent.
  ValueMap hec;
  hec["host"] = Value("origin");
  hec["index"] = Value("idx");
  hec["time"] = Value::Int64(7000);
  hec["source_type"] = Value::Int(5);  // not text: the item's own
  received->GetData()->Set("_splunk_hec_event", Value::Map(hec));
  ASSERT_TRUE(Push({plain.get(), received.get()}));
  ASSERT_EQ(server.Count(), 1u);
  auto req = server.Request(0);
  EXPECT_EQ(req.header.Get("Authorization"), "Splunk tok");
  const std::string body = req.body;
  // Both events travel in one body, each ended by a newline, so the first newline divides them.
  const size_t nl = body.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = body.substr(0, nl);
  const std::string second = body.substr(nl + 1);
  EXPECT_THAT(first, HasSubstr(R"({"time":"5.123","host":"src-host","sourcetype":"File",)"
                               R"("source":"/var/log/app.log","index":"main",)"
                               R"("fields":{"team":"core"},"event":")"));
  EXPECT_THAT(second, HasSubstr(R"({"time":"7.000","host":"origin","sourcetype":"File",)"));
  EXPECT_THAT(second, HasSubstr(R"("index":"idx")"));
  EXPECT_THAT(second, Not(HasSubstr("_splunk_hec_event")));
  EXPECT_TRUE(second.ends_with("\n"));
  EXPECT_TRUE(received->GetData()->Contains("_splunk_hec_event")) << "the item stays as it was";
}

TEST_F(SplunkGraphTest, RawModeLinesBySourceAndBadItemsSkipped) {
  Make("/services/collector/raw?channel=x", "");
  // This line already ends in a newline and must not get a second one, while "b" below gets the
  // one it lacks.
  auto a = r.Log("a\n");
  auto b = r.factory->CreateLogItem(r.Source("File", "/other.log"), "b", {});
  // The metric shares its source with the first log line and therefore its request. It is written
  // as name and value, rounded to three decimals: 12.3456 becomes 12.346.
  auto m = r.Metric("cpu", 12.3456);
  auto broken = r.Metric("cpu", std::nullopt);
  ASSERT_TRUE(Push({a.get(), b.get(), m.get(), broken.get()}));
  ASSERT_EQ(server.Count(), 2u);
  // Keyed by body, so that the checks do not depend on which of the two requests arrived first.
  std::map<std::string, net::ServerRequest> by_body;
  for (const auto& req : server.Requests()) by_body[req.body] = req;
  ASSERT_TRUE(by_body.contains("a\ncpu 12.346\n"));
  ASSERT_TRUE(by_body.contains("b\n"));
  EXPECT_EQ(by_body["b\n"].query,
            "host=host-1&index=&source=%2Fother.log&sourcetype=File")
      << "the configured query is replaced";
  EXPECT_EQ(s->Skipped(), 1) << "the metric without a value is left out alone";
}

// TLS settings that cannot be loaded do not keep the output from running: it sends over the
// default TLS settings and says why in the log.
TEST_F(SplunkGraphTest, UnloadableTlsSettingsFallBackToTheDefault) {
  GraphSettings g;
  g.Name = "hec";
  g.Endpoint = server.URL("/services/collector/event");
  g.Token = "tok";
  g.Index = "main";
  model::TLS tls;
  tls.CAFile = "/nonexistent/ca.pem";
  g.TLS = tls;
  auto made = NewSplunkDestination(r.View(), F3("log"), g);
  ASSERT_TRUE(made) << made.error().message();
  // Assigned to the fixture's member so that TearDown stops this destination too.
  s = *made;
  EXPECT_TRUE(r.fake.log.Has("Invalid tls config: "));
  EXPECT_TRUE(r.fake.log.Has(", falling back to use default config"));
  ASSERT_TRUE(s->Start(Background()));
  auto line = r.Log("a");
  ASSERT_TRUE(Push({line.get()}));
  EXPECT_EQ(server.Count(), 1u);
}

// A configured URL no request can be made for fails each mode's send with its own words, for good.
TEST_F(SplunkGraphTest, AUrlNoRequestCanBeMadeForFailsTheSend) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  // The first endpoint has no scheme and the second no host. Both destinations are still created
  // and started; the error appears only when something is sent.
  const Case cases[] = {
      {"collector.example.com/services/collector/event", "splunk make request err: "},
      {"hec:///services/collector/raw", "failed to construct request, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    GraphSettings g;
    g.Name = "hec";
    g.Endpoint = c.endpoint;
    g.Token = "tok";
    g.Index = "main";
    auto made = NewSplunkDestination(r.View(), F3("log"), g);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE((*made)->Start(Background()));
    auto line = r.Log("a");
    model::PushOptions o;
    o.SyncMode = true;
    std::vector<item::Item*> items{line.get()};
    auto sent = (*made)->BatchPush(items, o);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), HasSubstr(c.error));
    EXPECT_TRUE(FindNonRetryable(sent.error()));
    // Each destination of the loop is stopped here, since TearDown knows only s.
    EXPECT_TRUE((*made)->Stop(Background()));
  }
}

TEST(SplunkGraphNode, Registered) {
  DestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.graph = &types}));
  EXPECT_TRUE(types.Contains("splunk_output"));
  config::v3::Node n;
  n.Name = "hec";
  n.Type = "splunk_output";
  // The node has no endpoint yet, and the error names the node so that a user can find it in the
  // configuration.
  auto refused = ParseGraphNode(n);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to create splunk push strategy for: hec, err: endpoint is required");
  n.Output.Endpoint = "http://127.0.0.1:9/services/collector";
  auto ok = ParseGraphNode(n);
  ASSERT_TRUE(ok);
  // The node sets no index, so the parsed settings fall back to "main".
  EXPECT_EQ(ok->Index, "main");
}

}  // namespace
}  // namespace fq::destinations::splunk
