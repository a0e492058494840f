// The agent binary with the Prometheus exposition on: the statistics of the graph's log-to-metric
// and ratio nodes (or dimension groups) that ask for it are on the page, read over HTTP and by both
// independent exposition readers; a node that does not ask keeps its statistics off the page; and
// a Prometheus server scraping the agent answers its own series.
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
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/net/http.h"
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

// A Prometheus server started here scrapes the running agent every second: the agent's own
// series, with the server's job and instance labels, are answered by the server's query API.
TEST(PrometheusProcess, APrometheusServerScrapesTheAgentsOwnSeries) {
  const std::string prometheus = test::FindProgram("prometheus");
  FQ_REQUIRE_PEER(prometheus, "prometheus");
  test::TempDir dir("promserver");
  std::filesystem::create_directories(dir.path() / "logs");
  std::filesystem::create_directories(dir.path() / "tsdb");
  CountingReceiver receiver("unused.count");
  // The forwarding graph with the agent's own statistics on the page.
  std::string graph = process::ForwardingGraph("", receiver.Port());
  const std::string tag = "  tag: forward\n";
  graph.insert(graph.find(tag) + tag.size(), "  internal_prom_stats_enabled: true\n");
  test::WriteFile(dir.Path("config.yml"), graph);
  const uint16_t agent_port = test::FreePort();
  Agent agent(dir.path(), LocalEnv({"FQ_PROM_PORT=" + std::to_string(agent_port)}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();

  const uint16_t server_port = test::FreePort();
  test::WriteFile(dir.Path("prometheus.yml"), Sprintf(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: fernquill
    static_configs:
      - targets: ['127.0.0.1:%d']
)",
                                                      agent_port));
  auto server = test::PeerProcess::Start({prometheus, "--config.file=" + dir.Path("prometheus.yml"),
                                          "--storage.tsdb.path=" + dir.Path("tsdb"),
                                          Sprintf("--web.listen-address=127.0.0.1:%d", server_port),
                                          "--log.level=warn"});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(test::WaitForPort(server_port, 60s)) << (*server)->Stderr();

  auto client = net::Client::NewClient({"prom-query-test"}, net::DefaultClient(10s));
  // The value of the first series `query` answers with, or "" when there is none yet.
  auto query = [&](const std::string& expr, std::string* labels) -> std::string {
    auto resp = client->Get(Background(), Sprintf("http://127.0.0.1:%d/api/v1/query?query=%s",
                                                  server_port, net::QueryEscape(expr)));
    if (!resp) return "";
    auto body = net::ReadAll(*resp->body);
    if (!body) return "";
    auto doc = codec::ParseJson(*body);
    if (!doc || doc->AsMap() == nullptr) return "";
    const Value* data = doc->AsMap()->Find("data");
    const Value* result = data && data->AsMap() ? data->AsMap()->Find("result") : nullptr;
    if (result == nullptr || result->AsList() == nullptr || result->AsList()->empty()) return "";
    const Value& first = result->AsList()->front();
    if (labels != nullptr) *labels = Sprintf("%v", *first.AsMap()->Find("metric"));
    const auto* pair = first.AsMap()->Find("value")->AsList();
    return std::string(*(*pair)[1].AsText());
  };
  const std::string log = dir.Path("logs/app.log");
  std::string lines, labels;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::ofstream out(log, std::ios::app);
      out << "a line for the scrape\n";
    }
    lines = query("fernquill_incoming_lines_total", &labels);
    if (!lines.empty() && std::stod(lines) > 0) break;
    std::this_thread::sleep_for(200ms);  // pacing the writer and the queries, not synchronising
  }
  ASSERT_FALSE(lines.empty()) << (*server)->Stderr() << "\n" << agent.Log();
  EXPECT_GT(std::stod(lines), 0);
  EXPECT_THAT(labels, HasSubstr("fernquill"));
  EXPECT_THAT(labels, HasSubstr(Sprintf("127.0.0.1:%d", agent_port)));
  EXPECT_THAT(labels, HasSubstr("File,logs/*.log"));
  EXPECT_EQ(query(Sprintf("up{instance=\"127.0.0.1:%d\"}", agent_port), nullptr), "1");
  EXPECT_NE(query("fernquill_incoming_bytes_total", nullptr), "");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(20s), 0) << agent.Log();
}

}  // namespace
}  // namespace fq::agent
