#include "fq/ingest/framing/preprocessor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace fq::ingest::framing {
namespace {

struct Step {
  std::vector<std::string> lines;
  std::vector<int64_t> distances;
  int64_t lead = 0;
  int64_t held = 0;
};

Step SplitChunk(Preprocessor& p, std::string_view chunk) {
  const Preprocessor::Split& s = p.Process(chunk);
  Step out;
  for (const auto& l : s.lines) out.lines.emplace_back(l.Log);
  out.distances = s.distances;
  out.lead = s.lead;
  out.held = p.IncompleteLength();
  return out;
}

TEST(Preprocessor, SplitsHoldsAndDropsWithoutTracking) {
  struct Case {
    std::string name;
    bool buffered;
    int64_t max;
    std::vector<std::string> chunks;
    std::vector<std::string> want;  // every line of every chunk, in order
    int64_t held;
  };
  const Case cases[] = {
      {"fragment completes", true, 100, {"a\nb", "c\n"}, {"a", "bc"}, 0},
      {"empty and blank lines dropped", true, 100, {"a\n\n \nb\n"}, {"a", "b"}, 0},
      {"long tail passed on", true, 4, {"a\nlongtail"}, {"a", "longtail"}, 0},
      {"tick keeps the fragment", true, 100, {"a\nxy", "", ""}, {"a"}, 2},
      {"unbuffered passes the tail", false, 100, {"a\nb"}, {"a", "b"}, 0},
      {"carriage return stays", true, 100, {"a\r\n"}, {"a\r"}, 0},
      {"fragment grown to the limit", true, 4, {"ab", "cd"}, {"abcd"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preprocessor p(nullptr, c.buffered, false, c.max);
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      auto step = SplitChunk(p, chunk);
      EXPECT_TRUE(step.distances.empty());
      got.insert(got.end(), step.lines.begin(), step.lines.end());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p.IncompleteLength(), c.held);
  }
}

TEST(Preprocessor, TracksDistancesToTheEndOfTheCompletePart) {
  struct Case {
    std::string name;
    int64_t max;
    std::string fragment;  // fed first as a chunk of its own
    std::string chunk;
    Step want;
  };
  const Case cases[] = {
      {"two lines and a fragment", 100, "", "ab\ncd\nef", {{"ab", "cd"}, {6, -3}, 0, 2}},
      {"fragment then empty lines", 100, "xy", "\n\nab\n", {{"xy", "ab"}, {-4, -3}, 0, 0}},
      {"fragment completed", 100, "xy", "z\n", {{"xyz"}, {-4}, 0, 0}},
      {"blank first line", 100, "", " \nab\n", {{"ab"}, {-3}, 2, 0}},
      {"only newlines complete the fragment", 100, "xy", "\n\n", {{"xy"}, {-4}, 0, 0}},
      {"extends the fragment", 100, "xy", "zz", {{}, {}, 0, 4}},
      // An unterminated line is not held beyond the limit, in tracking mode too.
      {"fragment reaches the limit", 4, "xy", "zz", {{"xyzz"}, {-4}, 0, 0}},
      {"long rest after newlines", 4, "xy", "\nLONGER", {{"xy", "LONGER"}, {-3, -6}, 0, 0}},
      {"long tail", 4, "", "a\nlongtail", {{"a", "longtail"}, {10, -8}, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preprocessor p(nullptr, true, true, c.max);
    if (!c.fragment.empty()) {
      auto first = SplitChunk(p, c.fragment);
      ASSERT_TRUE(first.lines.empty());
      ASSERT_EQ(first.held, static_cast<int64_t>(c.fragment.size()));
    }
    auto got = SplitChunk(p, c.chunk);
    EXPECT_EQ(got.lines, c.want.lines);
    EXPECT_EQ(got.distances, c.want.distances);
    EXPECT_EQ(got.lead, c.want.lead);
    EXPECT_EQ(got.held, c.want.held);
  }
}

TEST(Preprocessor, EmptyChunkIsATickInTrackingMode) {
  Preprocessor p(nullptr, true, true, 100);
  SplitChunk(p, "ab");
  auto got = SplitChunk(p, "");
  EXPECT_TRUE(got.lines.empty());
  EXPECT_EQ(got.held, 2);
}

// An unfinished line that reaches the held line's limit is passed on cut, and counted: with and
// without tracking, grown over several chunks or in one; a line that ends in time, or a tail
// held below the limit, is no cut.
TEST(Preprocessor, CountsTheLinesItCutsAtTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    int64_t cut;
  };
  const Case cases[] = {
      {"below the limit", {"a\nbbb", "b\n"}, {"a", "bbbb"}, 0},
      {"a tail at the limit", {"a\nbbbbb"}, {"a", "bbbbb"}, 1},
      {"a line grown to the limit", {"bb", "bb", "bb"}, {"bbbbbb"}, 1},
      {"two cuts", {"bbbbbb", "\ncccccc"}, {"bbbbbb", "cccccc"}, 2},
      {"a long line that ends in its chunk", {"bbbbbbbbbb\n"}, {"bbbbbbbbbb"}, 0},
  };
  for (const bool tracking : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tracking ? " tracking" : ""));
      Preprocessor p(nullptr, /*buffered=*/true, tracking, /*max=*/5);
      std::vector<std::string> got;
      for (const auto& chunk : c.chunks) {
        const Step step = SplitChunk(p, chunk);
        got.insert(got.end(), step.lines.begin(), step.lines.end());
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(p.CutLines(), c.cut);
    }
  }
}

// The split straight into a list of lines gives, chunk by chunk, the lines and the held line of
// the general split, with and without buffering and tracking: for generated chunks of lines,
// empty and blank lines, leading and trailing newlines, ticks, and held lines that complete,
// grow to the limit or pass it.
TEST(Preprocessor, PlainSplitGivesWhatTheGeneralSplitGives) {
  static const std::string_view kPieces[] = {
      "a",  "line of text", "\n",   "\n",         "\n\n",     " ",
      "\t", "\r",           "\r\n", "0123456789", "\xc3\xa9", ""};
  std::mt19937_64 rng(8);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t lines = 0, held = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool buffered = pick(4) != 0;
    const bool tracking = pick(2) == 0;
    const int64_t max = 1 + static_cast<int64_t>(pick(40));
    Preprocessor general(nullptr, buffered, tracking, max);
    Preprocessor plain(nullptr, buffered, tracking, max);
    ASSERT_TRUE(plain.plain());
    for (size_t chunks = 1 + pick(6); chunks > 0; --chunks) {
      std::string chunk;
      for (size_t n = pick(8); n > 0; --n) chunk += kPieces[pick(std::size(kPieces))];
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << " buffered " << buffered << " tracking " << tracking
                   << " max " << max << " chunk \"" << chunk << "\"");
      const Step want = SplitChunk(general, chunk);
      std::vector<std::string_view> got{"kept"};  // appended to, not replaced
      plain.SplitLines(chunk, got);
      ASSERT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want.lines);
      ASSERT_EQ(plain.IncompleteLength(), want.held);
      ASSERT_EQ(plain.CutLines(), general.CutLines());
      lines += want.lines.size();
      held += want.held > 0 ? 1 : 0;
    }
  }
  EXPECT_GT(lines, 5000u);
  EXPECT_GT(held, 1000u);
}

}  // namespace
}  // namespace fq::ingest::framing
