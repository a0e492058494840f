/*
 * Checks stack trace recognition at two levels. A StackTracer from GetStackTracer is fed one line
 * at a time through Update, which answers how the line relates to a trace and moves a numeric
 * state that the next line is judged by, so the order of lines matters. Fixture traces then go
 * through a separator with auto-detect and stack traces switched on, which has to turn those
 * answers into whole records.
 */
#include "fq/ingest/framing/stack_tracer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framing_fakes.h"

namespace fq::ingest::framing {
namespace {

using testing::CaptureLogger;
using testing::FakeRuntime;
using testing::Framed;
using testing::Of;

// One line to feed, the answer Update must give for it, and the state it must leave behind for the
// next line.
struct LineStep {
  std::string line;
  LineState state;
  StackState after;
};

TEST(StackTracer, AnswersEachLineOfATrace) {
  using enum LineState;
  struct Case {
    std::string name;
    StackState from;  // reached by the lines before, via the first steps
    std::vector<LineStep> steps;
  };
  // A trace start met in state 0 answers LineInTrace; LineOpensTrace is for a start met while
  // another trace is open, which is what keeps two adjacent traces apart. A closing line still
  // belongs to its trace, though the state is already back at 0 after it. In the ruby case,
  // NameError leads to state 2, the one the java exception line reaches, and not back to 10.
  const Case cases[] = {
      {"java",
       0,
       {{"java.lang.IllegalStateException: boom", LineInTrace, 2},
        {"\tat A.b(A.java:1)", LineInTrace, 3},
        {"done", LineOutsideTrace, 0}}},
      {"two java traces",
       0,
       {{"java.lang.IllegalStateException: boom", LineInTrace, 2},
        {"\tat A.b(A.java:1)", LineInTrace, 3},
        {"java.lang.IllegalStateException: again", LineOpensTrace, 2}}},
      {"python closes",
       0,
       {{"Traceback (most recent call last):", LineInTrace, 4},
        {"  File \"x.py\", line 1", LineInTrace, 5},
        {"    f()", LineInTrace, 4},
        {"ValueError: boom", LineClosesTrace, 0}}},
      {"any Error enters the java state", 0, {{"Connection Error", LineInTrace, 2}}},
      {"ruby reopens",
       0,
       {{"NoMethodError (undefined method):", LineInTrace, 10},
        {"  app/x.rb:1:in `y'", LineInTrace, 10},
        {"NameError (x): there", LineOpensTrace, 2}}},
      {"php thrown in closes",
       0,
       {{"PHP Fatal error:  Uncaught", LineInTrace, 6},
        {"Stack trace:", LineInTrace, 7},
        {"#0 {main}", LineInTrace, 7},
        {"  thrown in /x.php on line 2", LineClosesTrace, 0}}},
      {"go", 0, {{"panic: boom", LineInTrace, 8}, {"main.main()", LineInTrace, 9}}},
      {"plain line", 0, {{"all good", LineOutsideTrace, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logger;
    StackTracer tracer = GetStackTracer(logger, "ALL");
    for (const LineStep& s : c.steps) {
      SCOPED_TRACE(s.line);
      EXPECT_EQ(tracer.Update(s.line), s.state);
      EXPECT_EQ(tracer.State(), s.after);
    }
    EXPECT_TRUE(logger.Lines().empty());
  }
}

TEST(StackTracer, LanguageKeysAreExact) {
  struct Case {
    std::string key;
    bool logged;
    bool python_opens;  // whether a Python trace start is known
  };
  // Keys are case-sensitive. "Java" is unknown, so it is logged and falls back to ALL, which does
  // recognise the Python start; "java" loads a narrower set that does not.
  const Case cases[] = {
      {"ALL", false, true},   {"python", false, true}, {"py", false, true},
      {"java", false, false}, {"Java", true, true},    {"ruby", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CaptureLogger logger;
    StackTracer tracer = GetStackTracer(logger, c.key);
    EXPECT_EQ(logger.Has("No stacktracer exist for given language, fallback to default ALL"),
              c.logged);
    EXPECT_EQ(tracer.Update("Traceback (most recent call last):") == LineState::LineInTrace,
              c.python_opens);
    // Where the Python line was recognised the tracer is in the middle of a trace here, so the
    // reset has something to clear.
    tracer.ResetState();
    EXPECT_EQ(tracer.State(), 0);
  }
}

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<std::string> ReadFixture(const std::string& name) {
  std::ifstream in(std::string(FQ_SOURCE_DIR) + "/tests/fixtures/ingest/traces/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Real traces arrive with ordinary lines around them: the trace comes out as one record, the
// lines around it alone.
TEST(StackTraceGrouping, KeepsRealTracesWhole) {
  for (const std::string name :
       {"java.txt", "python.txt", "php.txt", "go.txt", "ruby.txt", "dart.txt"}) {
    SCOPED_TRACE(name);
    const auto trace = ReadFixture(name);
    ASSERT_FALSE(trace.empty());
    std::string input = "starting worker\n";
    std::string joined;
    for (const auto& line : trace) {
      input += line + "\n";
      // Blank lines are sent to the framer but left out of the expected text, since joining a
      // record drops empty lines.
      if (line.empty()) continue;
      joined += (joined.empty() ? "" : "\n") + line;
    }
    input += "worker stopped\n";
    FakeRuntime rt;
    auto separator = GetSeparator(rt, "", true, true, false, true, true, {}, std::nullopt);
    // Fed one line at a time, as a slow writer would produce them.
    std::vector<std::string> got;
    size_t pos = 0;
    while (pos < input.size()) {
      const size_t nl = input.find('\n', pos);
      // The newline goes along with its line. Each line of input was given one, so find cannot
      // come back without a match.
      auto framed = separator->Process(std::string_view(input).substr(pos, nl + 1 - pos));
      got.insert(got.end(), framed.Lines.begin(), framed.Lines.end());
      pos = nl + 1;
    }
    // The last line may still be held as an open record; passing the time-out and processing empty
    // input lets it out.
    rt.clock.Advance(std::chrono::seconds(1));
    auto last = separator->Process("");
    got.insert(got.end(), last.Lines.begin(), last.Lines.end());
    EXPECT_EQ(got, (std::vector<std::string>{"starting worker", joined, "worker stopped"}));
  }
}

}  // namespace
}  // namespace fq::ingest::framing
