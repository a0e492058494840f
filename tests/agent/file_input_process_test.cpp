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
using process::SeqReceiver;
using ::testing::HasSubstr;


// A FIFO matched by the glob is never opened for reading (which would wait for a writer for
// ever): it is skipped with one warning, the log files beside it are read, and SIGTERM ends
// the agent with status 0.
TEST(AgentFileInputs, AFifoInTheGlobIsSkippedAndSigtermExitsZero) {
  test::TempDir dir("agentfifo");
  std::filesystem::create_directories(dir.path() / "logs");
  ASSERT_EQ(::mkfifo(dir.Path("logs/pipe.log").c_str(), 0600), 0);
  CountingReceiver receiver("lines.count");
  test::WriteFile(dir.Path("config.yml"), process::CountingGraph("files", "", receiver.Port()));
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
                  process::CountingGraph("files", (dir.path() / "cursors").string(), receiver.Port()));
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

// A stored cursor that is no position in its file (here negative) is damaged state: the agent
// warns, naming the cursor file and the value, reads the file as one without a stored cursor
// (from its start), goes on with the lines appended later, and never writes the bad value back.
TEST(AgentFileInputs, ANegativeStoredCursorReadsTheFileFromItsStartWithAWarning) {
  process::RunFolder run("agentnegcursor");
  auto& [dir, cursors, log, next] = run;
  SeqReceiver receiver;
  test::WriteFile(dir.Path("config.yml"), process::ForwardingGraph(cursors, receiver.Port()));
  AppendLines(log, next, 300);
  const std::string cursor_file = cursors + "/cursor.json";
  test::WriteFile(cursor_file,
                  Sprintf(R"({"logs/app.log":{"cursor_location":-5,"last_access":%d,)"
                          R"("source_type":"File"}})",
                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));
  Agent agent(dir.path(), LocalEnv());
  ASSERT_TRUE(receiver.WaitForDistinct(next, 120s))
      << receiver.Distinct() << " of " << next << "\n"
      << agent.Log();
  EXPECT_THAT(agent.Log(), ::testing::ContainsRegex("\tWARN\t[^\t]*\tCursor file [^\n]* holds "
                                                    "position -5 for logs/app\\.log"));
  EXPECT_EQ(agent.Count(Sprintf("Cursor file %q holds position -5 for logs/app.log, which is "
                                "negative: the file is read from its start",
                                cursor_file)),
            1u)
      << agent.Log();
  AppendLines(log, next, 100);
  ASSERT_TRUE(receiver.WaitForDistinct(next, 120s))
      << receiver.Distinct() << " of " << next << "\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
  EXPECT_EQ(receiver.Repeated(), 0) << "each line once";
  EXPECT_EQ(process::StoredCursor(cursor_file, "app.log"),
            static_cast<int64_t>(std::filesystem::file_size(log)));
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
                    process::CountingGraph("files", cursors, receiver.Port()));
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
