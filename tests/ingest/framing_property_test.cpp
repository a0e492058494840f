// However the input is cut into chunks, the framers emit the same lines, and with cursor
// tracking they always account for every byte they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "framing_fakes.h"

namespace fq::ingest::framing {
namespace {

using testing::FakeRuntime;
using testing::Framed;

// Lines that start records, continue them, or form stack traces; none is blank, so every
// emitted record is a whole number of input lines.
const std::vector<std::string> kLines = {
    "2024-01-02 03:04:05 INFO started",
    "2024-01-02 03:04:06,123 WARN slow request",
    "2024-01-02T03:04:07Z ERROR failed",
    "Jan 02 03:04:08 host sshd[1]: accepted",
    "  continuation of the message",
    "plain line",
    "java.lang.IllegalStateException: boom",
    "\tat com.example.A.b(A.java:12)",
    "\t... 3 more",
    "Caused by: java.io.IOException: disk",
    "Traceback (most recent call last):",
    "  File \"x.py\", line 3, in f",
    "    f()",
    "ValueError: bad value",
    "panic: runtime error",
    "goroutine 1 [running]:",
    "main.main()",
    "\t/app/main.go:9",
    "text with _:@:_ inside",
};

struct Mode {
  std::string name;
  std::string pattern;
  bool auto_detect;
  bool stack_traces;
  bool marker;
};

struct Outcome {
  Framed framed;
  std::string failure;  // first accounting mismatch, if any
};

// The record limits of a run; the defaults are far above the records of these tests.
struct Limits {
  int64_t lines = 250;
  int64_t bytes = 10000;
};

// With `sliced`, every cut but the last ends a slice of one text (ProcessSlice), and the last
// ends the text.
Outcome Frame(const Mode& mode, const std::string& input, const std::vector<size_t>& cuts,
              const std::vector<size_t>& line_ends, Limits limits = {}, bool sliced = false) {
  FakeRuntime rt;
  rt.max_incomplete = 1000;
  rt.multiline_lines = limits.lines;
  rt.multiline_bytes = Size(limits.bytes);
  auto s = GetSeparator(rt, mode.pattern, true, true, true, mode.auto_detect, mode.stack_traces, {},
                        mode.marker ? std::optional<Duration>(Duration(1)) : std::nullopt);
  Outcome run;
  size_t fed = 0, emitted_lines = 0;
  const auto take = [&](const LinesWithTimeStamps& r) {
    for (size_t i = 0; i < r.Lines.size(); ++i) {
      run.framed.lines.emplace_back(r.Lines[i]);
      run.framed.times.push_back(r.TimeStamp[i]);
      emitted_lines +=
          1 + static_cast<size_t>(std::count(r.Lines[i].begin(), r.Lines[i].end(), '\n'));
    }
  };
  size_t from = 0;
  for (size_t cut : cuts) {
    const std::string_view chunk = std::string_view(input).substr(from, cut - from);
    take(sliced && cut != cuts.back() ? s->ProcessSlice(chunk) : s->Process(chunk));
    fed = cut;
    from = cut;
    const size_t emitted_bytes = emitted_lines == 0 ? 0 : line_ends[emitted_lines - 1];
    const auto held = static_cast<int64_t>(fed - emitted_bytes);
    if (run.failure.empty() && s->GetBufferedInputLength() != held) {
      run.failure =
          Sprintf("after %d bytes: held %d, reported %d", fed, held, s->GetBufferedInputLength());
    }
  }
  for (int i = 0; i < 3; ++i) {
    rt.clock.Advance(std::chrono::seconds(1));
    take(s->Process(""));
  }
  return run;
}

TEST(FramingProperty, ChunkingChangesNothing) {
  const Mode modes[] = {
      {"pattern", R"(\d{4}-)", false, false, false},
      {"auto-detect", "", true, false, true},
      {"auto-detect with stack traces", "", true, true, false},
      {"no-op", "", false, false, false},
  };
  std::mt19937 rng(4242);
  for (int round = 0; round < 200; ++round) {
    std::string input;
    std::vector<size_t> line_ends;
    const int n = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < n; ++i) {
      input += kLines[rng() % kLines.size()];
      input += '\n';
      line_ends.push_back(input.size());
    }
    std::vector<size_t> cuts;
    for (size_t pos = 0; pos < input.size();) {
      pos = std::min(input.size(), pos + 1 + rng() % 40);
      cuts.push_back(pos);
    }
    for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name + " round " + std::to_string(round));
      const Outcome whole = Frame(mode, input, {input.size()}, line_ends);
      const Outcome cut = Frame(mode, input, cuts, line_ends);
      ASSERT_EQ(cut.framed, whole.framed) << input;
      ASSERT_EQ(cut.failure, "") << input;
      ASSERT_EQ(whole.failure, "") << input;
    }
  }
}

// A read given to a framer of records in slices cut at line ends (as the file tailer gives it,
// a block at a time, so that each slice has its own acknowledgement) frames into the records
// of the whole read, also where a record or a trace passes the line and byte limits, and the
// framer accounts for every byte it holds after each slice.
TEST(FramingProperty, AReadInSlicesFramesAsTheWholeRead) {
  const Mode modes[] = {
      {"pattern", R"(\d{4}-)", false, false, false},
      {"auto-detect", "", true, false, true},
      {"auto-detect with stack traces", "", true, true, false},
  };
  const Limits small{.lines = 6, .bytes = 240};
  std::mt19937 rng(20261229);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    std::vector<size_t> line_ends;
    const int n = std::uniform_int_distribution<int>(1, 80)(rng);
    for (int i = 0; i < n; ++i) {
      // Runs of continuation and trace lines make records and traces past the limits.
      const size_t pick = rng() % 3 == 0 ? rng() % kLines.size() : 4 + rng() % 14;
      input += kLines[pick];
      input += '\n';
      line_ends.push_back(input.size());
    }
    std::vector<size_t> cuts;
    for (size_t i = 0; i < line_ends.size(); ++i) {
      if (rng() % 3 == 0 || i + 1 == line_ends.size()) cuts.push_back(line_ends[i]);
    }
    for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name + " round " + std::to_string(round));
      const Outcome whole = Frame(mode, input, {input.size()}, line_ends, small);
      const Outcome sliced = Frame(mode, input, cuts, line_ends, small, /*sliced=*/true);
      ASSERT_EQ(sliced.framed, whole.framed) << input;
      ASSERT_EQ(sliced.failure, "") << input;
    }
  }
}

}  // namespace
}  // namespace fq::ingest::framing
