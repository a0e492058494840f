// A graph as long as validation lets a document be, run by the agent binary: numbered lines are
// counted at a loopback receiver; waits are on outcomes with generous deadlines.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "fq/config/v3/config.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::LocalEnv;
using process::SeqReceiver;

// file_input, then `filters` regex filters in series, then tcp_output.
std::string ChainGraph(int filters, uint16_t port) {
  std::string doc =
      "version: v3\nnodes:\n  - name: in\n    type: file_input\n    path: logs/*.log\n";
  for (int i = 0; i < filters; ++i) {
    AppendF(doc, "  - name: f%d\n    type: regex_filter\n    pattern: 'seq='\n", i);
  }
  AppendF(doc, "  - name: out\n    type: tcp_output\n    host: 127.0.0.1\n    port: %d\nlinks:\n",
          port);
  std::string from = "in";
  for (int i = 0; i < filters; ++i) {
    const std::string to = Sprintf("f%d", i);
    AppendF(doc, "  - from: %s\n    to: %s\n", from, to);
    from = to;
  }
  AppendF(doc, "  - from: %s\n    to: out\n", from);
  return doc;
}

// The longest chain a document may hold (its every node in one line: the input, the filters,
// the output) is accepted and hands every line through each of its nodes: the hand-on, a call
// nested in the one before per node, goes on on fresh stack segments of the reading thread where
// its stack ends. Each line arrives once, and the agent stops with status 0.
TEST(AgentLongChain, TheLongestChainValidationAcceptsDeliversEveryLine) {
  process::RunFolder run("agentchain");
  auto& [dir, cursors, log, next] = run;
  SeqReceiver receiver;
  // Under the thread sanitizer a shorter one: it keeps its own record of each thread's nested
  // calls, 65,536 of them at most, which the longest chain (several calls a node) may pass.
  const int filters =
      fq::test::kThreadSanitizer ? 2'000 : static_cast<int>(config::v3::kMaxNodes) - 2;
  test::WriteFile(dir.Path("config.yml"), ChainGraph(filters, receiver.Port()));
  AppendLines(log, next, 500);
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 180s)) << agent.Log();
  ASSERT_TRUE(receiver.WaitForDistinct(next, 180s))
      << receiver.Distinct() << " of " << next << " lines\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  EXPECT_EQ(receiver.MissingBelow(next), 0);
  EXPECT_EQ(receiver.Repeated(), 0) << "each line once";
}

}  // namespace
}  // namespace fq::agent
