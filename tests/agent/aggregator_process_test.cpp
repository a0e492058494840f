// An aggregator and two processors as three agent processes on the loopback: each processor
// counts its own file's lines and sends its partial counts to the aggregator, which alone
// reports them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "support/eventually.h"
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
  // The zeroed port in addr asks the kernel to choose one, getsockname reads the choice back, and
  // closing the socket releases it for the aggregator process to bind. The number has to be known
  // before any agent starts, because it goes into the environment of both sides.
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

// A loopback peer for tcp_output that sums the numbers following `needle` in the lines it reads
// that hold `only` (the top-K items' "<key>=<count>", the patterns' counts).
class SumReceiver {
 public:
  // If listening fails, the test is marked failed, port_ stays 0 and accept_ is never started;
  // Stop copes with that through its joinable check.
  explicit SumReceiver(std::string needle, std::string only = "")
      : needle_(std::move(needle)), only_(std::move(only)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ and the listening socket are set, since the thread uses this object
    // from its first step.
    accept_ = std::thread([this] {
      while (!stopping_) {
        // The 50 ms timeout lets the loop look at stopping_ again; a plain blocking accept would
        // keep Stop waiting in its join until another peer connected.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, fd] {
          process::ReadLines(fd, stopping_, /*to_the_end=*/true, [this](std::string_view l) {
            // An empty only_ lets every line through. For patterns it keeps the sample record out,
            // so a pattern counted 300 adds 300 and not 600.
            if (!only_.empty() && l.find(only_) == std::string_view::npos) return;
            // The search goes on after each match, so a line with "level:INFO=120" and
            // "level:INFO=30" adds 150.
            for (size_t at = l.find(needle_); at != std::string_view::npos;
                 at = l.find(needle_, at + 1)) {
              // The copy gives strtoll the terminating zero a string_view lacks, and 20 characters
              // hold any int64 with its sign. Parsing stops at the first character that is no
              // digit: "_pattern_count":42, followed by more JSON adds 42.
              sum_ +=
                  std::strtoll(std::string(l.substr(at + needle_.size(), 20)).c_str(), nullptr, 10);
            }
          });
        });
      }
    });
  }
  ~SumReceiver() { Stop(); }
  uint16_t Port() const { return port_; }
  int64_t Sum() const { return sum_.load(); }
  // Returns as soon as the sum reaches `want`, so a sum that is too high passes as well; the
  // equality checks at the end of the test are what catch double counting.
  bool WaitForSum(int64_t want, std::chrono::milliseconds timeout) const {
    return test::Eventually([&] { return Sum() >= want; }, timeout, 20ms);
  }
  // Only the first call does the work, so the destructor may follow an explicit Stop. The accept
  // thread is joined first, after which no connection thread can be added, and the listening
  // socket it polls is closed last.
  void Stop() {
    if (stopping_.exchange(true)) return;
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but joined outside it, so mu_ is not held while connection
      // threads finish.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

 private:
  std::string needle_;
  std::string only_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Each connection has its own thread adding to this while the test thread polls it, hence
  // atomic.
  std::atomic<int64_t> sum_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// The counting graph with a top-K node beside the counter, sending to its own receiver.
std::string Document(uint16_t count_port, uint16_t topk_port, uint16_t pattern_port) {
  // The extra nodes go in just before "links:", which puts them at the end of the node list, and
  // the extra links are appended to the end of the text. This needs the graph to contain a
  // "links:" line and to end with its link list; without that line, insert would throw.
  std::string text = process::CountingGraph("process", "", count_port);
  text.insert(text.find("links:\n"), Sprintf(R"(  - name: levels
    type: top_k
    pattern: '(?P<level>INFO) worker'
    k: 5
    interval: 5s
  - name: topout
    type: tcp_output
    host: 127.0.0.1
    port: %d
  - name: patterns
    type: log_to_pattern
    reporting_frequency: 5s
    throttle_limit_per_sec: 100000
  - name: patout
    type: tcp_output
    host: 127.0.0.1
    port: %d
)",
                                             topk_port, pattern_port));
  return text +
         "  - from: in\n    to: levels\n  - from: levels\n    to: topout\n"
         "  - from: in\n    to: patterns\n  - from: patterns\n    to: patout\n";
}

// Two bursts, 300 + 200 lines and then 150 + 250, with a restart of the aggregator between them.
// The receivers live through the restart, so their totals are cumulative: 500 after the first
// burst, 900 after the second.
TEST(AggregatorProcess, ProcessorsCountsAddUpOnceOnTheAggregator) {
  test::TempDir dir("aggproc");
  CountingReceiver receiver("lines.count");        // the aggregator's output
  CountingReceiver local_receiver("lines.count");  // the processors' own output
  SumReceiver topk("level:INFO=");
  SumReceiver local_topk("level:INFO=");
  // Each pattern goes out as a pattern record and a sample record, both with the count.
  SumReceiver patterns("\"_pattern_count\":", "\"_type\":\"cluster_pattern\"");
  SumReceiver local_patterns("\"_pattern_count\":", "\"_type\":\"cluster_pattern\"");
  // Chosen once and used for both aggregators, so the address the processors were started with
  // still holds after the restart.
  const std::string port = std::to_string(FreeLoopbackPort());
  const std::string doc = Document(receiver.Port(), topk.Port(), patterns.Port());
  const std::string token = "FQ_AGGREGATOR_TOKEN=process-token";

  // Each name gets a home directory of its own, so "agg2" finds no files left by "agg".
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
    // The same graph, but with outputs leading to the local receivers: whatever a processor
    // reports by itself would show up there, which gives the zero checks at the end their meaning.
    test::WriteFile((home / "config.yml").string(),
                    Document(local_receiver.Port(), local_topk.Port(), local_patterns.Port()));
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
  // Read after the appends, which advance the line numbers in `next`: 300 + 200 = 500.
  int64_t want = next[0] + next[1];
  // All three outputs must have the whole first burst before the aggregator is stopped, so a later
  // shortfall can only come from the restart or the second burst.
  ASSERT_TRUE(topk.WaitForSum(want, 120s)) << topk.Sum() << " of " << want;
  ASSERT_TRUE(patterns.WaitForSum(want, 120s)) << patterns.Sum() << " of " << want;
  ASSERT_TRUE(receiver.WaitForCount(want, 120s)) << receiver.Count() << " of " << want << "\n"
                                                 << aggregator->Log() << "\n----\n"
                                                 << processors[0]->Log();

  // A restarted aggregator knows no bundle: the processors upsert theirs again on its first
  // "unknown" answer, and nothing of the second burst is lost.
  aggregator->Signal(SIGTERM);
  // The old process has to be gone before the new one starts, as both listen on the same port.
  ASSERT_EQ(aggregator->WaitExit(30s), 0) << aggregator->Log();
  aggregator = start_aggregator("agg2");
  ASSERT_TRUE(aggregator->WaitForLog("Configuration loaded and running")) << aggregator->Log();
  AppendLines((dir.path() / "p0/logs/app.log").string(), next[0], 150);
  AppendLines((dir.path() / "p1/logs/app.log").string(), next[1], 250);
  want = next[0] + next[1];
  EXPECT_TRUE(topk.WaitForSum(want, 120s)) << topk.Sum() << " of " << want;
  EXPECT_TRUE(patterns.WaitForSum(want, 120s)) << patterns.Sum() << " of " << want;
  EXPECT_TRUE(receiver.WaitForCount(want, 120s)) << receiver.Count() << " of " << want << "\n"
                                                 << aggregator->Log() << "\n----\n"
                                                 << processors[0]->Log();

  // The processors end first, while the aggregator is still there to take what they send on their
  // way out.
  for (auto& p : processors) p->Signal(SIGTERM);
  for (auto& p : processors) EXPECT_EQ(p->WaitExit(30s), 0) << p->Log();
  aggregator->Signal(SIGTERM);
  EXPECT_EQ(aggregator->WaitExit(30s), 0) << aggregator->Log();
  // Stopping joins the threads that do the adding, so the sums compared below can no longer
  // change.
  receiver.Stop();
  local_receiver.Stop();
  topk.Stop();
  local_topk.Stop();
  patterns.Stop();
  local_patterns.Stop();
  // Every count was reported once, by the aggregator; the processors reported none themselves.
  EXPECT_EQ(receiver.Count(), want);
  EXPECT_EQ(local_receiver.Count(), 0);
  EXPECT_EQ(topk.Sum(), want);
  EXPECT_EQ(local_topk.Sum(), 0);
  EXPECT_EQ(patterns.Sum(), want);
  EXPECT_EQ(local_patterns.Sum(), 0);
  EXPECT_EQ(aggregator->Log().find("process-token"), std::string::npos);
}

}  // namespace
}  // namespace fq::agent
