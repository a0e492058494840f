// Stops of the agent binary with work still under way: an HTTP send to a receiver that never
// answers. The stop must end within the shutdown period with status 0, and what it gave up must
// be counted or read again by the next run. Numbered lines are counted at loopback receivers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::LocalEnv;
using process::SeqReceiver;

// A graph that posts every line of logs/*.log to `endpoint` with http_output, cursors persisted
// under `cursors`.
std::string PostingGraph(const std::string& cursors, const std::string& endpoint) {
  return Sprintf(R"(version: v3
settings:
  tag: stop
  persisting_cursor_settings:
    path: %s
    flush_interval: 1s
nodes:
  - name: in
    type: file_input
    path: logs/*.log
    enable_persisting_cursor: true
  - name: out
    type: http_output
    endpoint: %s
links:
  - from: in
    to: out
)",
                 cursors, endpoint);
}

// The distinct "seq=N" numbers in the bodies the receiver took.
std::set<int64_t> SeqsIn(const test::HttpReceiver& receiver) {
  std::set<int64_t> seen;
  for (const auto& req : receiver.Requests()) {
    process::ForEachSeq(req.body, [&](int64_t n) { seen.insert(n); });
  }
  return seen;
}

// An HTTP receiver that takes the request and never answers holds the send in flight until the
// stop deadline: SIGTERM then cuts it there (it does not run on to the request's own time-out),
// so the agent ends within its shutdown period with status 0; the lines given up are counted,
// and the stored cursor stays before them, so the next run with a receiver that answers sends
// every line.
TEST(AgentStop, ASendToASilentHTTPReceiverIsCutAtTheStopDeadline) {
  process::RunFolder run("agentsilent");
  auto& [dir, cursors, log, next] = run;
  AppendLines(log, next, 2'000);
  {
    SeqReceiver silent;  // reads the requests, answers nothing
    test::WriteFile(dir.Path("config.yml"),
                    PostingGraph(cursors, Sprintf("http://127.0.0.1:%d/ingest", silent.Port())));
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(silent.WaitForDistinct(1, 120s)) << "no request arrived\n" << agent.Log();
    agent.Signal(SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    const int status = agent.WaitExit(30s);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string text = agent.Log();
    EXPECT_EQ(status, 0) << text;
    EXPECT_LT(took, 10s) << text;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("did not stop within")));
    EXPECT_THAT(text, ::testing::HasSubstr("stop deadline reached with sends in flight"));
    EXPECT_GT(process::ReportedDropped(text, "log"), 0) << "the send given up is counted";
  }
  const int64_t cursor = process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log");
  EXPECT_EQ(process::LinesBefore(log, cursor), 0) << "the cursor passed lines never delivered";

  test::HttpReceiver receiver;
  test::WriteFile(dir.Path("config.yml"), PostingGraph(cursors, receiver.URL("/ingest")));
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  EXPECT_TRUE(test::Eventually([&] { return SeqsIn(receiver).size() >= 2'000u; },
                               120s * process::kSanitizerSlowdown, 100ms))
      << SeqsIn(receiver).size() << " of " << next << "\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  const auto seqs = SeqsIn(receiver);
  EXPECT_EQ(static_cast<int64_t>(seqs.size()) + process::ReportedDropped(agent.Log(), "log"), next);
}

}  // namespace
}  // namespace fq::agent
