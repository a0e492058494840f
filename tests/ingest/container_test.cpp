/*
 * Feeds container log lines to the preprocessor and checks the text, the time and the log messages
 * that come out. Split turns a processed chunk into two plain lists, and RunFormatCases runs a
 * table of single lines through it with either the Docker or the CRI format turned on. The last
 * tests cover what such a table can't: a configuration test that tries the formats in turn, and
 * both formats asked for at once. Time parsing is also tested on its own, since both formats
 * depend on it.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "fq/ingest/framing/preprocessor.h"
#include "framing_fakes.h"
#include "support/time_points.h"

namespace fq::ingest::framing {
namespace {

using testing::FakeRuntime;

using fq::testing::kNanos2024;

// The two lists run in parallel: times[i] belongs to lines[i], and a dropped line has an entry in
// neither.
struct Out {
  std::vector<std::string> lines;
  std::vector<int64_t> times;  // -1 for no time
};

Out Split(Preprocessor& p, std::string_view chunk) {
  Out out;
  for (const auto& l : p.Process(chunk).lines) {
    out.lines.emplace_back(l.Log);
    // An absent time must be told from a real one, and -1 can't clash with the 2024 times used
    // here.
    out.times.push_back(l.Timestamp ? UnixNanos(*l.Timestamp) : -1);
  }
  return out;
}

TEST(ContainerTime, AcceptsOneToNineFractionDigits) {
  struct Case {
    std::string text;
    int64_t nanos;  // -1: refused
  };
  // The fraction is read as a decimal part, so .5 is 500000000 ns and .12 is 120000000 ns, and no
  // fraction at all is accepted. Refused are a tenth digit, a dot with no digit, a missing Z, a
  // space in place of the T, and a day that the month doesn't have.
  const Case cases[] = {
      {"2024-01-02T03:04:05.123456789Z", kNanos2024 + 123456789},
      {"2024-01-02T03:04:05.5Z", kNanos2024 + 500000000},
      {"2024-01-02T03:04:05.12Z", kNanos2024 + 120000000},
      {"2024-01-02T03:04:05Z", kNanos2024},
      {"2024-01-02T03:04:05.1234567891Z", -1},
      {"2024-01-02T03:04:05.Z", -1},
      {"2024-01-02T03:04:05.5", -1},
      {"2024-02-30T03:04:05Z", -1},
      {"2024-01-02 03:04:05Z", -1},
      {"garbage", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseContainerTime(c.text);
    if (c.nanos < 0) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(UnixNanos(*t), c.nanos);
    }
  }
  // Rendering writes no trailing zeros, and no dot when the fraction is zero. Both texts were
  // shown to parse in the table above, so the results can be dereferenced.
  EXPECT_EQ(RenderTime(*ParseContainerTime("2024-01-02T03:04:05.5Z")),
            "2024-01-02 03:04:05.5 +0000 UTC");
  EXPECT_EQ(RenderTime(*ParseContainerTime("2024-01-02T03:04:05Z")),
            "2024-01-02 03:04:05 +0000 UTC");
}

// One container line, what it gives, and the message logged for it.
struct FormatCase {
  std::string name;
  std::string line;
  // When false, the line comes out without a time even if it carries a valid one.
  bool keep_time;
  std::vector<std::string> lines;
  std::vector<int64_t> times;
  // Empty means that the log is not checked, not that it must be empty.
  std::string logged;
};

void RunFormatCases(std::span<const FormatCase> cases, bool cri) {
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime for each case keeps a message logged by an earlier one from satisfying the
    // check below.
    FakeRuntime rt;
    // The CRI and Docker flags are opposites here, so exactly one format is on.
    Preprocessor p = GetPreprocessor(rt, cri, !cri, true, false, c.keep_time);
    // The newline ends the line, so the case tables leave it out.
    auto got = Split(p, c.line + "\n");
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.times, c.times);
    if (!c.logged.empty()) {
      EXPECT_TRUE(rt.logger.Has(c.logged));
    }
  }
}

TEST(DockerFormat, UnwrapsLinesAndLogsWhatItDrops) {
  const std::string line =
      R"({"log":"hello\n","stream":"stdout","time":"2024-01-02T03:04:05.123456789Z"})";
  const FormatCase cases[] = {
      {"time kept", line, true, {"hello\n"}, {kNanos2024 + 123456789}, ""},
      {"time not kept", line, false, {"hello\n"}, {-1}, ""},
      {"short fraction kept",
       R"({"log":"hello\n","stream":"stdout","time":"2024-01-02T03:04:05.5Z"})",
       true,
       {"hello\n"},
       {kNanos2024 + 500000000},
       ""},
      {"escapes resolved", R"({"log":"a \"q\" \u00e9"})", false, {"a \"q\" \xc3\xa9"}, {-1}, ""},
      {"not json",
       "plain text",
       false,
       {},
       {},
       "Unable to extract DockerMode log payload for plain text, err: failed to parse json log "
       "line: plain text err: "},
      {"no log key",
       R"({"msg":"x"})",
       false,
       {},
       {},
       R"(Unable to extract DockerMode log payload for {"msg":"x"}, err: .log field doesn't )"
       R"(exist on json log line: {"msg":"x"} err: <nil>)"},
      {"log not a string",
       R"({"log":5})",
       false,
       {},
       {},
       R"(Unable to extract DockerMode log payload for {"log":5}, err: failed to get .log )"
       R"(field from line: {"log":5} err: )"},
      {"bad time",
       R"({"log":"x","time":"yesterday"})",
       true,
       {},
       {},
       R"(err: failed to parse time "yesterday", err: )"},
  };
  RunFormatCases(cases, false);
}

TEST(CriFormat, UnwrapsLinesAndKeepsPartialsApart) {
  // A partial line, marked P, gives its text just as a full one does when nothing follows it. A
  // time that doesn't parse costs only the time: the text still comes out and the failure is
  // logged.
  const FormatCase cases[] = {
      {"full line",
       "2024-01-02T03:04:05.123456789Z stdout F hello world",
       true,
       {"hello world"},
       {kNanos2024 + 123456789},
       ""},
      {"partial line alone",
       "2024-01-02T03:04:05.123456789Z stderr P hello world",
       false,
       {"hello world"},
       {-1},
       ""},
      {"short fraction",
       "2024-01-02T03:04:05.5Z stdout F x",
       true,
       {"x"},
       {kNanos2024 + 500000000},
       ""},
      {"empty text dropped",
       "2024-01-02T03:04:05.123456789Z stdout F ",
       false,
       {},
       {},
       "Unable to extract containerd log payload for 2024-01-02T03:04:05.123456789Z stdout F "},
      {"not CRI dropped",
       "hello world",
       false,
       {},
       {},
       "Unable to extract containerd log payload for hello world"},
      {"bad time kept without time",
       "yesterday stdout F x",
       true,
       {"x"},
       {-1},
       R"(Failed when apply extract option, err: failed to parse time "yesterday", err: )"},
  };
  RunFormatCases(cases, true);
}

TEST(ContainerFormats, ConfigurationTestTriesDockerThenCriThenTheLine) {
  FakeRuntime rt;
  rt.config_test = true;
  // Neither format is asked for; the configuration-test flag alone makes the preprocessor try
  // them. The second line fails as Docker, which is logged, before it is read as CRI, and the
  // third fits neither and passes unchanged.
  Preprocessor p = GetPreprocessor(rt, false, false, true, false, false);
  auto got = Split(p,
                   "{\"log\":\"from docker\"}\n"
                   "2024-01-02T03:04:05.123456789Z stdout F from cri\n"
                   "plain line\n");
  EXPECT_EQ(got.lines, (std::vector<std::string>{"from docker", "from cri", "plain line"}));
  EXPECT_TRUE(rt.logger.Has("Unable to extract DockerMode log payload for 2024-01-02T03:04:05"));
}

TEST(ContainerFormats, CriWinsOverDockerAndKeepTimeIsAnnounced) {
  FakeRuntime rt;
  Preprocessor p = GetPreprocessor(rt, true, true, true, false, true);
  // The line is not JSON, so Docker unwrapping would have dropped it. Getting "x" shows that CRI
  // was used.
  EXPECT_EQ(Split(p, "2024-01-02T03:04:05Z stdout F x\n").lines, std::vector<std::string>{"x"});
  EXPECT_TRUE(rt.logger.Has(
      "Preprocessor for k8s/containerd will be applied with extract timestamp option"));
}

}  // namespace
}  // namespace fq::ingest::framing
