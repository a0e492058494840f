// Delivery of the agent binary on a workflow (v2) document that forwards a numbered file's lines
// to a loopback receiver: a SIGTERM in the middle of the file, then a restart. Waits are on
// outcomes with generous deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::LocalEnv;
using process::SeqReceiver;

// The buffered lines go every second rather than every minute: the file's last lines wait less.
std::vector<std::string> AgentEnv() {
  return LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h", "FQ_LOG_BUFFER_FLUSH_INTERVAL=1s"});
}

std::string ForwardingWorkflow(const std::string& cursors, uint16_t port) {
  return Sprintf(R"(version: v2
agent_settings:
  tag: wfdelivery
  persisting_cursor_settings:
    path: %s
    flush_interval: 1s
inputs:
  files:
    - labels: app
      path: logs/*.log
      enable_persisting_cursor: true
outputs:
  streams:
    - name: receiver
      type: fqport
      features: log
      host: 127.0.0.1
      port: %d
workflows:
  forwarding:
    input_labels: [app]
    destinations: [receiver]
)",
                 cursors, port);
}

// The stored position may stay before lines that were delivered only by what was in flight at
// the stop: the tailer's window of unfinished lines (2 MiB). It never passes a line that was not
// delivered, and the restart sends the rest from there, so no line is lost.
TEST(AgentWorkflowDelivery, SigtermRepeatsAtMostTheLinesInFlightAndTheRestartLosesNone) {
  constexpr int64_t kLineBytes = 39;  // the shortest numbered line
  constexpr int64_t kLinesInFlight = (2 << 20) / kLineBytes + 1;
  constexpr int64_t kLines = 400'000;
  for (const int64_t stop_after : {int64_t{1}, kLines / 3}) {
    SCOPED_TRACE(Sprintf("SIGTERM once %d lines arrived", stop_after));
    process::RunFolder run("wfsigterm");
    auto& [dir, cursors, log, next] = run;
    AppendLines(log, next, kLines);
    SeqReceiver receiver;
    test::WriteFile(dir.Path("config.yml"), ForwardingWorkflow(cursors, receiver.Port()));
    int64_t delivered = 0;
    {
      Agent agent(dir.path(), AgentEnv());
      ASSERT_TRUE(receiver.WaitForDistinct(stop_after, 300s * process::kSanitizerSlowdown))
          << receiver.Distinct() << "\n"
          << agent.Log();
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.WaitExit(30s), 0) << agent.Log();
      delivered = receiver.Distinct();
    }
    ASSERT_LT(delivered, next) << "the stop came after the whole file was sent";
    const int64_t cursor = process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log");
    ASSERT_GE(cursor, 0) << test::ReadFile(dir.Path("cursors/cursor.json"));
    const int64_t resumed = process::LinesBefore(log, cursor);
    EXPECT_EQ(receiver.MissingBelow(resumed), 0) << "the cursor passed lines never delivered";
    EXPECT_LE(delivered - resumed, kLinesInFlight)
        << delivered << " delivered, the cursor after " << resumed << " lines";

    Agent agent(dir.path(), AgentEnv());
    EXPECT_TRUE(receiver.WaitForDistinct(next, 300s * process::kSanitizerSlowdown))
        << receiver.Distinct() << " of " << next << "\n"
        << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
    EXPECT_EQ(receiver.MissingBelow(next), 0) << "the restart lost lines";
    EXPECT_LE(receiver.Repeated(), std::max<int64_t>(delivered - resumed, 0))
        << "the restart resumes at the cursor";
  }
}

// A receiver that takes the connection and never reads: the lines sent are not finished, so the
// tailer stops reading once its window is full instead of running ahead of the outputs, and the
// stored cursor stays before the lines the stop gave up. The restart to a reading receiver sends
// every line from there on.
TEST(AgentWorkflowDelivery, AReceiverThatNeverReadsHoldsTheCursorAndTheRestartSendsTheRest) {
  process::RunFolder run("wfstalled");
  auto& [dir, cursors, log, next] = run;
  AppendLines(log, next, 1'000'000);
  {
    SeqReceiver stalled(SeqReceiver::Mode::kStalled);
    test::WriteFile(dir.Path("config.yml"), ForwardingWorkflow(cursors, stalled.Port()));
    Agent agent(dir.path(), AgentEnv());
    ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
    ASSERT_TRUE(agent.WaitForLog("waits for its outputs", 1, 180s)) << agent.Log();
    agent.Signal(SIGTERM);
    // The send blocked on the receiver is given up within the shutdown period (an agent past
    // it ends with an error); the bound here is only against a hang.
    EXPECT_EQ(agent.WaitExit(60s * process::kSanitizerSlowdown), 0) << agent.Log();
    EXPECT_THAT(agent.Log(), ::testing::Not(::testing::HasSubstr("did not stop within")));
  }
  const int64_t cursor = process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log");
  ASSERT_GE(cursor, 0) << test::ReadFile(dir.Path("cursors/cursor.json"));
  const int64_t resumed = process::LinesBefore(log, cursor);
  EXPECT_LT(resumed, next / 2) << "the cursor passed lines never sent";

  SeqReceiver receiver;
  test::WriteFile(dir.Path("config.yml"), ForwardingWorkflow(cursors, receiver.Port()));
  Agent agent(dir.path(), AgentEnv());
  EXPECT_TRUE(receiver.WaitForDistinct(next - resumed, 300s * process::kSanitizerSlowdown))
      << receiver.Distinct() << " of " << next - resumed << "\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  EXPECT_EQ(receiver.MissingIn(resumed, next), 0) << "from line " << resumed;
}

}  // namespace
}  // namespace fq::agent
