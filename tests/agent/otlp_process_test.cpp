// The OTLP road of a workflow (v2) run as a user sets it up: the OpenTelemetry SDK's gRPC log
// exporter sends to the agent's OTLP source, and the workflow's OTLP destination with
// `insecure: true` delivers the records in plaintext to an independent grpc-js receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "agent/process_support.h"
#include "fakes/otlp/grpcjs_receiver.h"
#include "fakes/peer_process.h"
#include "fq/base/format.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::LocalEnv;
using ::testing::HasSubstr;

// Gives the string at a JSON pointer. A path that leads nowhere and a value that is not a string
// both give "<missing>", so a mismatch shows up in the failed expectation instead of throwing.
std::string Text(const boost::json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* at = v.find_pointer(pointer, ec);
  return at != nullptr && at->is_string() ? std::string(at->as_string()) : "<missing>";
}

TEST(OTLPProcess, ExporterToTheAgentToAPlaintextReceiver) {
  FQ_REQUIRE_PEER(test::FindNodePeer("@opentelemetry/exporter-logs-otlp-grpc"),
                  "node with the OpenTelemetry gRPC exporters (tests/peers)");
  test::otlp::GrpcJsReceiver receiver;
  auto started = receiver.Start();
  ASSERT_TRUE(started) << started.error().message();
  test::TempDir dir("otlproad");
  // Chosen before the agent exists, because the config, the port wait and the exporter's command
  // line must all name the same port.
  const uint16_t source_port = test::FreePort();
  test::WriteFile(dir.Path("config.yml"), Sprintf(R"(version: v2
agent_settings:
  tag: otlproad
inputs:
  otlp:
    - {labels: otel, port: %d, data_type: log}
outputs:
  streams:
    - name: collector
      type: otlp
      features: log
      host: 127.0.0.1
      port: %d
      insecure: true
workflows:
  forward:
    input_labels: [otel]
    destinations: [collector]
)",
                                                  source_port, receiver.port()));
  // Declared after `dir`, so it is destroyed first: its destructor still reads stderr.txt from
  // that folder, also when an ASSERT returns early.
  Agent agent(dir.path(), LocalEnv());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  ASSERT_TRUE(test::WaitForPort(source_port, 60s)) << agent.Log();
  auto sent = test::RunShell(
      Sprintf("node %s/tests/peers/otlp_grpc_export.js %d - -", FQ_SOURCE_DIR, source_port));
  ASSERT_EQ(sent.exit_code, 0) << sent.output << agent.Log();

  // The two records may come in one request or in two, so requests are read until both are here;
  // `resource` and `scope` keep the last ones seen.
  std::vector<boost::json::value> records;
  boost::json::value resource, scope;
  while (records.size() < 2) {
    auto line = receiver.Next(60s);
    ASSERT_TRUE(line) << receiver.Stderr() << agent.Log();
    auto got = boost::json::parse(*line);
    ASSERT_EQ(Text(got, "/service"), "logs") << *line;
    for (const auto& rl : got.at_pointer("/request/resourceLogs").as_array()) {
      resource = rl.at("resource");
      for (const auto& sl : rl.at("scopeLogs").as_array()) {
        scope = sl.at("scope");
        for (const auto& r : sl.at("logRecords").as_array()) records.push_back(r);
      }
    }
  }
  // The loop ends at two or more: a request that brings the total to three fails here.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Text(records[0], "/body/stringValue"), "peer log one");
  EXPECT_EQ(Text(records[0], "/severityText"), "WARN");
  EXPECT_EQ(Text(records[0], "/attributes/0/key"), "user.id");
  // The integer is expected as a JSON string; as a JSON number, Text would give "<missing>".
  EXPECT_EQ(Text(records[0], "/attributes/0/value/intValue"), "42");
  EXPECT_EQ(Text(records[1], "/body/kvlistValue/values/0/value/stringValue"), "peer log two");
  EXPECT_EQ(Text(scope, "/name"), "peer-lib");
  EXPECT_EQ(Text(scope, "/version"), "2.0.0");
  // Searched in the serialized text, so the attribute's place in the resource does not matter.
  EXPECT_THAT(boost::json::serialize(resource), HasSubstr(R"("stringValue":"peer-svc")"));

  agent.Signal(SIGTERM);
  // An agent killed by the signal itself would give 128 + 15 = 143, and one still running after
  // 20s gives -1.
  EXPECT_EQ(agent.WaitExit(20s), 0) << agent.Log();
}

}  // namespace
}  // namespace fq::agent
