// The output buffer of the agent binary under pressure: a disk that fills, a size limit smaller
// than the outage, a kill -9 while the buffer holds the outage. Numbered lines go to a loopback
// receiver that is down at first; every line written must arrive or show in the agent's log as
// dropped. Waits are on outcomes with generous deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "support/eventually.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::LocalEnv;
using process::SeqReceiver;

// Waits until every line below `sent` was received or reported dropped; false at the deadline.
bool WaitAccounted(const SeqReceiver& receiver, const Agent& agent, int64_t sent,
                   std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (receiver.Distinct() + process::ReportedDropped(agent.Log(), "log") < sent) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);  // polling the outcome, not synchronising
  }
  return true;
}

// Waits until every line below `sent` was received or reported dropped, stops the agent (status
// 0) and checks that received plus dropped is what was sent; the agent's log.
std::string StopAccounted(const SeqReceiver& receiver, Agent& agent, int64_t sent) {
  EXPECT_TRUE(WaitAccounted(receiver, agent, sent, 300s * process::kSanitizerSlowdown))
      << receiver.Distinct() << " received, " << process::ReportedDropped(agent.Log(), "log")
      << " dropped of " << sent << "\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  const std::string text = agent.Log();
  EXPECT_EQ(receiver.Distinct() + process::ReportedDropped(text, "log"), sent) << text;
  return text;
}

// The bytes of the buffer's segment files under `dir`.
int64_t SegmentBytes(const std::filesystem::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".seg") total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}

// A buffer whose disk fills (its own 2 MiB filesystem) while the receiver is down: the agent
// stays up, logs the refusals once per interval, counts what it could not keep as dropped,
// delivers what it kept once the receiver is back, and ends with status 0 on SIGTERM.
TEST(AgentBuffer, AFullDiskIsCountedAndTheAgentStaysUp) {
  test::SmallFs disk("agentfulldisk", 2 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  test::TempDir dir("agentfulldisk");
  std::filesystem::create_directories(dir.path() / "logs");
  SeqReceiver receiver;
  receiver.Down();
  test::WriteFile(dir.Path("config.yml"),
                  process::ForwardingGraph("", receiver.Port(),
                                           Sprintf("    buffer_path: %s\n", disk.Path("buffer"))));
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 100'000);
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("No space left on device", 1, 180s)) << agent.Log();
  ASSERT_TRUE(agent.WaitForLog(" lines since the last report (log: ", 1, 180s)) << agent.Log();
  receiver.Up();
  EXPECT_TRUE(WaitAccounted(receiver, agent, next, 300s * process::kSanitizerSlowdown))
      << receiver.Distinct() << " received, " << process::ReportedDropped(agent.Log(), "log")
      << " dropped of " << next << "\n"
      << agent.Log();
  // Space is back (what was kept left the disk): the buffer keeps outages again.
  receiver.Down();
  const int64_t before = next;
  AppendLines(log, next, 2'000);
  receiver.Up();
  EXPECT_TRUE(WaitAccounted(receiver, agent, next, 180s)) << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  const std::string text = agent.Log();
  const int64_t dropped = process::ReportedDropped(text, "log");
  EXPECT_GT(dropped, 0) << "the disk was full for part of the outage";
  EXPECT_EQ(receiver.Distinct() + dropped, next) << text;
  EXPECT_EQ(receiver.MissingIn(before, next), 0) << "lines after the disk had room again";
  EXPECT_GT(receiver.MissingIn(0, before), 0) << "the disk was full for part of the outage";
  EXPECT_LT(receiver.MissingIn(0, before), before)
      << "what the buffer held when the disk filled is delivered after the outage";
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Assertion")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("unknown: ")));
  // Hundreds of batches were refused; the log says so once per interval.
  EXPECT_LT(agent.Count("output buffer failure"), 40u) << text;
}

// An outage of a receiver that was up, with the buffer on a 3 MiB filesystem of its own that
// fills during it: the lines of the outage that the buffer held (everything it kept before the
// disk filled) are delivered once the receiver is back, and those it could not keep are
// counted: received plus dropped is what was written, and nothing is dropped outside the outage.
TEST(AgentBuffer, AFullDiskDuringAnOutageDeliversWhatTheBufferHeld) {
  test::SmallFs disk("agentoutagefull", 3 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  test::TempDir dir("agentoutagefull");
  std::filesystem::create_directories(dir.path() / "logs");
  SeqReceiver receiver;
  test::WriteFile(dir.Path("config.yml"),
                  process::ForwardingGraph("", receiver.Port(),
                                           Sprintf("    buffer_path: %s\n", disk.Path("buffer"))));
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 2'000);
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(receiver.WaitForDistinct(next, 120s)) << agent.Log();
  receiver.Down();
  const int64_t outage_start = next;
  // Some 2,000 lines a second until the disk is full and losses are reported, then 10 s more.
  const auto start = std::chrono::steady_clock::now();
  while (process::ReportedDropped(agent.Log(), "log") == 0 &&
         std::chrono::steady_clock::now() - start < 180s) {
    AppendLines(log, next, 200);
    std::this_thread::sleep_for(100ms);  // pacing the writer, not synchronising
  }
  ASSERT_GT(process::ReportedDropped(agent.Log(), "log"), 0) << "the disk never filled\n"
                                                             << agent.Log();
  for (int i = 0; i < 100; ++i) {
    AppendLines(log, next, 200);
    std::this_thread::sleep_for(100ms);
  }
  const int64_t outage_end = next;
  receiver.Up();
  AppendLines(log, next, 2'000);
  const std::string text = StopAccounted(receiver, agent, next);
  const int64_t dropped = process::ReportedDropped(text, "log");
  EXPECT_EQ(receiver.MissingBelow(outage_start), 0);
  EXPECT_EQ(receiver.MissingIn(outage_end, next), 0);
  const int64_t outage = outage_end - outage_start;
  const int64_t held = outage - receiver.MissingIn(outage_start, outage_end);
  EXPECT_EQ(held, outage - dropped) << "every line of the outage is delivered or counted";
  EXPECT_GT(held, 0) << "what the buffer held before the disk filled arrives after the outage";
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("unknown: ")));
}

// A damaged segment at start: the agent kept an outage in its buffer and stopped; a segment is
// then damaged on disk, and the next start skips what cannot be read record by record with a
// warning, counts the lines of the damaged records as dropped, and delivers every other line.
// A damaged record is no loss when a copy of it is still kept: the retries of the outage keep
// each record again under a newer key before they remove the older one, so a cut that takes the
// removal brings the older copy back (a duplicate, never a loss). A cut of the last 100 bytes
// only takes a removal, or the copy of a record's head at its end: nothing is lost.
TEST(AgentBuffer, ADamagedSegmentAtStartIsWarnedCountedAndTheRestDelivered) {
  enum class Loss { kNone, kSome, kEither };
  struct Case {
    std::string name;
    // The damage, given the segment files oldest first.
    std::function<void(const std::vector<std::filesystem::path>&)> damage;
    Loss loss;
  };
  auto garbage = [](size_t n) {
    std::string out(n, '\0');
    uint32_t x = 12345;
    for (auto& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    return out;
  };
  const Case cases[] = {
      {"100 bytes cut off the newest segment",
       [](const auto& segs) {
         std::filesystem::resize_file(segs.back(), std::filesystem::file_size(segs.back()) - 100);
       },
       Loss::kNone},
      {"4 KiB of garbage over the middle of the newest segment",
       [&](const auto& segs) {
         std::fstream f(segs.back(), std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(segs.back()) / 2));
         const std::string g = garbage(4096);
         f.write(g.data(), static_cast<std::streamsize>(g.size()));
       },
       Loss::kSome},
      {"4 KiB cut off the newest segment",
       [](const auto& segs) {
         std::filesystem::resize_file(segs.back(), std::filesystem::file_size(segs.back()) - 4096);
       },
       Loss::kEither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process::RunFolder run("agentdamaged");
    auto& [dir, cursors, log, next] = run;
    const std::filesystem::path buffer = dir.path() / "buffer";
    AppendLines(log, next, 30'000);
    const auto file_size = static_cast<int64_t>(std::filesystem::file_size(log));
    SeqReceiver receiver;
    receiver.Down();
    test::WriteFile(dir.Path("config.yml"),
                    process::ForwardingGraph(cursors, receiver.Port(),
                                             Sprintf("    buffer_path: %s\n", buffer.string())));
    {
      Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
      // Every line is kept once the stored cursor reaches the end of the file.
      test::Eventually(
          [&] {
            return process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log") >= file_size;
          },
          240s * process::kSanitizerSlowdown, 100ms);
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.WaitExit(30s), 0) << agent.Log();
      ASSERT_EQ(process::ReportedDropped(agent.Log(), "log"), 0) << agent.Log();
    }
    std::vector<std::filesystem::path> segments;
    for (const auto& f : std::filesystem::recursive_directory_iterator(buffer)) {
      if (f.path().extension() == ".seg") segments.push_back(f.path());
    }
    std::sort(segments.begin(), segments.end());
    ASSERT_FALSE(segments.empty());
    c.damage(segments);
    receiver.Up();
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    const std::string text = StopAccounted(receiver, agent, next);
    const int64_t dropped = process::ReportedDropped(text, "log");
    if (c.loss == Loss::kSome) {
      EXPECT_GT(dropped, 0) << text;
      EXPECT_THAT(text, ::testing::HasSubstr("damaged records (")) << "the segment is named";
      EXPECT_THAT(text, ::testing::HasSubstr("\tWARN\t"));
    } else if (c.loss == Loss::kNone) {
      EXPECT_EQ(dropped, 0) << text;
    }
    if (dropped > 0) {
      EXPECT_THAT(text, ::testing::HasSubstr("damaged records are lost, their lines counted"));
      EXPECT_THAT(text, ::testing::HasSubstr("read a damaged record"));
    }
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("unknown: ")));
  }
}

// A buffer limited to 1 MB and an outage of several: what does not fit is dropped and counted
// as log lines, the refusals are logged once per interval with their count, and what the buffer
// kept arrives once the receiver is back.
TEST(AgentBuffer, ASizeLimitSmallerThanTheOutageCountsEveryLineItRefuses) {
  test::TempDir dir("agentbounded");
  std::filesystem::create_directories(dir.path() / "logs");
  SeqReceiver receiver;
  receiver.Down();
  test::WriteFile(dir.Path("config.yml"),
                  process::ForwardingGraph("", receiver.Port(),
                                           Sprintf("    buffer_path: %s\n"
                                                   "    buffer_max_bytesize: 1MB\n",
                                                   (dir.path() / "buffer").string())));
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 100'000);
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("maximum size 1000000 reached", 1, 180s)) << agent.Log();
  receiver.Up();
  EXPECT_TRUE(WaitAccounted(receiver, agent, next, 300s * process::kSanitizerSlowdown))
      << receiver.Distinct() << " received, " << process::ReportedDropped(agent.Log(), "log")
      << " dropped of " << next << "\n"
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  const std::string text = agent.Log();
  const int64_t dropped = process::ReportedDropped(text, "log");
  EXPECT_GT(dropped, 0);
  EXPECT_GT(receiver.Distinct(), 0);
  EXPECT_EQ(receiver.Distinct() + dropped, next) << text;
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("unknown: ")));
  EXPECT_LT(agent.Count("maximum size 1000000 reached"), 40u) << text;
}

// kill -9 while the buffer holds an outage: the stored cursor passed only lines the buffer had
// on disk, so the restart delivers every line, and what it delivered leaves the disk.
TEST(AgentBuffer, KillDuringABufferedOutageLosesNothing) {
  test::TempDir dir("agentbufferkill");
  std::filesystem::create_directories(dir.path() / "logs");
  std::filesystem::create_directories(dir.path() / "cursors");
  const std::string cursors = (dir.path() / "cursors").string();
  const std::filesystem::path buffer = dir.path() / "buffer";
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 50'000);
  const auto file_size = static_cast<int64_t>(std::filesystem::file_size(log));
  SeqReceiver receiver;
  receiver.Down();
  const std::string config = process::ForwardingGraph(
      cursors, receiver.Port(), Sprintf("    buffer_path: %s\n", buffer.string()));
  test::WriteFile(dir.Path("config.yml"), config);
  {
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    // Every line is kept once the stored cursor reaches the end of the file.
    test::Eventually(
        [&] {
          return process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log") >= file_size;
        },
        240s * process::kSanitizerSlowdown, 100ms);
    ASSERT_EQ(process::StoredCursor(dir.Path("cursors/cursor.json"), "app.log"), file_size)
        << agent.Log();
    EXPECT_GT(SegmentBytes(buffer), 0);
    agent.Signal(SIGKILL);
    EXPECT_EQ(agent.WaitExit(30s), 128 + SIGKILL);
    EXPECT_EQ(process::ReportedDropped(agent.Log(), "log"), 0) << agent.Log();
  }
  receiver.Up();
  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  EXPECT_TRUE(receiver.WaitForDistinct(next, 300s * process::kSanitizerSlowdown))
      << receiver.Distinct() << " of " << next << "\n"
      << agent.Log();
  EXPECT_EQ(receiver.MissingBelow(next), 0);
  test::Eventually([&] { return SegmentBytes(buffer) == 0; }, 60s, 100ms);
  EXPECT_EQ(SegmentBytes(buffer), 0) << "delivered records leave the disk";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  EXPECT_EQ(process::ReportedDropped(agent.Log(), "log"), 0) << agent.Log();
}

}  // namespace
}  // namespace fq::agent
