#include "fq/output/buffer/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::output::buffer {
namespace {

using ::testing::HasSubstr;

size_t Files(const test::TempDir& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  return n;
}

TEST(SpillBuffer, NewChoosesTheFormAndChecksTheDirectory) {
  test::TempDir dir("spill");
  test::WriteFile(dir.Path("file"), "x");
  EXPECT_TRUE(New("", 0));
  auto file = New(dir.Path("file"), 0);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "invalid directory path: " + dir.Path("file"));
  auto missing = New(dir.Path("missing"), 0);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("failed to get stats of " + dir.Path("missing") + ", err: "));
}

TEST(SpillBuffer, MemoryNextTakesWhatIsLeft) {
  auto b = New("", 0);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Write("hello"));
  EXPECT_EQ((*b)->Len(), 5);
  EXPECT_EQ((*b)->Next(2), "he");
  EXPECT_EQ((*b)->Next(100), "llo");
  EXPECT_EQ((*b)->Next(100), "");
}

TEST(SpillBuffer, DiskChunksAreBoundedAndDeletedOnceRead) {
  test::TempDir dir("spill");
  test::CaptureLogger log;
  auto b = New(dir.path().string(), 10, &log);
  ASSERT_TRUE(b);
  for (const char* w : {"aaaa", "bbbb", "cccc"}) ASSERT_TRUE((*b)->Write(w));
  EXPECT_EQ(Files(dir), 2u) << "4 + 4 fits under 10, 8 + 4 does not";
  EXPECT_EQ((*b)->Len(), 12);
  EXPECT_EQ((*b)->Next(5), "aaaab");
  EXPECT_EQ(Files(dir), 2u) << "the first chunk still has 3 unread bytes";
  EXPECT_EQ((*b)->Next(12), "bbbcccc");
  EXPECT_EQ(Files(dir), 0u);
  EXPECT_EQ((*b)->Len(), 0);
}

TEST(SpillBuffer, AChunkRemovedBehindTheBuffersBackIsSkipped) {
  test::TempDir dir("spill");
  test::CaptureLogger log;
  auto b = New(dir.path().string(), 5, &log);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Write("aaaa"));
  ASSERT_TRUE((*b)->Write("bbbb"));
  auto first = std::filesystem::directory_iterator(dir.path());
  std::vector<std::filesystem::path> files;
  for (const auto& e : first) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::filesystem::remove(files.front());
  EXPECT_EQ((*b)->Next(8), "bbbb");
  EXPECT_TRUE(log.Has("Failed to open buffer file, it will be skipped."));
}

}  // namespace
}  // namespace fq::output::buffer
