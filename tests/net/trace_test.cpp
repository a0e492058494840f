// The trace layer against the project's own server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/net/client.h"
#include "fq/net/http_server.h"
#include "support/capture_logger.h"


namespace fq::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST(TraceLayer, LogsFailuresAtDebugAndSuccessesOnlyWhenTracing) {
  HttpServer server({.address = "127.0.0.1"});
  server.Handle("GET", "/missing",
                [](const ServerRequest&, ServerResponse& resp) { resp.status = 404; });
  server.Handle("GET", "/ok",
                [](const ServerRequest&, ServerResponse& resp) { resp.status = 200; });
  ASSERT_TRUE(server.Start());

  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace);
    fq::test::CaptureLogger logger({.trace = trace});
    auto client =
        Client::NewClient({"traced"}, DefaultClientNoTimeout(), {WithTrace(), WithLogger(logger)});
    ASSERT_NE(client->traced_transport(), nullptr);
    for (const char* path : {"/missing?token=secret", "/ok"}) {
      auto resp = client->Get(Background(), server.URL() + path);
      ASSERT_TRUE(resp) << resp.error().message();
    }
    std::vector<std::string> traced;
    for (const auto& l : logger.Lines()) {
      if (l.starts_with("DEBUG traced ")) traced.push_back(l);
    }
    ASSERT_EQ(traced.size(), trace ? 2u : 1u);
    // The query string (tokens, signatures) stays out of the line.
    EXPECT_THAT(traced[0], HasSubstr("traced " + server.URL() + "/missing - stat: Total: "));
    EXPECT_THAT(traced[0], ContainsRegex("Code: 404 WasError: false Conn Reused: false WasIdle: "
                                         "false IdleTime: 0 ms Remote: \"127.0.0.1:[0-9]+\" - "
                                         "DNS: [0-9]+ ms - Connect: [0-9]+ ms - TLS: 0 ms - "
                                         "ServerProcessing: [0-9]+ ms"));
    if (trace) {
      EXPECT_THAT(traced[1], HasSubstr("Code: 200 WasError: false Conn Reused: true"));
    }
    client->Stop();
  }
  server.Stop(5s);
}

TEST(TraceLayer, ReportOfAFailureAndOfAReusedConnection) {
  TraceReport failed = MakeTraceReport(1500us, Errorf("connection refused"));
  EXPECT_EQ(failed.String(),
            "Total: 1 ms - Code: 0 WasError: true Conn Reused: false WasIdle: false IdleTime: 0 ms "
            "Remote: \"\" - DNS: 0 ms - Connect: 0 ms - TLS: 0 ms - ServerProcessing: 0 ms");

  Response resp;
  resp.status_code = 200;
  resp.connection = {.reused = true,
                     .remote_addr = "10.0.0.1:443",
                     .dns = 5ms,
                     .connect = 9ms,
                     .tls_handshake = 20ms,
                     .request_written = 21ms,
                     .first_response_byte = 31ms};
  auto reused = MakeTraceReport(40ms, resp);
  EXPECT_EQ(reused.DNS + reused.Connect + reused.TLSHandshake, Duration::zero());
  EXPECT_EQ(reused.ServerProcessing, 10ms);
  resp.connection.reused = false;
  auto fresh = MakeTraceReport(40ms, resp);
  EXPECT_EQ(fresh.DNS, 5ms);
  EXPECT_EQ(fresh.Connect, 4ms);
  EXPECT_EQ(fresh.TLSHandshake, 11ms);
}

}  // namespace
}  // namespace fq::net
