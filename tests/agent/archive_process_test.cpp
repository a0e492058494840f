// The local archive output of the agent binary on a disk that fills and then has room again.
// Numbered lines are written to a tailed file; every line must be found in an archive file or
// be counted as dropped in the agent's log. Waits are on outcomes with generous deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "agent/process_support.h"
#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::LocalEnv;

// Numbered lines with a random tail, so that gzip'd archives fill a disk about as fast as plain
// ones.
void AppendNoisyLines(const std::string& path, int64_t& next, int n, std::mt19937& random) {
  std::ofstream out(path, std::ios::app);
  for (int i = 0; i < n; ++i) {
    out << "2026-03-02T09:00:00Z INFO worker seq=" << next++ << " token=";
    for (int k = 0; k < 24; ++k) out << "0123456789abcdef"[random() % 16];
    out << "\n";
  }
}

// The distinct "seq=N" numbers in the archive files below `mount` (not in its spool folder).
std::set<int64_t> ArchivedSeqs(const std::filesystem::path& mount) {
  std::set<int64_t> seen;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(mount, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || name.starts_with("_") ||
        it->path().string().find(".fernquill-partial") != std::string::npos) {
      continue;
    }
    std::string text = test::ReadFile(it->path().string());
    if (name.ends_with(".gz")) {
      auto reader = codec::GzipReader::Open(text);
      if (!reader) continue;
      auto plain = reader->ReadAll(size_t{1} << 30);
      if (!plain) continue;
      text = std::move(*plain);
    }
    process::ForEachSeq(text, [&](int64_t n) { seen.insert(n); });
  }
  return seen;
}

// A localstorage_output whose disk (its own 2 MiB filesystem) fills while lines come in and
// then has room again: every line is in an archive or counted as dropped, the losses are
// logged once per interval with their count (never a line per record), every line written
// after the room came back is archived, nothing unfinished stays in the spool folder, and the
// agent ends with status 0. With gzip (the default) and uncompressed archives.
TEST(AgentArchive, AFullDiskCountsWhatItLosesAndWritingResumesWithRoom) {
  for (const std::string compression : {"gzip", "uncompressed"}) {
    SCOPED_TRACE(compression);
    test::SmallFs disk("agentarchivefull", 2 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    test::TempDir dir("agentarchivefull");
    std::filesystem::create_directories(dir.path() / "logs");
    const std::filesystem::path mount = disk.path() / "archives";
    test::WriteFile(dir.Path("config.yml"), Sprintf(R"(version: v3
settings:
  tag: archive
  archive_flush_interval: 5s
nodes:
  - name: in
    type: file_input
    path: logs/*.log
  - name: cold
    type: localstorage_output
    mounted_path: %s
    compression: %s
links:
  - from: in
    to: cold
)",
                                                    mount.string(), compression));
    const std::string log = dir.Path("logs/app.log");
    std::mt19937 random(5);
    int64_t next = 0;
    disk.Fill(256 << 10);
    Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
    const auto start = std::chrono::steady_clock::now();
    // Some 2,000 lines a second until the disk is full and losses are reported.
    while (process::ReportedDropped(agent.Log(), "log") == 0 &&
           std::chrono::steady_clock::now() - start < 180s) {
      AppendNoisyLines(log, next, 200, random);
      std::this_thread::sleep_for(100ms);  // pacing the writer, not synchronising
    }
    ASSERT_GT(process::ReportedDropped(agent.Log(), "log"), 0) << "the disk never filled\n"
                                                               << agent.Log();
    // Some more while it is full, then room again.
    for (int i = 0; i < 20; ++i) {
      AppendNoisyLines(log, next, 200, random);
      std::this_thread::sleep_for(100ms);
    }
    disk.Unfill();
    const int64_t with_room = next;
    AppendNoisyLines(log, next, 5'000, random);
    auto accounted = [&] {
      return static_cast<int64_t>(ArchivedSeqs(mount).size()) +
                 process::ReportedDropped(agent.Log(), "log") >=
             next;
    };
    EXPECT_TRUE(test::Eventually(accounted, 180s * process::kSanitizerSlowdown, 500ms))
        << ArchivedSeqs(mount).size() << " archived, "
        << process::ReportedDropped(agent.Log(), "log") << " dropped of " << next << "\n"
        << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string text = agent.Log();
    const auto archived = ArchivedSeqs(mount);
    const int64_t dropped = process::ReportedDropped(text, "log");
    EXPECT_EQ(static_cast<int64_t>(archived.size()) + dropped, next)
        << archived.size() << " archived, " << dropped << " dropped\n"
        << text;
    int64_t after_room = 0;
    for (auto it = archived.lower_bound(with_room); it != archived.end(); ++it) ++after_room;
    EXPECT_EQ(after_room, next - with_room) << "every line written once there was room";
    // One report per 10 s interval, and nothing else at error level.
    const auto intervals = std::chrono::duration_cast<std::chrono::seconds>(took).count() / 10 + 2;
    EXPECT_LE(agent.Count("\tERROR\t"), static_cast<size_t>(intervals)) << text;
    EXPECT_EQ(agent.Count("\tERROR\t"), agent.Count(" lines since the last report (log: ")) << text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mount / ".fernquill-partial", ec)) {
      ADD_FAILURE() << "left in the spool folder: " << e.path();
    }
  }
}

}  // namespace
}  // namespace fq::agent
