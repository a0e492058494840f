// Every input that ever crashed or hung a fuzz harness, and every seed, run through its harness
// with the harness's own checks: a fault the fuzzers found stays fixed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace fq::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns how many inputs ran.
int Replay(std::string_view kind) {
  int ran = 0;
  for (const auto& target : Targets()) {
    for (const auto& file : FilesUnder(fs::path(FQ_FUZZ_DIR) / kind / target.name)) {
      SCOPED_TRACE(file.string());
      std::string bytes = ReadAll(file);
      target.fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      EXPECT_THAT(TakeFailures(), ::testing::IsEmpty());
      ++ran;
    }
  }
  return ran;
}

TEST(FuzzReplay, RegressionInputsPassTheirHarness) { EXPECT_GT(Replay("regressions"), 0); }

TEST(FuzzReplay, SeedInputsPassTheirHarness) { EXPECT_GT(Replay("seeds"), 0); }

// A directory of kept inputs for a harness that does not exist would silently replay nothing.
TEST(FuzzReplay, EveryInputDirectoryNamesAHarness) {
  std::set<std::string> names;
  for (const auto& target : Targets()) names.insert(target.name);
  EXPECT_EQ(names.size(), Targets().size()) << "two harnesses share a name";
  for (std::string_view kind : {"regressions", "seeds", "corpus"}) {
    fs::path dir = fs::path(FQ_FUZZ_DIR) / kind;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_TRUE(names.contains(entry.path().filename().string())) << entry.path();
    }
  }
}

}  // namespace
}  // namespace fq::fuzz
