// An aggregator and two processors as three agent processes on the loopback, all on one
// workflow (v2) document with a regex rule and a cluster rule: each processor tails its own
// file and sends its partial statistics and patterns to the aggregator, which alone reports
// the statistics, each line counted once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::LocalEnv;

uint16_t UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sums the "count" statistics of the "slow" rule and the pattern counts that a stream sends
// (one JSON record a line, or a JSON list of them).
class WorkflowTotals {
 public:
  WorkflowTotals() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    accept_ = std::thread([this] {
      while (!stopping_) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, fd] {
          process::ReadLines(fd, stopping_, true, [this](std::string_view l) { Record(l); });
        });
      }
    });
  }
  ~WorkflowTotals() { Stop(); }
  uint16_t Port() const { return port_; }
  int64_t Lines() const { return lines_.load(); }
  int64_t Patterns() const { return patterns_.load(); }
  bool WaitFor(const std::atomic<int64_t>& v, int64_t want, std::chrono::milliseconds timeout) {
    return test::Eventually([&] { return v.load() >= want; }, timeout, 20ms);
  }
  bool WaitForLines(int64_t want, std::chrono::milliseconds t) { return WaitFor(lines_, want, t); }
  bool WaitForPatterns(int64_t want, std::chrono::milliseconds t) {
    return WaitFor(patterns_, want, t);
  }
  void Stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }

 private:
  void RecordOne(const Value& v) {
    const ValueMap* m = v.AsMap();
    if (m == nullptr) return;
    auto text = [&](std::string_view key) -> std::string {
      const Value* f = m->Find(key);
      if (f == nullptr) return "";
      if (auto t = f->AsText()) return std::string(*t);
      return Sprintf("%v", *f);
    };
    if (text("_type") == "cluster_pattern" || text("type") == "cluster_pattern") {
      const std::string count =
          !text("_pattern_count").empty() ? text("_pattern_count") : text("count");
      patterns_ += std::llround(std::strtod(count.c_str(), nullptr));
      return;
    }
    if (text("stat_type") != "count" || text("name").find("slow") == std::string::npos) return;
    lines_ += std::llround(std::strtod(text("metric_value").c_str(), nullptr));
  }
  void Record(std::string_view line) {
    auto parsed = codec::ParseJson(line);
    if (!parsed) return;
    if (const ValueList* list = parsed->AsList()) {
      for (const auto& e : *list) RecordOne(e);
    } else {
      RecordOne(*parsed);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> lines_{0}, patterns_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

std::string WorkflowDocument(uint16_t port) {
  return Sprintf(R"(version: v2
agent_settings:
  tag: wfagg
inputs:
  files:
    - labels: app
      path: logs/*.log
processors:
  cluster:
    name: patterns
    num_of_clusters: 50
    samples_per_cluster: 1
    reporting_frequency: 30s
  regexes:
    - name: slow
      pattern: 'worker seq=(?P<seq>\d+)'
      interval: 5s
outputs:
  streams:
    - name: receiver
      type: fqport
      host: 127.0.0.1
      port: %d
      schema: FlattenedObservation
      encoder: json
workflows:
  counting:
    input_labels: [app]
    processors: [patterns, slow]
    destinations: [receiver]
)",
                 port);
}

TEST(WorkflowAggregatorProcess, ProcessorsLinesAddUpOnceOnTheAggregator) {
  test::TempDir dir("wfaggproc");
  WorkflowTotals aggregated;  // the aggregator's stream
  WorkflowTotals local;       // the processors' own stream
  const std::string port = std::to_string(UnusedLoopbackPort());
  const std::string token = "FQ_AGGREGATOR_TOKEN=wf-process-token";

  std::filesystem::create_directories(dir.path() / "agg" / "logs");
  test::WriteFile(dir.Path("agg/config.yml"), WorkflowDocument(aggregated.Port()));
  Agent aggregator(dir.path() / "agg",
                   LocalEnv({"FQ_AGENT_MODE=aggregator", "FQ_AGGREGATOR_LISTEN_PORT=" + port, token,
                             "FQ_HOST_OVERRIDE=agg-host"}));
  test::Eventually(
      [&] {
        return aggregator.Count("Configuration loaded and running") > 0 ||
               aggregator.Count("no aggregator watch master is available") > 0;
      },
      60s, 20ms);
  const bool up = aggregator.Count("Configuration loaded and running") > 0;
  if (!up && aggregator.Count("no aggregator watch master is available") > 0) {
    GTEST_SKIP() << "this build has no aggregator watch master to build the aggregator's "
                    "pipelines";
  }
  ASSERT_TRUE(up) << aggregator.Log();

  std::vector<std::unique_ptr<Agent>> processors;
  std::vector<int64_t> next(2, 0);
  for (int i = 0; i < 2; ++i) {
    const std::filesystem::path home = dir.path() / ("p" + std::to_string(i));
    std::filesystem::create_directories(home / "logs");
    test::WriteFile((home / "config.yml").string(), WorkflowDocument(local.Port()));
    processors.push_back(std::make_unique<Agent>(
        home,
        LocalEnv({"FQ_AGENT_MODE=processor", "FQ_AGGREGATOR_DESTINATION=http://127.0.0.1:" + port,
                  token, "FQ_HOST_OVERRIDE=wfproc-" + std::to_string(i),
                  "FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL=2s", "FQ_FRESH_FILE_AGE_LIMIT=1h"})));
  }
  for (auto& p : processors)
    ASSERT_TRUE(p->WaitForLog("Configuration loaded and running")) << p->Log();
  AppendLines((dir.path() / "p0/logs/app.log").string(), next[0], 300);
  AppendLines((dir.path() / "p1/logs/app.log").string(), next[1], 200);
  const int64_t want = next[0] + next[1];
  EXPECT_TRUE(aggregated.WaitForLines(want, 120s)) << aggregated.Lines() << " of " << want << "\n"
                                                   << aggregator.Log() << "\n----\n"
                                                   << processors[0]->Log();

  for (auto& p : processors) p->Signal(SIGTERM);
  for (auto& p : processors) EXPECT_EQ(p->WaitExit(30s), 0) << p->Log();
  aggregator.Signal(SIGTERM);
  EXPECT_EQ(aggregator.WaitExit(30s), 0) << aggregator.Log();
  aggregated.Stop();
  local.Stop();
  // Every line was counted once, by the aggregator; the processors reported nothing themselves.
  EXPECT_EQ(aggregated.Lines(), want);
  EXPECT_EQ(local.Lines(), 0);
  // The processors cluster nothing for themselves either.
  EXPECT_EQ(local.Patterns(), 0);
  EXPECT_EQ(aggregator.Log().find("wf-process-token"), std::string::npos);
}

}  // namespace
}  // namespace fq::agent
