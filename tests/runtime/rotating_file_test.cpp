/*
 * Tests a log file with a maximum size that is renamed to a time-stamped name when full and then
 * started afresh. The fixture gives each test a temporary folder and a fake clock, which makes the
 * stamps in rotated names and the age limit exact. Tests call Flush, Sync or WaitForCleanup before
 * they look at the folder, since written lines and removals need not have reached the disk
 * earlier.
 */
#include "fq/runtime/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fq/base/clock.h"
#include "support/temp_dir.h"
#include "support/time_points.h"

namespace fq::runtime {
namespace {

using fq::testing::Utc;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The set sorts the names, so ElementsAre does not depend on directory order. '-' sorts before
// '.', which puts rotated files ahead of "fernquill.log".
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileOptions Options(int64_t max_size) {
    RotatingFileOptions o;
    o.path = (dir_ / "fernquill.log").string();
    o.max_size = max_size;
    // The options hold a bare pointer to the clock. Call SetNow before Options, because SetNow
    // destroys the clock that earlier options point at; use Advance afterwards.
    o.clock = clock_.get();
    return o;
  }
  void SetNow(WallTime t) { clock_ = std::make_unique<FakeClock>(t); }
  void Advance(Duration d) { clock_->Advance(d); }

  test::TempDir temp_{"fq_rotating"};
  // Refers into temp_, so temp_ must be declared first.
  const fs::path& dir_ = temp_.path();
  std::unique_ptr<FakeClock> clock_ = std::make_unique<FakeClock>();
};

TEST_F(RotatingFileTest, RotatesBeforeTheLineThatWouldOverflow) {
  SetNow(Utc(2024, 1, 31, 23, 59, 58, 123));
  RotatingFile file(Options(100));
  const std::string a(60, 'a'), b(40, 'b'), c(1, 'c');
  ASSERT_TRUE(file.Write(a));
  ASSERT_TRUE(file.Write(b));  // exactly at the maximum: no rotation
  ASSERT_TRUE(file.Flush());
  EXPECT_THAT(Listing(dir_), ElementsAre("fernquill.log"));
  // The file holds 60 + 40 = 100 bytes, and one more would make 101. The full file is therefore
  // renamed with the clock's time first, and c starts a new one.
  ASSERT_TRUE(file.Write(c));
  ASSERT_TRUE(file.Flush());
  EXPECT_THAT(Listing(dir_), ElementsAre("fernquill-2024-01-31T23-59-58.123.log", "fernquill.log"));
  EXPECT_EQ(ReadAll(dir_ / "fernquill-2024-01-31T23-59-58.123.log"), a + b);
  EXPECT_EQ(ReadAll(dir_ / "fernquill.log"), c);
}

TEST_F(RotatingFileTest, RefusesLineLargerThanMaximum) {
  RotatingFile file(Options(100));
  auto written = file.Write(std::string(101, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write length 101 exceeds maximum file size 100");
  // The refused line leaves the file usable and none of its bytes behind.
  ASSERT_TRUE(file.Write("ok\n"));
  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(ReadAll(dir_ / "fernquill.log"), "ok\n");
}

TEST_F(RotatingFileTest, KeepsSevenNewestRotatedFiles) {
  SetNow(Utc(2024, 3, 1, 12, 0, 0, 0));
  RotatingFile file(Options(10));
  // The first write fills the file at 12:00:00. Each of the next eight finds it full and rotates
  // first, at 12:00:01 to 12:00:08, so the stamps run from 01 to 08. Seven are kept, 02 to 08, and
  // with the current file that makes 8 names.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(file.Write("0123456789"));
    Advance(1s);
  }
  file.WaitForCleanup();
  auto names = Listing(dir_);
  // nine lines of the full size made eight rotations; the oldest rotated file went
  EXPECT_EQ(names.size(), 8u);
  EXPECT_TRUE(names.contains("fernquill.log"));
  EXPECT_FALSE(names.contains("fernquill-2024-03-01T12-00-01.000.log"));
  for (int s = 2; s <= 8; ++s) {
    EXPECT_TRUE(names.contains("fernquill-2024-03-01T12-00-0" + std::to_string(s) + ".000.log"))
        << s;
  }
}

TEST_F(RotatingFileTest, RemovesRotatedFilesOlderThanSevenDays) {
  const auto now = Utc(2024, 3, 10, 0, 0, 0, 0);
  SetNow(now);
  // Seven days before now is 2024-03-03T00:00:00, so the first file is 1 ms too old and the second
  // is 1 s inside the limit. The other three have no readable time, another prefix or another
  // extension; they are not taken for rotated files and stay, whatever their age.
  for (const char* name : {"fernquill-2024-03-02T23-59-59.999.log",  // just over 7 days
                           "fernquill-2024-03-03T00-00-01.000.log",  // within 7 days
                           "fernquill-notatime.log", "other-2024-01-01T00-00-00.000.log",
                           "fernquill-2024-01-01T00-00-00.000.txt"}) {
    std::ofstream(dir_ / name) << "x";
  }
  std::ofstream(dir_ / "fernquill.log") << "current";
  RotatingFile file(Options(1000));
  // Rotates on demand: the 7 bytes of "current" are far below the maximum of 1000.
  ASSERT_TRUE(file.Rotate());
  file.WaitForCleanup();
  EXPECT_THAT(
      Listing(dir_),
      ElementsAre("fernquill-2024-01-01T00-00-00.000.txt", "fernquill-2024-03-03T00-00-01.000.log",
                  "fernquill-2024-03-10T00-00-00.000.log", "fernquill-notatime.log",
                  "fernquill.log", "other-2024-01-01T00-00-00.000.log"));
  EXPECT_EQ(ReadAll(dir_ / "fernquill-2024-03-10T00-00-00.000.log"), "current");
}

TEST_F(RotatingFileTest, AppendsToExistingFileThatHasRoom) {
  std::ofstream(dir_ / "fernquill.log") << "old\n";
  RotatingFile file(Options(100));
  ASSERT_TRUE(file.Write("new\n"));
  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(ReadAll(dir_ / "fernquill.log"), "old\nnew\n");
  EXPECT_EQ(Listing(dir_).size(), 1u);
}

TEST_F(RotatingFileTest, FileAndNewFolderAreOwnerOnly) {
  RotatingFileOptions o = Options(100);
  o.path = (dir_ / "logs" / "deeper" / "fernquill.log").string();
  RotatingFile file(o);
  ASSERT_TRUE(file.Write("secret\n"));
  ASSERT_TRUE(file.Flush());
  struct stat st {};
  ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "logs" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RotatingFileTest, ConcurrentLinesStayWhole) {
  // All lines together take 4 * 2000 * 51 = 408000 bytes, below the maximum of 1048576, so no
  // rotation splits them over several files.
  RotatingFile file(Options(1 << 20));
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      const std::string line = std::string(50, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(file.Write(line));
    });
  }
  for (auto& th : threads) th.join();
  file.Sync();
  std::ifstream in(dir_ / "fernquill.log");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Each thread writes one letter of its own, so a torn or mixed line shows as a wrong length or
    // a second letter.
    ASSERT_EQ(line.size(), 50u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace fq::runtime
