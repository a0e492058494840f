/*
 * Drives framers with raw text and compares the records that come out. GetSeparator picks a framer
 * from the pattern and the buffering and auto-detect arguments, Process takes the chunks in order,
 * and Of reduces its result to a Framed of lines and times. Limits, clock and log come from a
 * FakeRuntime, so limits have to be set before the framer is used. Text that a buffering framer
 * still holds comes out when the fake clock is advanced and Process is then called with empty
 * input.
 */
#include "fq/ingest/framing/separator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fq/ingest/framing/buffered_separator.h"
#include "fq/ingest/framing/lines.h"
#include "fq/ingest/framing/simple_separators.h"
#include "framing_fakes.h"
#include "model/fake_run.h"
#include "support/time_points.h"

namespace fq::ingest::framing {
namespace {

using testing::FakeRuntime;
using testing::Framed;
using testing::Of;

using fq::testing::kNanos2024;

TEST(Anchoring, PutsACaretBeforeUnanchoredPatterns) {
  EXPECT_EQ(AnchorPattern("ERROR"), "^ERROR");
  EXPECT_EQ(AnchorPattern("^ERROR"), "^ERROR");
  // An empty pattern becomes a bare caret, which matches at the start of any text, so whether a
  // pattern was given can no longer be told after anchoring.
  EXPECT_EQ(AnchorPattern(""), "^");
}

TEST(SharedRoutines, JoinAndReadTimes) {
  // A line without a time takes the one carried from the lines before it: b after a gets 5, while
  // b ahead of a has nothing to take and gets 0.
  EXPECT_EQ(Of(FormatUpdateLines({{"a", 5}, {"b", std::nullopt}})), (Framed{{"a", "b"}, {5, 5}}));
  EXPECT_EQ(Of(FormatUpdateLines({{"b", std::nullopt}, {"a", 5}})), (Framed{{"b", "a"}, {0, 5}}));
  EXPECT_EQ(Of(FormatUpdateLines({})), (Framed{}));
  const ProcessorOutput lines[] = {{"a", {}}, {"", {}}, {"b", {}}};
  // The empty middle line is skipped, not joined; otherwise the result would be "a\n\nb".
  EXPECT_EQ(AccumulateResult(lines), "a\nb");
  EXPECT_EQ(ParseMatchTime({.timestamp = "no time here"}, false), 0);
  EXPECT_EQ(ParseMatchTime({.timestamp = "[2024-01-02 03:04:05]"}, false), kNanos2024);
  // A form without a year has no place on the time line.
  EXPECT_EQ(ParseMatchTime({.timestamp = "Jan 02 03:04:05"}, false), 0);
}

// A framer is built for each case because Regex carries state from chunk to chunk: once a record
// has broken the line limit, later chunks are no longer joined either.
TEST(RegexSeparator, JoinsPatternLedGroupsInsideOneChunk) {
  struct Case {
    std::string name;
    int64_t max_lines;
    std::vector<std::string> chunks;
    std::vector<Framed> want;
  };
  // Continuations are glued on as they stand, so the blanks in "2024-x a b" come from the lines
  // themselves. With a limit of 2, the continuations a, b and c are one too many: the four lines
  // come out singly, and so do "2024-y" and "d", although that pair is within the limit.
  const Case cases[] = {
      {"continuations appended without a separator",
       250,
       {"2024-x\n a\n b\n"},
       {{{"2024-x a b"}, {0}}}},
      {"a chunk led by a continuation comes back line by line",
       250,
       {"a\n2024-x\n b\n", "2024-y\n c\n"},
       {{{"a", "2024-x", " b"}, {0, 0, 0}}, {{"2024-y c"}, {0}}}},
      {"too many continuations break it for good",
       2,
       {"2024-x\na\nb\nc\n", "2024-y\nd\n"},
       {{{"2024-x", "a", "b", "c"}, {0, 0, 0, 0}}, {{"2024-y", "d"}, {0, 0}}}},
      {"no record spans two chunks", 250, {"2024-x\n", " a\n"}, {{{"2024-x"}, {0}}, {{" a"}, {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    rt.multiline_lines = c.max_lines;
    auto separator =
        GetSeparator(rt, R"(\d{4}-)", false, false, false, false, false, {}, std::nullopt);
    ASSERT_NE(dynamic_cast<Regex*>(separator.get()), nullptr);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(Of(separator->Process(c.chunks[i])), c.want[i]) << c.chunks[i];
    }
    // Empty input yields nothing, because this framer holds no open record once a chunk has been
    // processed.
    EXPECT_EQ(separator->Process("").Lines.size(), 0u);
  }
}

TEST(RegexSeparator, DefaultMaxLinesIs250) {
  // A limit of 0 counts as unset and gives 250. The first line is not counted: 250 continuations
  // still make one record, while 251 break it and return 1 + 251 = 252 single lines.
  for (int continuations : {250, 251}) {
    SCOPED_TRACE(continuations);
    FakeRuntime rt;
    rt.multiline_lines = 0;
    auto separator =
        GetSeparator(rt, R"(\d{4}-)", false, false, false, false, false, {}, std::nullopt);
    std::string chunk = "2024-x\n";
    for (int i = 0; i < continuations; ++i) chunk += "a\n";
    EXPECT_EQ(separator->Process(chunk).Lines.size(), continuations == 250 ? 1u : 252u);
  }
}

TEST(RegexSeparator, RecordsCarryTheirMatchTimeWithTheMarker) {
  FakeRuntime rt;
  auto separator = GetSeparator(rt, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", false, false, false, false,
                                false, {}, Duration(1));
  // The continuation " b" adds no time of its own, so the joined record has the time of its first
  // line. The second record starts one second later, which is 1'000000000 in the nanoseconds used
  // here.
  EXPECT_EQ(Of(separator->Process("2024-01-02 03:04:05 a\n b\n2024-01-02 03:04:06 c\n")),
            (Framed{{"2024-01-02 03:04:05 a b", "2024-01-02 03:04:06 c"},
                    {kNanos2024, kNanos2024 + 1'000000000}}));
}

TEST(GetSeparator, ChoosesTheFramer) {
  enum Kind { kNoOp, kBuffered, kRegex };
  struct Case {
    std::string name;
    std::string pattern;
    bool auto_detect;
    bool buffered;
    bool allowed;
    Kind want;
    bool logged;
  };
  // Buffering takes effect only when it is both asked for and allowed. Without it a pattern still
  // gets a Regex, but auto-detect alone has nothing to work with and ends in the plain framer. The
  // invalid pattern "(" ends there too, and is logged only on the buffered path.
  const Case cases[] = {
      {"no pattern, no auto-detect", "", false, true, true, kNoOp, false},
      {"pattern, buffered", "x", false, true, true, kBuffered, false},
      {"auto-detect, buffered", "", true, true, true, kBuffered, false},
      {"bad pattern, buffered", "(", false, true, true, kNoOp, true},
      {"pattern, buffering not allowed", "x", false, true, false, kRegex, false},
      {"pattern, not buffered", "x", true, false, true, kRegex, false},
      {"bad pattern, not buffered: no line", "(", false, false, false, kNoOp, false},
      {"auto-detect needs buffering", "", true, true, false, kNoOp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    auto s = GetSeparator(rt, c.pattern, c.buffered, c.allowed, false, c.auto_detect, false, {},
                          std::nullopt);
    // kNoOp stands for neither cast having matched, so it is the remainder and not a type test of
    // its own.
    Kind got = dynamic_cast<BufferedSeparator*>(s.get()) != nullptr ? kBuffered
               : dynamic_cast<Regex*>(s.get()) != nullptr           ? kRegex
                                                                    : kNoOp;
    EXPECT_EQ(got, c.want);
    // Either spelling of the message counts, with or without a blank after the pattern.
    EXPECT_EQ(rt.logger.Has("Invalid regex ( , fall back to default separator") ||
                  rt.logger.Has("Invalid regex (, fall back to default separator"),
              c.logged);
  }
}

// A framer that lets go of its room between calls (a parked file's) frames the same records,
// and keeps what it holds across the release: an unfinished line, an open record, an open trace.
TEST(Separators, AReleaseBetweenCallsKeepsWhatTheFramerHolds) {
  struct Case {
    std::string name;
    std::string pattern;
    bool auto_detect;
    bool stack_traces;
    bool buffered;
    bool cri;
  };
  const Case cases[] = {
      {"plain lines", "", false, false, true, false},
      {"CRI lines", "", false, false, true, true},
      {"pattern, buffered", "^start", false, false, true, false},
      {"pattern, not buffered", "^start", false, false, false, false},
      {"auto-detect with stack traces", "", true, true, true, false},
  };
  // Cut anywhere: mid-line, inside a record, inside a trace, at a line end; "" is a tick.
  const std::vector<std::string> chunks = {
      "start one\ncontinued a\ncontin",
      "ued b\nstart two\n",
      "",
      "2024-01-02 03:04:05 ERROR boom\njava.lang.IllegalStateException: x\n\tat a.b(C.java:1)\n",
      "\tat d.e(F.java:2)\n2024-01-02 03:04:06 INFO fine\nstart three\npart",
      "ial line\n",
      "",
  };
  const std::string cri_prefix = "2024-01-02T03:04:05.000000001Z stdout F ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs get their own runtime, clock and framer, so the Release calls are the only
    // difference between them.
    auto frame = [&](bool release) {
      FakeRuntime rt;
      auto s = GetSeparator(rt, c.pattern, c.buffered, /*buffering_allowed=*/true,
                            /*cursor_tracking=*/true, c.auto_detect, c.stack_traces, {.cri = c.cri},
                            std::nullopt);
      std::vector<Framed> out;
      std::vector<int64_t> held;
      // Kept outside the chunk loop because chunks cut lines: "contin" ends without a newline, so
      // "ued b" in the next chunk must not get a second prefix.
      bool at_line_start = true;
      for (const std::string& chunk : chunks) {
        std::string text;
        // CRI: each line in the runtime's form, its prefix once where a chunk cuts it.
        for (char ch : chunk) {
          if (c.cri && at_line_start) text += cri_prefix;
          text += ch;
          at_line_start = ch == '\n';
        }
        out.push_back(Of(s->Process(text)));
        // Taken before Release, so the two runs are compared on how much input is pending after
        // the same chunk.
        held.push_back(s->GetBufferedInputLength());
        if (release) s->Release();
      }
      rt.clock.Advance(std::chrono::seconds(1));
      out.push_back(Of(s->Process({})));  // what was held, let out by the time-out
      return std::pair(out, held);
    };
    const auto kept = frame(false);
    const auto released = frame(true);
    // The expected value is the run without releases, not fixed text; the line count below keeps
    // two empty results from passing as equal.
    EXPECT_EQ(released.first, kept.first);
    EXPECT_EQ(released.second, kept.second);
    size_t lines = 0;
    for (const Framed& f : kept.first) lines += f.lines.size();
    EXPECT_GE(lines, 3u) << "the case frames records";
  }
}

TEST(NoOpSeparator, EmitsEveryLineWithItsContainerTime) {
  FakeRuntime rt;
  auto s = GetSeparator(rt, "", true, true, false, false, false,
                        {.docker = true, .keep_time = true}, std::nullopt);
  // The second line has no time and gets 0; it does not take the first line's, unlike the lines
  // joined by FormatUpdateLines above.
  EXPECT_EQ(
      Of(s->Process("{\"log\":\"a\",\"time\":\"2024-01-02T03:04:05Z\"}\n{\"log\":\"b\"}\n{\"lo")),
      (Framed{{"a", "b"}, {kNanos2024, 0}}));
  // The cut-off third line is held back as raw input: {, a quote, l and o make 4 bytes.
  EXPECT_EQ(s->GetBufferedInputLength(), 4);
  EXPECT_EQ(s->Stats().LogSize, 0u);
}

TEST(SeparatorRuntimeFrom, AnswersFromTheRunSettings) {
  model::testing::FakeRun run;
  run.settings.MultilineSize = 7;
  run.settings.MultilineByteSize = Size(4096);
  run.settings.MaxIncompleteLineBufferSize = 512;
  run.settings.RunningConfigTest = true;
  auto view = SeparatorRuntimeFrom(run.Services());
  EXPECT_EQ(view->GetMultilineSize(), 7);
  EXPECT_EQ(view->GetMultilineByteSize(), Size(4096));
  EXPECT_EQ(view->GetMaxIncompleteLineBufferSize(), 512);
  EXPECT_TRUE(view->GetRunningConfigTest());
  // Addresses are compared to show that the view hands out the run's own clock and not a copy, so
  // advancing that clock is seen through the view.
  EXPECT_EQ(&view->GetClock(), static_cast<fq::Clock*>(&run.clock));
  view->Logger().Info("framing view");
  EXPECT_TRUE(run.log.Has("framing view"));
}

}  // namespace
}  // namespace fq::ingest::framing
