// The agent binary with the Prometheus exposition on: the statistics of the graph's log-to-metric
// and ratio nodes (or dimension groups) that ask for it are on the page, read over HTTP and by both
// independent exposition readers; a node that does not ask keeps its statistics off the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/process_support.h"
#include "fakes/peer_process.h"
#include "fq/base/context.h"
#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "metrics/peers.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::CountingReceiver;
using process::LocalEnv;
using ::testing::HasSubstr;
using ::testing::Not;

std::string PrometheusGraph(uint16_t port) {
  return Sprintf(R"(version: v3
settings:
  tag: prom
  internal_prom_stats_enabled: true
  rule_metrics_prom_stats_enabled: true
nodes:
  - name: in
    type: file_input
    path: logs/*.log
  - name: requests
    type: log_to_metric
    pattern: 'status=\d+'
    metric_name: requests
    interval: 1s
    only_report_nonzeros: false
    enable_reporting_in_prometheus: true
  - name: quiet
    type: log_to_metric
    pattern: 'status=\d+'
    metric_name: quiet
    interval: 1s
    only_report_nonzeros: false
  - name: bystatus
    type: log_to_metric
    pattern: 'status=(?P<status>\d+)'
    metric_name: bystatus
    interval: 1s
    dimension_groups:
      - dimensions: [status]
        enable_reporting_in_prometheus: true
  - name: outcome
    type: ratio
    success_pattern: 'status=200'
    failure_pattern: 'status=500'
    metric_name: api
    interval: 1s
    only_report_nonzeros: false
    enable_reporting_in_prometheus: true
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: %d
links:
  - from: in
    to: requests
  - from: in
    to: quiet
  - from: in
    to: outcome
  - from: in
    to: bystatus
  - from: bystatus
    to: out
  - from: requests
    to: out
  - from: quiet
    to: out
  - from: outcome
    to: out
)",
                 port);
}

std::string Scrape(uint16_t port) {
  auto client = net::Client::NewClient({"prom-scrape-test"}, net::DefaultClient(10s));
  auto resp = client->Get(Background(), Sprintf("http://127.0.0.1:%d/metrics", port));
  if (!resp) return "";
  auto body = net::ReadAll(*resp->body);
  return body ? *body : "";
}

TEST(PrometheusProcess, NodesThatAskForItHaveTheirStatisticsOnThePage) {
  test::TempDir dir("promproc");
  std::filesystem::create_directories(dir.path() / "logs");
  CountingReceiver receiver("requests.count");
  test::WriteFile(dir.Path("config.yml"), PrometheusGraph(receiver.Port()));
  const uint16_t prom_port = test::FreePort();
  Agent agent(dir.path(), LocalEnv({"FQ_PROM_PORT=" + std::to_string(prom_port)}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  ASSERT_TRUE(
      agent.WaitForLog(Sprintf("Serving metrics in Prometheus format on port :%d. "
                               "internalMetricsEnabled: true, ruleMetricsEnabled: true",
                               prom_port)))
      << agent.Log();

  // The anomaly scores are 0 inside their confidence period, so they are on the page only
  // because the nodes report zeros too.
  // Lines keep coming until the statistics of every interval they fall in have been reported.
  const std::string log = dir.Path("logs/app.log");
  const std::string wanted[] = {
      "fernquill_requests_count ",       "fernquill_requests_anomaly1 ",
      "fernquill_api_success_count ",    "fernquill_api_failure_count ",
      "fernquill_api_success_anomaly1 ", "fernquill_bystatus_status_500_count "};
  auto all_there = [&](const std::string& page) {
    for (const auto& w : wanted) {
      if (page.find(w) == std::string::npos) return false;
    }
    return true;
  };
  std::string page;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::ofstream out(log, std::ios::app);
      out << "GET /api status=200 ok\nGET /api status=500 failed\n";
    }
    page = Scrape(prom_port);
    if (all_there(page)) break;
    std::this_thread::sleep_for(200ms);  // pacing the writer and the scrapes, not synchronising
  }
  ASSERT_TRUE(all_there(page)) << page << "\n" << agent.Log();
  EXPECT_THAT(page, HasSubstr("# TYPE fernquill_requests_count counter\n"));
  EXPECT_THAT(page, HasSubstr("# TYPE fernquill_requests_anomaly1 gauge\n"));
  EXPECT_THAT(page, HasSubstr("# TYPE fernquill_api_success_anomaly1 gauge\n"));
  EXPECT_THAT(page, Not(HasSubstr("fernquill_quiet_"))) << "the node without the flag";
  // The agent's own traffic statistics stay beside them.
  EXPECT_THAT(page, HasSubstr("fernquill_incoming_lines_total"));

  const std::string promtool = metrics::testing::FindPromtool();
  FQ_REQUIRE_PEER(promtool, "promtool");
  EXPECT_TRUE(metrics::testing::PromtoolAccepts(promtool, page));
  const std::string python = metrics::testing::FindPythonParser();
  FQ_REQUIRE_PEER(python, "python3-prometheus-client");
  auto parsed = metrics::testing::PythonParse(python, page);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
  EXPECT_THAT(parsed.output,
              HasSubstr("fernquill_requests_count counter fernquill_requests_count_total {} "));
  EXPECT_THAT(
      parsed.output,
      HasSubstr("fernquill_api_failure_count counter fernquill_api_failure_count_total {} "));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(20s), 0) << agent.Log();
}

}  // namespace
}  // namespace fq::agent
