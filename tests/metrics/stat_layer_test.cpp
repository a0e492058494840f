// The HTTP statistics layer against the project's own server on 127.0.0.1.
#include "fq/metrics/stat_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/net/http_server.h"
#include "metrics/histogram/fakes.h"


namespace fq::metrics {
namespace {

using namespace std::chrono_literals;
using histogram::testing::FakeRuntime;
using ::testing::ElementsAre;
using ::testing::Pair;

// A port nobody listens on: a server's, after it stopped.
std::string RefusingURL() {
  // No port is given here, so the URL is read while the server is running and used after it has
  // stopped.
  net::HttpServer server({.address = "127.0.0.1"});
  EXPECT_TRUE(server.Start());
  std::string url = server.URL();
  server.Stop(0s);
  return url + "/";
}

// Copies the metrics into a sorted map, so ElementsAre can compare the complete set in a fixed
// order.
std::map<std::string, Value> Metrics(const model::Health& h) {
  std::map<std::string, Value> out;
  for (const auto& [k, v] : h.Metrics) out[k] = v;
  return out;
}

class StatLayerTest : public ::testing::Test {
 protected:
  // Must stay above registry, whose initializer uses the logger of rt.
  FakeRuntime rt;
  std::shared_ptr<R> registry = NewRegistry("stat-layer-test", *rt.logger);
};

TEST_F(StatLayerTest, HealthCountsRequestsFailuresAndStatusCodes) {
  net::HttpServer server({.address = "127.0.0.1"});
  server.Handle("GET", "/ok",
                [](const net::ServerRequest&, net::ServerResponse& r) { r.status = 200; });
  server.Handle("GET", "/busy",
                [](const net::ServerRequest&, net::ServerResponse& r) { r.status = 503; });
  ASSERT_TRUE(server.Start());
  auto client = net::Client::NewClient({"datadog"}, net::DefaultClientNoTimeout(),
                                       {WithStat(rt.health, rt, registry)});
  ASSERT_NE(client->stat_transport(), nullptr);
  EXPECT_TRUE(client->Get(Background(), server.URL() + "/ok"));
  EXPECT_TRUE(client->Get(Background(), server.URL() + "/busy"));
  // A request counts as failed when no response arrives. The 503 above is an answer, so three
  // requests give one failure, and only the two answered ones have a status code.
  EXPECT_FALSE(client->Get(Background(), RefusingURL()));

  auto reporter = rt.health->Get("datadog");
  ASSERT_NE(reporter, nullptr);
  auto health = reporter->Health();
  EXPECT_EQ(health.Status, "ok");
  EXPECT_THAT(
      Metrics(health),
      ElementsAre(Pair("component", Value("http_client")), Pair("datadog.failure", Value(1.0)),
                  Pair("datadog.request", Value(3.0)), Pair("status_code_200", Value(1.0)),
                  Pair("status_code_503", Value(1.0))));
  auto values = registry->Values();
  EXPECT_EQ(values["datadog.status.503"], 1);
  // The error kind appears only in the registry, not in the health report; "component" is the
  // reverse, a text in the report without a counter.
  EXPECT_EQ(values.size(), 5u);  // request, failure, two status codes and one error kind

  client->Stop();
  client->Stop();
  // Deregistered from health first, then stopped: its counters leave the registry.
  EXPECT_THAT(rt.health->Events(),
              ElementsAre("+datadog.latency", "+datadog", "-datadog", "-datadog.latency"));
  EXPECT_TRUE(registry->Values().empty());
  // Still forwards, counts nothing.
  EXPECT_TRUE(client->Get(Background(), server.URL() + "/ok"));
  // The reporter is still held by the test and can be asked, but its counters were reset by Stop
  // and the later request did not raise them.
  EXPECT_EQ(Metrics(reporter->Health())["datadog.request"], Value(0.0));
  server.Stop(5s);
}

// Fails every exchange with the text it is given.
class FailingTransport final : public net::Transport {
 public:
  Result<net::Response> RoundTrip(const net::Request& req) override {
    // The text goes in as an argument and not as the format, so a percent sign in it stays
    // literal.
    return Errorf("%s", req.header.Get("X-Fail"));
  }
};

TEST_F(StatLayerTest, ErrorKindsAreCountedAndCapped) {
  auto base = std::make_shared<net::HttpClient>(std::make_shared<FailingTransport>(), 0s);
  auto client = net::Client::NewClient({"kinds"}, base, {WithStat(rt.health, rt, registry)});
  auto send = [&](const std::string& text) {
    net::Request req = net::NewRequest("GET", "http://127.0.0.1:1/");
    req.header.Set("X-Fail", text);
    (void)client->Do(std::move(req));
  };
  send("Connection refused!");
  send("Connection refused!");
  send("dial tcp: i/o");
  auto values = registry->Values();
  // A key is the error text in lower case with each run of other characters turned into one
  // underscore. The "!" leaves a trailing one, and ": " in the next text gives one underscore, not
  // two.
  EXPECT_EQ(values["kinds.error.connection_refused_"], 2);
  EXPECT_EQ(values["kinds.error.dial_tcp_i_o"], 1);
  // Two kinds are taken already, so the first kMaxErrorKinds - 2 of these texts get counters of
  // their own. The remaining 12 are counted together as "other", which keeps varying error texts
  // from growing the registry without end.
  for (size_t i = 0; i < kMaxErrorKinds + 10; ++i) send(Sprintf("error %d", i));
  values = registry->Values();
  size_t kinds = 0;
  for (const auto& [label, v] : values) kinds += label.starts_with("kinds.error.");
  EXPECT_EQ(kinds, kMaxErrorKinds + 1);  // the cap, and "other"
  EXPECT_EQ(values["kinds.error.other"], 12);
  client->Stop();
}

TEST(ErrorKey, TimeoutsAndTexts) {
  EXPECT_EQ(ErrorKey(Error("Get \"http://x\": EOF")), "get_http_x_eof");
  auto timeout = Error("Get \"http://x\": context deadline exceeded")
                     .WithDetail(std::make_shared<net::TransportErrorDetail>(
                         net::TransportErrorKind::kTimeout));
  // The timeout detail wins over the text, which would otherwise give
  // "get_http_x_context_deadline_exceeded".
  EXPECT_EQ(ErrorKey(timeout), "timeout");
}

}  // namespace
}  // namespace fq::metrics
