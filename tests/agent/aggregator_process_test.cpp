// An aggregator and two processors as three agent processes on the loopback: each processor
// counts its own file's lines and sends its partial counts to the aggregator, which alone
// reports them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/process_support.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::CountingReceiver;
using process::LocalEnv;

// A loopback port nothing listens on now.
uint16_t FreeLoopbackPort() {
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

TEST(AggregatorProcess, ProcessorsCountsAddUpOnceOnTheAggregator) {
  test::TempDir dir("aggproc");
  CountingReceiver receiver("lines.count");        // the aggregator's output
  CountingReceiver local_receiver("lines.count");  // the processors' own output
  const std::string port = std::to_string(FreeLoopbackPort());
  const std::string doc = process::CountingGraph("process", "", receiver.Port());
  const std::string token = "FQ_AGGREGATOR_TOKEN=process-token";

  auto start_aggregator = [&](const std::string& name) {
    std::filesystem::create_directories(dir.path() / name / "logs");
    test::WriteFile(dir.Path(name + "/config.yml"), doc);
    return std::make_unique<Agent>(
        dir.path() / name,
        LocalEnv({"FQ_AGENT_MODE=aggregator", "FQ_AGGREGATOR_LISTEN_PORT=" + port, token,
                  "FQ_HOST_OVERRIDE=agg-host"}));
  };
  auto aggregator = start_aggregator("agg");
  ASSERT_TRUE(aggregator->WaitForLog("Configuration loaded and running")) << aggregator->Log();

  std::vector<std::unique_ptr<Agent>> processors;
  std::vector<int64_t> next(2, 0);
  for (int i = 0; i < 2; ++i) {
    const std::filesystem::path home = dir.path() / ("p" + std::to_string(i));
    std::filesystem::create_directories(home / "logs");
    test::WriteFile((home / "config.yml").string(),
                    process::CountingGraph("process", "", local_receiver.Port()));
    processors.push_back(std::make_unique<Agent>(
        home,
        LocalEnv({"FQ_AGGREGATOR_DESTINATION=http://127.0.0.1:" + port, token,
                  "FQ_HOST_OVERRIDE=proc-" + std::to_string(i), "FQ_FRESH_FILE_AGE_LIMIT=1h"})));
  }
  for (auto& p : processors) {
    ASSERT_TRUE(p->WaitForLog("Configuration loaded and running")) << p->Log();
  }
  AppendLines((dir.path() / "p0/logs/app.log").string(), next[0], 300);
  AppendLines((dir.path() / "p1/logs/app.log").string(), next[1], 200);
  int64_t want = next[0] + next[1];
  ASSERT_TRUE(receiver.WaitForCount(want, 120s)) << receiver.Count() << " of " << want << "\n"
                                                 << aggregator->Log() << "\n----\n"
                                                 << processors[0]->Log();

  // A restarted aggregator knows no bundle: the processors upsert theirs again on its first
  // "unknown" answer, and nothing of the second burst is lost.
  aggregator->Signal(SIGTERM);
  ASSERT_EQ(aggregator->WaitExit(30s), 0) << aggregator->Log();
  aggregator = start_aggregator("agg2");
  ASSERT_TRUE(aggregator->WaitForLog("Configuration loaded and running")) << aggregator->Log();
  AppendLines((dir.path() / "p0/logs/app.log").string(), next[0], 150);
  AppendLines((dir.path() / "p1/logs/app.log").string(), next[1], 250);
  want = next[0] + next[1];
  EXPECT_TRUE(receiver.WaitForCount(want, 120s)) << receiver.Count() << " of " << want << "\n"
                                                 << aggregator->Log() << "\n----\n"
                                                 << processors[0]->Log();

  for (auto& p : processors) p->Signal(SIGTERM);
  for (auto& p : processors) EXPECT_EQ(p->WaitExit(30s), 0) << p->Log();
  aggregator->Signal(SIGTERM);
  EXPECT_EQ(aggregator->WaitExit(30s), 0) << aggregator->Log();
  receiver.Stop();
  local_receiver.Stop();
  // Every count was reported once, by the aggregator; the processors reported none themselves.
  EXPECT_EQ(receiver.Count(), want);
  EXPECT_EQ(local_receiver.Count(), 0);
  EXPECT_EQ(aggregator->Log().find("process-token"), std::string::npos);
}

}  // namespace
}  // namespace fq::agent
