// File inputs of the agent binary: what a glob may match besides log files, files rotated while
// the agent was down, and the cursor store's folder and lock. Lines are counted at a loopback
// receiver; waits are on outcomes with generous deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
using process::CountingReceiver;
using process::LocalEnv;
using ::testing::HasSubstr;

// Lines counted by a log-to-metric node and sent to the receiver; cursors persisted under
// `cursors` when it is not empty.
std::string FileInputGraph(const std::string& cursors, uint16_t port) {
  const std::string persisting =
      cursors.empty() ? ""
                      : Sprintf("  persisting_cursor_settings:\n    path: %s\n    flush_interval: 1s\n",
                                cursors);
  return Sprintf(R"(version: v3
settings:
  tag: files
%snodes:
  - name: in
    type: file_input
    path: logs/*.log
    enable_persisting_cursor: %v
  - name: lines
    type: log_to_metric
    pattern: 'seq=\d+'
    interval: 1s
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: %d
links:
  - from: in
    to: lines
  - from: lines
    to: out
)",
                 persisting, !cursors.empty(), port);
}

// A FIFO matched by the glob is never opened for reading (which would wait for a writer for
// ever): it is skipped with one warning, the log files beside it are read, and SIGTERM ends
// the agent with status 0.
TEST(AgentFileInputs, AFifoInTheGlobIsSkippedAndSigtermExitsZero) {
  test::TempDir dir("agentfifo");
  std::filesystem::create_directories(dir.path() / "logs");
  ASSERT_EQ(::mkfifo(dir.Path("logs/pipe.log").c_str(), 0600), 0);
  CountingReceiver receiver("lines.count");
  test::WriteFile(dir.Path("config.yml"), FileInputGraph("", receiver.Port()));
  int64_t next = 0;
  AppendLines(dir.Path("logs/app.log"), next, 50);
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << "\n" << agent.Log();
  EXPECT_EQ(agent.Count("skips logs/pipe.log: it is a FIFO, not a regular file"), 1u)
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
}

// The agent stops, the file is rotated (renamed away, a longer one written at its path), the
// agent starts again: every line of the new file arrives once, and none of the old one again.
TEST(AgentFileInputs, RotationWhileStoppedDeliversEveryLineOfTheNewFile) {
  test::TempDir dir("agentrotate");
  std::filesystem::create_directories(dir.path() / "logs");
  std::filesystem::create_directories(dir.path() / "cursors");
  CountingReceiver receiver("lines.count");
  test::WriteFile(dir.Path("config.yml"),
                  FileInputGraph((dir.path() / "cursors").string(), receiver.Port()));
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 300);
  {
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << "\n" << agent.Log();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.WaitExit(15s), 0) << agent.Log();
  }
  std::filesystem::rename(log, log + ".1");  // no longer matched by the glob
  const int64_t old_lines = next;
  AppendLines(log, next, 1000);  // longer than the old file: its old offset lies inside
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(receiver.WaitForCount(next, 120s))
      << receiver.Count() - old_lines << " of the new file's " << next - old_lines << " lines\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
  receiver.Stop();
  EXPECT_EQ(receiver.Count(), next) << "each line once";
}

// A cursor folder that does not exist is created, private; a second agent pointed at the same
// cursor file is refused at start with a message naming the file and the agent that holds it.
TEST(AgentFileInputs, TheCursorFolderIsCreatedAndASecondAgentIsRefused) {
  test::TempDir dir("agentcursors");
  const std::string cursors = (dir.path() / "state" / "cursors").string();
  CountingReceiver receiver("lines.count");
  for (const char* home : {"one", "two"}) {
    std::filesystem::create_directories(dir.path() / home / "logs");
    test::WriteFile((dir.path() / home / "config.yml").string(),
                    FileInputGraph(cursors, receiver.Port()));
  }
  Agent first(dir.path() / "one", LocalEnv());
  ASSERT_TRUE(first.WaitForLog("Configuration loaded and running")) << first.Log();
  struct stat st {};
  ASSERT_EQ(::stat(cursors.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Agent second(dir.path() / "two", LocalEnv());
  EXPECT_EQ(second.WaitExit(30s), 1) << second.Log();
  EXPECT_THAT(second.Log(),
              HasSubstr(Sprintf("cursor file %q is in use by another agent (process %d)",
                                cursors + "/cursor.json", first.pid())));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(15s), 0) << first.Log();
}

}  // namespace
}  // namespace fq::agent
