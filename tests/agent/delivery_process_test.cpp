// Delivery of the agent binary when its receiver fails: an outage, a receiver that never reads,
// a stop while sends are blocked. Numbered lines are counted at a loopback receiver; what the
// agent could not deliver must show in its log as dropped. Waits are on outcomes with generous
// deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::LocalEnv;
using process::SeqReceiver;

// The receiver goes away for 20 s while lines are written. Without an output buffer what could
// not be sent is reported dropped, so received plus dropped is what was written; with one, every
// line arrives once the receiver is back.
TEST(AgentDelivery, AnOutageIsCountedWithoutABufferAndLosesNothingWithOne) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "with buffer_path" : "without buffer_path");
    test::TempDir dir("agentoutage");
    std::filesystem::create_directories(dir.path() / "logs");
    SeqReceiver receiver;
    const std::string extra =
        buffered ? Sprintf("    buffer_path: %s\n", (dir.path() / "buffer").string()) : "";
    test::WriteFile(dir.Path("config.yml"), process::ForwardingGraph("", receiver.Port(), extra));
    const std::string log = dir.Path("logs/app.log");
    int64_t next = 0;
    AppendLines(log, next, 1000);
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(receiver.WaitForDistinct(next, 120s)) << receiver.Distinct() << "\n" << agent.Log();

    // Nothing is in flight when the receiver goes: what it had read is all that was sent.
    receiver.Down();
    const auto outage_end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < outage_end) {
      AppendLines(log, next, 200);
      std::this_thread::sleep_for(100ms);  // pacing the writer, not synchronising
    }
    receiver.Up();
    AppendLines(log, next, 1000);

    if (buffered) {
      EXPECT_TRUE(receiver.WaitForDistinct(next, 180s))
          << receiver.Distinct() << " of " << next << "\n"
          << agent.Log();
      EXPECT_EQ(process::ReportedDropped(agent.Log(), "log"), 0) << agent.Log();
    } else {
      test::Eventually(
          [&] {
            return receiver.Distinct() + process::ReportedDropped(agent.Log(), "log") >= next;
          },
          180s, 50ms);
      const int64_t dropped = process::ReportedDropped(agent.Log(), "log");
      EXPECT_GT(dropped, 0) << agent.Log();
      EXPECT_EQ(receiver.Distinct() + dropped, next)
          << receiver.Distinct() << " received, " << dropped << " dropped\n"
          << agent.Log();
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
  }
}

// A receiver that takes the connection and never reads holds every send: the tailer stops
// reading instead of queuing the file in memory, SIGTERM still ends the agent with status 0
// within its shutdown period, and the stored cursor stays before what the graph never finished
// with, so a restart with a working receiver delivers every line from there on. (What the
// kernel accepted for the stalled receiver's sockets is lost with them: TCP says nothing of it.)
TEST(AgentDelivery, AReceiverThatNeverReadsCostsBoundedMemoryAndTheRestartResendsTheRest) {
  process::RunFolder run("agentstalled");
  auto& [dir, cursors, log, next] = run;
  AppendLines(log, next, 1'000'000);
  {
    SeqReceiver stalled(SeqReceiver::Mode::kStalled);
    test::WriteFile(dir.Path("config.yml"), process::ForwardingGraph(cursors, stalled.Port()));
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
    ASSERT_TRUE(agent.WaitForLog("waits for its outputs", 1, 180s)) << agent.Log();
    const int64_t peak_kb = agent.PeakRssKb();
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, process::RssLimitKb(150 * 1024)) << "peak RSS while the receiver is stuck";
    agent.Signal(SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << agent.Log();
  }
  const int64_t cursor = process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log");
  ASSERT_GE(cursor, 0) << test::ReadFile(dir.Path("cursors/cursor.json"));
  const int64_t resumed = process::LinesBefore(log, cursor);
  EXPECT_LT(resumed, next / 2) << "the cursor passed lines never sent";

  SeqReceiver receiver;
  test::WriteFile(dir.Path("config.yml"), process::ForwardingGraph(cursors, receiver.Port()));
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  EXPECT_TRUE(receiver.WaitForDistinct(next - resumed, 300s * process::kSanitizerSlowdown))
      << receiver.Distinct() << " of " << next - resumed << "\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
  EXPECT_EQ(receiver.MissingIn(resumed, next), 0) << "from line " << resumed;
}

// SIGTERM while a pre-written file is being sent to a receiver that keeps up, then a restart:
// the stored cursor follows the lines the graph finished with, so the restart repeats at most
// what was still in flight at the stop (what the agent reported dropped when its outputs
// stopped, and at most one read block of lines before it) and loses none. The stop comes once
// the first lines arrived (the first read share still in the graph) and in the middle of the
// file.
TEST(AgentDelivery, SigtermRepeatsAtMostTheLinesInFlightAndTheRestartLosesNone) {
  // A read block holds at most 14 KiB: the lines of one that the stored cursor may stay before.
  constexpr int64_t kLineBytes = 39;  // the shortest numbered line
  constexpr int64_t kLinesPerBlock = (14 << 10) / kLineBytes + 1;
  constexpr int64_t kLines = 1'000'000;
  for (const int64_t stop_after : {int64_t{1}, kLines / 3}) {
    SCOPED_TRACE(Sprintf("SIGTERM once %d lines arrived", stop_after));
    process::RunFolder run("agentsigterm");
    auto& [dir, cursors, log, next] = run;
    AppendLines(log, next, kLines);
    SeqReceiver receiver;
    test::WriteFile(dir.Path("config.yml"), process::ForwardingGraph(cursors, receiver.Port()));
    int64_t dropped = 0;
    int64_t delivered = 0;
    {
      Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
      ASSERT_TRUE(receiver.WaitForDistinct(stop_after, 300s * process::kSanitizerSlowdown))
          << receiver.Distinct() << "\n"
          << agent.Log();
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.WaitExit(30s), 0) << agent.Log();
      dropped = process::ReportedDropped(agent.Log(), "log");
      delivered = receiver.Distinct();
    }
    ASSERT_LT(delivered, next) << "the stop came after the whole file was sent";
    const int64_t cursor = process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log");
    ASSERT_GE(cursor, 0) << test::ReadFile(dir.Path("cursors/cursor.json"));
    const int64_t resumed = process::LinesBefore(log, cursor);
    EXPECT_EQ(receiver.MissingBelow(resumed), 0) << "the cursor passed lines never delivered";
    EXPECT_LE(delivered - resumed, dropped + kLinesPerBlock)
        << delivered << " delivered, the cursor after " << resumed << " lines, " << dropped
        << " dropped at the stop";

    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    EXPECT_TRUE(receiver.WaitForDistinct(next, 300s * process::kSanitizerSlowdown))
        << receiver.Distinct() << " of " << next << "\n"
        << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
    EXPECT_EQ(receiver.MissingBelow(next), 0);
    EXPECT_EQ(receiver.Repeated(), delivered - resumed) << "the restart resumes at the cursor";
    EXPECT_EQ(process::ReportedDropped(agent.Log(), "log"), 0) << agent.Log();
  }
}

// The configuration changes ten times while lines are appended, without persisted cursors: the
// next run resumes every file where the stopped one left it, so each line arrives exactly once,
// and the stopped runs are freed (an address-sanitizer build of the agent exits with an error
// when it leaks them).
TEST(AgentDelivery, AReloadWithoutPersistedCursorsDeliversEachLineOnce) {
  test::TempDir dir("agenthandover");
  std::filesystem::create_directories(dir.path() / "logs");
  SeqReceiver receiver;
  const std::string config = dir.Path("config.yml");
  test::WriteFile(config, process::ForwardingGraph("", receiver.Port()));
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 500);
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  ASSERT_TRUE(receiver.WaitForDistinct(next, 120s)) << receiver.Distinct() << "\n" << agent.Log();

  for (int generation = 1; generation <= 10; ++generation) {
    process::RewriteConfig(config, process::ForwardingGraph("", receiver.Port()),
                           std::chrono::seconds(10 * generation));
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (agent.Count("Configuration loaded and running") < static_cast<size_t>(generation + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      AppendLines(log, next, 20);
      std::this_thread::sleep_for(20ms);  // pacing the writer, not synchronising
    }
    ASSERT_EQ(agent.Count("Configuration loaded and running"), static_cast<size_t>(generation + 1))
        << agent.Log();
    AppendLines(log, next, 300);
  }
  EXPECT_TRUE(receiver.WaitForDistinct(next, 120s))
      << receiver.Distinct() << " of " << next << "\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
  EXPECT_EQ(receiver.MissingBelow(next), 0);
  EXPECT_EQ(receiver.Repeated(), 0) << "no line is read twice";
  // A run stopped before its first listing made no tailer: the next one takes what was left.
  EXPECT_GE(agent.Count("where the previous run left it"), 1u) << agent.Log();
}

// Ten reloads that each change the tag, on an idle file whose lines were all delivered, with
// and without persisted cursors: a file is handed over by its path and the file it is, not by
// the tag, so every run resumes where the last one left it and no line is sent twice. Each
// run lists its files as soon as it starts, so every one of the ten makes a tailer before the
// next reload.
TEST(AgentDelivery, ReloadsThatChangeTheTagSendEachLineOnce) {
  for (const bool persisted : {false, true}) {
    SCOPED_TRACE(persisted ? "persisted cursors" : "no persisted cursors");
    test::TempDir dir("agenttagreload");
    std::filesystem::create_directories(dir.path() / "logs");
    std::filesystem::create_directories(dir.path() / "cursors");
    const std::string cursors = persisted ? (dir.path() / "cursors").string() : "";
    SeqReceiver receiver;
    const std::string config = dir.Path("config.yml");
    test::WriteFile(config, process::ForwardingGraph(cursors, receiver.Port(), "", "tag0"));
    const std::string log = dir.Path("logs/app.log");
    int64_t next = 0;
    AppendLines(log, next, 1000);
    Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(receiver.WaitForDistinct(next, 120s)) << receiver.Distinct() << "\n" << agent.Log();

    for (int generation = 1; generation <= 10; ++generation) {
      process::RewriteConfig(
          config,
          process::ForwardingGraph(cursors, receiver.Port(), "", Sprintf("tag%d", generation)),
          std::chrono::seconds(10 * generation));
      ASSERT_TRUE(agent.WaitForLog("File tailer started for", generation + 1, 90s))
          << agent.Log();
    }
    // Read in order: a run that read the file again from its start would send those lines
    // before these.
    AppendLines(log, next, 100);
    EXPECT_TRUE(receiver.WaitForDistinct(next, 120s))
        << receiver.Distinct() << " of " << next << "\n"
        << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
    EXPECT_EQ(receiver.MissingBelow(next), 0);
    EXPECT_EQ(receiver.Repeated(), 0) << "no line is sent twice";
    EXPECT_EQ(agent.Count("where the previous run left it"), 10u) << agent.Log();
  }
}

}  // namespace
}  // namespace fq::agent
