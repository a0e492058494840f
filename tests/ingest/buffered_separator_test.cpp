/*
 * Feeds chunks of text to the separator that joins lines into records and compares what each call
 * emits. A record stays open until a new line start, a size limit or a time-out closes it, so the
 * expected output of a call depends on the calls before it. Time comes from a fake clock, and an
 * empty chunk serves as the tick that lets a time-out take effect. Besides the texts, the tests
 * check the time attached to each record and the number of input bytes still held back.
 */
#include "fq/ingest/framing/buffered_separator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framing_fakes.h"
#include "support/time_points.h"

namespace fq::ingest::framing {
namespace {

using std::chrono::milliseconds;
using testing::FakeRuntime;
using testing::Framed;
using testing::Of;
using testing::Texts;

using fq::testing::kNanos2024;

struct Options {
  std::string pattern = {};
  bool auto_detect = false;
  bool stack_traces = false;
  bool tracking = false;
  ContainerOptions container = {};
  // Absent and set differ: only with a marker do records carry the time parsed from their first
  // line, otherwise their times are zero.
  std::optional<Duration> marker = {};
};

// Passes the options of a case on in the order GetSeparator takes them; the two literal true
// arguments are the same for every test here.
std::unique_ptr<Separator> Make(FakeRuntime& rt, const Options& o) {
  return GetSeparator(rt, o.pattern, true, true, o.tracking, o.auto_detect, o.stack_traces,
                      o.container, o.marker);
}

// One call of a scenario: a chunk (or a tick, "") after advancing the clock, and what it emits.
struct Call {
  std::string chunk;
  // Applied before the chunk is processed, and adding up over the calls: ticks of 400 and then 101
  // make 501, which is past the time-out, while 400 alone is not.
  int64_t advance_ms;
  std::vector<std::string> lines;
};

TEST(BufferedSeparator, JoinsRecordsAcrossChunks) {
  const Options digits{.pattern = R"(\d{4}-)"};
  const Options auto_detect{.auto_detect = true};
  const Options traces{.auto_detect = true, .stack_traces = true};
  // The pattern "x" matches neither input line, so the splits in that case can come only from the
  // container times.
  const Options cri_times{.pattern = "x", .container = {.cri = true, .keep_time = true}};
  struct Case {
    std::string name;
    Options options;
    // Limits the lines of a record that is still open. With 3, "2024-a", "b" and "c" are held, and
    // "d" as the fourth makes all of them come out singly. The ten-line record closed within its
    // own chunk comes out whole despite the same limit.
    int64_t max_lines;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"a line start closes the open record",
       digits,
       250,
       {{"2024-a\n x\n y\n", 0, {}}, {"2024-b\n", 0, {"2024-a\n x\n y"}}}},
      {"the time-out emits the open record whole",
       digits,
       250,
       {{"2024-a\n x\n", 0, {}}, {"", 400, {}}, {"", 101, {"2024-a\n x"}}, {"", 1000, {}}}},
      {"a continuation after the time-out is alone",
       digits,
       250,
       {{"2024-a\n", 0, {}}, {"", 501, {"2024-a"}}, {" late\n", 0, {" late"}}}},
      {"an overflowing record comes out as its lines",
       digits,
       3,
       {{"2024-a\nb\nc\n", 0, {}}, {"d\n", 0, {"2024-a", "b", "c", "d"}}}},
      {"an overflowing record goes through the stack-trace detector",
       traces,
       3,
       {{"2024-01-02 03:04:05 a\nError y\n\tat Z.z(Z.java:1)\n", 0, {}},
        {"d\n", 0, {"2024-01-02 03:04:05 a", "Error y\n\tat Z.z(Z.java:1)", "d"}}}},
      {"a closed record ignores the limits",
       digits,
       3,
       {{"2024-a\n1\n2\n3\n4\n5\n6\n7\n8\n9\n2024-b\n", 0, {"2024-a\n1\n2\n3\n4\n5\n6\n7\n8\n9"}}}},
      {"an empty line leaves no trace in the record",
       Options{.pattern = R"(\d{4}-)", .container = {.docker = true}},
       250,
       {{"{\"log\":\"2024-a\"}\n{\"log\":\"\"}\n{\"log\":\"b\"}\n{\"log\":\"2024-c\"}\n",
         0,
         {"2024-a\nb"}}}},
      {"auto-detect: only a timestamp at the first byte starts a record",
       auto_detect,
       250,
       {{"2024-01-02 03:04:05 one\nat 2024-01-02 03:04:06 inside\n2024-01-02 03:04:07 two\n",
         0,
         {"2024-01-02 03:04:05 one\nat 2024-01-02 03:04:06 inside"}}}},
      {"container times start every line",
       cri_times,
       250,
       {{"2024-01-02T03:04:05.1Z stdout F a\n2024-01-02T03:04:05.2Z stdout F b\n", 0, {"a"}},
        {"", 501, {"b"}}}},
      {"a java trace outside records",
       traces,
       250,
       {{"java.lang.IllegalStateException: boom\n\tat A.b(A.java:1)\n\tat A.c(A.java:2)\ndone\n",
         0,
         {"java.lang.IllegalStateException: boom\n\tat A.b(A.java:1)\n\tat A.c(A.java:2)",
          "done"}}}},
      {"an open trace times out",
       traces,
       250,
       {{"panic: boom\n", 0, {}}, {"", 501, {"panic: boom"}}}},
      {"a line start completes the open trace",
       traces,
       250,
       {{"panic: boom\nmain.main()\n", 0, {}},
        {"2024-01-02 03:04:05 next\n", 0, {"panic: boom\nmain.main()"}}}},
      {"lines before the first start go through the detector",
       traces,
       250,
       {{"plain\nError here\n\tat X.y(X.java:1)\n2024-01-02 03:04:05 next\n",
         0,
         {"plain", "Error here\n\tat X.y(X.java:1)"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    // Set before the separator is made, so the limit holds from the first chunk on.
    rt.multiline_lines = c.max_lines;
    auto separator = Make(rt, c.options);
    for (const Call& call : c.calls) {
      SCOPED_TRACE(call.chunk);
      rt.clock.Advance(milliseconds(call.advance_ms));
      EXPECT_EQ(Texts(separator->Process(call.chunk)), call.lines);
    }
  }
}

// Each call emits the record opened earlier, so the expected time is that of the earlier line: the
// line at 03:04:06 brings out the record of 03:04:05.
TEST(BufferedSeparator, RecordsCarryTheTimeOfTheirLineStart) {
  FakeRuntime rt;
  auto separator = Make(rt, {.auto_detect = true, .marker = Duration(1)});
  EXPECT_EQ(Of(separator->Process("2024-01-02 03:04:05 a\n")), (Framed{}));
  // The record continues into the next chunk and keeps the time of the line that opened it;
  // a line holding the text "_:@:_" comes out intact.
  EXPECT_EQ(Of(separator->Process("more _:@:_ text\n2024-01-02 03:04:06 b\n")),
            (Framed{{"2024-01-02 03:04:05 a\nmore _:@:_ text"}, {kNanos2024}}));
  EXPECT_EQ(Of(separator->Process("2024-01-02 03:04:07 c_:@:_d\n")),
            (Framed{{"2024-01-02 03:04:06 b"}, {kNanos2024 + 1'000000000}}));
  // The tick flushes the last record, which still carries the time from its own text, two seconds
  // after the first, and not that of the clock.
  rt.clock.Advance(milliseconds(501));
  EXPECT_EQ(Of(separator->Process("")),
            (Framed{{"2024-01-02 03:04:07 c_:@:_d"}, {kNanos2024 + 2'000000000}}));
}

TEST(BufferedSeparator, WithoutTheMarkerEveryTimeIsZero) {
  FakeRuntime rt;
  auto separator = Make(rt, {.auto_detect = true});
  separator->Process("2024-01-02 03:04:05 a\n");
  // The list of times is still as long as the list of texts; its entry is zero.
  EXPECT_EQ(Of(separator->Process("2024-01-02 03:04:06 b\n")),
            (Framed{{"2024-01-02 03:04:05 a"}, {0}}));
}

TEST(BufferedSeparator, CountsHeldInputForTheCursor) {
  FakeRuntime rt;
  auto separator = Make(rt, {.pattern = R"(\d{4}-)", .tracking = true});
  // Tracked distances 10, -4 then 7, -2, and a held fragment of 5 bytes.
  EXPECT_EQ(Texts(separator->Process("2024-\n123\n")), std::vector<std::string>{});
  // Newlines count as held input: "2024-\n" is 6 bytes and "123\n" is 4.
  EXPECT_EQ(separator->GetBufferedInputLength(), 10);
  EXPECT_EQ(Texts(separator->Process("abcd\nx\n12345")), std::vector<std::string>{});
  // The 10 bytes from before, 7 for "abcd\n" and "x\n", and the 5 of the unfinished "12345".
  EXPECT_EQ(separator->GetBufferedInputLength(), 22);
  const model::BufferStat stats = separator->Stats();
  // The statistics cover complete lines only. The four lines joined by three newlines make 16
  // bytes; the fragment is left out here though it counts as held input above.
  EXPECT_EQ(stats.LogSize, 4u);
  EXPECT_EQ(stats.ByteSize, std::string_view("2024-\n123\nabcd\nx").size());
  // The completed fragment continues the record; the next line start closes it and is all
  // that stays held.
  EXPECT_EQ(Texts(separator->Process("\n2024-b\n")),
            (std::vector<std::string>{"2024-\n123\nabcd\nx\n12345"}));
  EXPECT_EQ(separator->GetBufferedInputLength(), 7);
}

TEST(BufferedSeparator, SkippedBlankLinesStayHeldWithTheOpenRecord) {
  FakeRuntime rt;
  auto separator = Make(rt, {.pattern = R"(\d{4}-)", .tracking = true});
  separator->Process("2024-\n123\n");
  separator->Process("abcd\nx\n");
  EXPECT_EQ(separator->GetBufferedInputLength(), 17);
  // A chunk of one blank line: its two bytes follow the held record.
  EXPECT_EQ(Texts(separator->Process(" \n")), std::vector<std::string>{});
  // The blank line never reaches the record, yet its bytes must count: 17 + 2 = 19. A reader that
  // subtracts the held length from its position would otherwise land two bytes inside the open
  // record.
  EXPECT_EQ(separator->GetBufferedInputLength(), 19);
  // The new line start releases everything before it, blank line included, so just the 7 bytes of
  // "2024-b\n" remain.
  EXPECT_EQ(Texts(separator->Process("2024-b\n")), std::vector<std::string>{"2024-\n123\nabcd\nx"});
  EXPECT_EQ(separator->GetBufferedInputLength(), 7);
}

}  // namespace
}  // namespace fq::ingest::framing
