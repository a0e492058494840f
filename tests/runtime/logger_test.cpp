/*
 * Drives the default logger through its levels, formatting, tracing, link masking, hooks and file
 * output, up to the calls that throw or end the process. Most tests use a logger that writes to
 * memory under a fake clock, so whole lines can be compared. Hooks count the lines written so far,
 * which turns the order of recording, flushing and writing into something a test can check. Fatal
 * runs in a child process, with its output on standard error.
 */
#include "fq/runtime/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/runtime/secure_logging.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fq::test::MemoryWriter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A logger writing to memory at a fixed time (2024-01-01T00:00:00Z, in UTC).
class LoggerTest : public ::testing::Test {
 protected:
  // With TZ at UTC the times end in Z. The two switches are removed because one inherited from the
  // caller's environment could turn colour on and put escape codes into the level column.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::unsetenv("FQ_USE_LOCAL_LOGGER");
    ::unsetenv("FQ_MODE");
  }
  // The options point to the fixture's clock and settings, so the logger must not outlive the
  // fixture. Each call uses the current writer_, which lets a test swap the writer and then build
  // a new logger.
  std::unique_ptr<DefaultLogger> Make() {
    DefaultLoggerOptions options;
    options.writer = writer_;
    options.clock = &clock_;
    options.vars = &vars_;
    return NewDefaultLogger(options);
  }
  // The message part of each line written.
  std::vector<std::string> Messages() const {
    // Cuts a line at its tabs into time, level, caller and message and keeps the second and
    // fourth, so "...\tINFO\tfile:1\thello\n" becomes "INFO hello". A line with fewer than four
    // columns is returned whole, and a tab inside a message would cut it short.
    std::vector<std::string> out;
    for (const auto& line : writer_->lines()) {
      std::vector<std::string> cols;
      std::stringstream in(line);
      std::string col;
      while (std::getline(in, col, '\t')) cols.push_back(col);
      out.push_back(cols.size() >= 4 ? cols[1] + " " + cols[3] : line);
    }
    for (auto& m : out) {
      // The split is at tabs only, so the last column still carries the newline of the line.
      if (!m.empty() && m.back() == '\n') m.pop_back();
    }
    return out;
  }

  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  FakeClock clock_;
  Vars vars_;
};

TEST_F(LoggerTest, LineNamesTheCallerOfEveryForm) {
  auto logger = Make();
  Logger& as_interface = *logger;
  // The logged position is compared with this number, so the call has to stay on the very next
  // line; the same holds for line_b and line_c.
  const int line_a = __LINE__ + 1;
  logger->Info("started %s", "pusher");
  const int line_b = __LINE__ + 1;
  as_interface.Warn("plain");
  const int line_c = __LINE__ + 1;
  logger->InfoC(Context(), "with context %d", 3);
  EXPECT_THAT(writer_->lines(),
              ElementsAre("2024-01-01T00:00:00.000Z\tINFO\truntime/logger_test.cpp:" +
                              std::to_string(line_a) + "\tstarted pusher\n",
                          "2024-01-01T00:00:00.000Z\tWARN\truntime/logger_test.cpp:" +
                              std::to_string(line_b) + "\tplain\n",
                          "2024-01-01T00:00:00.000Z\tINFO\truntime/logger_test.cpp:" +
                              std::to_string(line_c) + "\twith context 3\n"));
}

TEST_F(LoggerTest, PackageFunctionsNameTheirCaller) {
  fq::test::TempDir dir("fq_default_logger");
  const std::string path = dir.Path("fernquill.log");
  // The package functions use the process-wide logger and not the fixture's memory writer, so its
  // output is sent to a file that the test can read back.
  log::SetLogFilePath(path);
  const int line = __LINE__ + 1;
  log::Info("via package %s", "function");
  DefaultInstance().Sync();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("\tINFO\truntime/logger_test.cpp:" + std::to_string(line) +
                              "\tvia package function\n"));
}

TEST_F(LoggerTest, SetLogFilePathRotatesExistingFileAtOnce) {
  fq::test::TempDir temp("fq_logger_file");
  const fs::path& dir = temp.path();
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the logger finds it.
  std::ofstream(dir / "fernquill.log") << "previous run\n";
  FakeClock clock(std::chrono::sys_days(std::chrono::year(2024) / 1 / 31) + 23h + 59min + 58s +
                  123ms);
  DefaultLoggerOptions options;
  options.writer = writer_;
  options.clock = &clock;
  options.vars = &vars_;
  auto logger = NewDefaultLogger(options);
  logger->Info("to the console");
  logger->SetLogFilePath((dir / "fernquill.log").string());
  // The old file is moved aside when the path is set, not at the first write: a new, empty file is
  // already there. The old content gets the clock's time in its name, with dashes instead of
  // colons, as in 23-59-58.123.
  EXPECT_EQ(fs::file_size(dir / "fernquill.log"), 0u);
  std::ifstream rotated(dir / "fernquill-2024-01-31T23-59-58.123.log");
  std::string previous((std::istreambuf_iterator<char>(rotated)), {});
  EXPECT_EQ(previous, "previous run\n");
  logger->Info("to the file");
  logger->Sync();
  std::ifstream current(dir / "fernquill.log");
  std::string text((std::istreambuf_iterator<char>(current)), {});
  EXPECT_THAT(text, ::testing::MatchesRegex("2024-01-31T23:59:58.123Z\tINFO\truntime/"
                                            "logger_test.cpp:[0-9]+\tto the file\n"));
  // Setting a path moves the output over: the second message went to the file and not to the
  // earlier writer as well.
  EXPECT_THAT(Messages(), ElementsAre("INFO to the console"));
}

TEST_F(LoggerTest, LevelGateAndSelfLogRecordAfterWrite) {
  auto logger = Make();
  std::vector<std::string> events;
  // The number of lines at the time of the call shows that the hook runs after the write; it would
  // be one lower otherwise. Messages below the level reach neither the writer nor the hook.
  logger->SetRecordSelfLogFunc([&](std::string_view text, Level level) {
    events.push_back(std::string(*LevelName(level)) + ":" + std::string(text) + " after " +
                     std::to_string(writer_->lines().size()) + " lines");
  });
  logger->SetLevel(Level::kWarn);
  logger->Debug("d");
  logger->Info("i");
  logger->Warn("w %d", 1);
  logger->Error("e");
  EXPECT_THAT(Messages(), ElementsAre("WARN w 1", "ERROR e"));
  EXPECT_THAT(events, ElementsAre("warn:w 1 after 1 lines", "error:e after 2 lines"));
  // The vector that the hook refers to is destroyed before the logger, so the hook is taken off
  // first.
  logger->SetRecordSelfLogFunc(NoOpRecordSelfLog);
}

TEST_F(LoggerTest, FormatWithoutArgumentsIsWrittenUnchanged) {
  auto logger = Make();
  logger->SetLevel(Level::kDebug);
  // Without arguments the text is not treated as a format, so the stray "%d" survives. DebugOnce
  // does format in that case, which is why its expected text goes through Sprintf.
  logger->Info("100% sure %d");
  logger->Info("%d%% of %s", 5, "lines");
  logger->DebugOnce("50% off");
  EXPECT_THAT(Messages(),
              ElementsAre("INFO 100% sure %d", "INFO 5% of lines", "DEBUG " + Sprintf("50% off")));
  // Makes sure that the expectation above really tells formatted text from unchanged text.
  EXPECT_NE(Sprintf("50% off"), "50% off");
}

TEST_F(LoggerTest, SetLevelWithName) {
  struct Case {
    const char* name;
    Level level;
  };
  // Names are matched without regard to case but are not trimmed, so " warn" is unknown. An
  // unknown name selects info, and "panic" counts as unknown although the level exists.
  const Case cases[] = {{"debug", Level::kDebug},  {"WARN", Level::kWarn},
                        {"Error", Level::kError},  {"fatal", Level::kFatal},
                        {"info", Level::kInfo},    {" warn", Level::kInfo},
                        {"warn ", Level::kInfo},   {"panic", Level::kInfo},
                        {"verbose", Level::kInfo}, {"", Level::kInfo}};
  auto logger = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from error makes the fall back to info visible; a call that merely kept the old
    // level would fail.
    logger->SetLevel(Level::kError);
    logger->SetLevelWithName(c.name);
    EXPECT_EQ(logger->level(), c.level);
    EXPECT_EQ(logger->DebugOn(), c.level == Level::kDebug);
  }
  EXPECT_FALSE(LevelName(Level::kPanic));
  EXPECT_FALSE(LevelFromName("panic"));
}

TEST_F(LoggerTest, SecureLoggingMasksLinks) {
  struct Case {
    const char* message;
    const char* written;
  };
  // The keyword may end a longer word, as in "forget", but a separator has to follow it, so
  // "Getexample.com/path" is left alone. Quotes around a link are masked with it. Capitals are not
  // part of a link: a host or path that starts with one is kept, and masking stops at the first
  // one further on, as in "lowerUpper".
  const Case cases[] = {
      {"Get example.com/api/v1?x=1&y=2 failed", "Get <POSSIBLE LINK REDACTED> failed"},
      {"GET \"https://api.example.com/v1/orgs/-/confs\"", "GET <POSSIBLE LINK REDACTED>"},
      {"could not forget cache.local/key=a", "could not forget <POSSIBLE LINK REDACTED>"},
      {"Post http://10.0.0.1:8080/x", "Post http://10.0.0.1:8080/x"},  // a colon ends the host
      {"Post 10.0.0.1/push", "Post <POSSIBLE LINK REDACTED>"},
      {"url: host/path", "url: <POSSIBLE LINK REDACTED>"},
      {"URL host/path", "URL <POSSIBLE LINK REDACTED>"},
      {"Get example.com/Upper", "Get example.com/Upper"},
      {"Get example.com/lowerUpper", "Get <POSSIBLE LINK REDACTED>Upper"},
      {"Get Example.com/path", "Get Example.com/path"},
      {"Getexample.com/path", "Getexample.com/path"},
      {"no link here", "no link here"},
  };
  auto logger = Make();
  logger->Info("Get example.com/before");
  logger->EnableSecureLogging();
  std::vector<std::string> expected = {"INFO Get example.com/before"};
  for (const auto& c : cases) {
    logger->Info(c.message);
    expected.push_back(std::string("INFO ") + c.written);
  }
  // Keyword and link come from different arguments here, so the masking must work on the finished
  // text and not on the format.
  logger->Warn("%s %s", "Get", "host/with-arg");
  expected.push_back("WARN Get <POSSIBLE LINK REDACTED>");
  EXPECT_EQ(Messages(), expected);
}

TEST(SecureLogging, PatternCompilesAndBadPatternIsAnError) {
  ASSERT_TRUE(LinkRedactor()) << LinkRedactor().error().message();
  // The character class is not closed, so compiling fails. In the second case the pattern is
  // valid, but its replacement names a group that does not exist.
  auto bad = Redactor::New("((?i:get) [a-z", "$1 x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to compile secure logging pattern"));
  auto bad_group = Redactor::New("(get) x", "$2");
  EXPECT_FALSE(bad_group);
}

TEST_F(LoggerTest, TraceRule) {
  struct Case {
    const char* name;
    const char* trace_files;  // FQ_TRACE_FILES
    Level level;
    bool forced;
    bool written;
  };
  // Members are separated by commas, trimmed, and looked for anywhere in
  // "runtime/logger_test.cpp". An empty member matches any path, so "nothing," traces this file,
  // while an entirely empty setting traces nothing. Unless forced, tracing also needs the debug
  // level.
  const Case cases[] = {
      {"star", "*", Level::kDebug, false, true},
      {"two names, one matches", "other_file.cpp, logger_test", Level::kDebug, false, true},
      {"directory and stem", "runtime/logger_", Level::kDebug, false, true},
      {"no match", "other_file.cpp,pusher", Level::kDebug, false, false},
      {"level info, not forced", "*", Level::kInfo, false, false},
      {"level fatal, forced", "*", Level::kFatal, true, true},
      {"empty member matches all", "nothing,", Level::kDebug, false, true},
      {"no trace files", "", Level::kDebug, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each row keeps earlier lines out; it has to be in place before Make picks
    // it up.
    writer_ = std::make_shared<MemoryWriter>();
    vars_.Set("FQ_TRACE_FILES", c.trace_files);
    auto logger = Make();
    logger->SetLevel(c.level);
    // Passes the same names again, this time with forcing on. Splitting an empty string yields no
    // names, so the last row forces an empty set, which still traces nothing.
    if (c.forced) {
      std::vector<std::string> files;
      std::stringstream in(c.trace_files);
      std::string f;
      while (std::getline(in, f, ',')) files.push_back(f);
      logger->UpdateTraceFiles(files, true);
    }
    logger->Trace("traced %d", 1);
    logger->TraceC(Context(), "traced %d", 2);
    if (c.written) {
      EXPECT_THAT(Messages(), ElementsAre("DEBUG traced 1", "DEBUG traced 2"));
    } else {
      EXPECT_THAT(writer_->lines(), IsEmpty());
    }
  }
}

TEST_F(LoggerTest, DefaultTraceFilesOnlyReplaceWhenSet) {
  vars_.Set("FQ_TRACE_FILES", "");
  auto logger = Make();
  EXPECT_FALSE(logger->TraceOn());
  logger->UpdateTraceFiles(std::vector<std::string>{" logger_test "}, true);
  logger->SetDefaultTraceFiles();  // empty setting: the forced set stays
  EXPECT_TRUE(logger->TraceOn());
  logger->Trace("kept");
  vars_.Set("FQ_TRACE_FILES", "pusher");
  logger->SetDefaultTraceFiles();  // replaces the set and clears forcing
  EXPECT_FALSE(logger->TraceOn());
  // At debug the level no longer holds the line back, so its absence is due to the file set alone.
  logger->SetLevel(Level::kDebug);
  logger->Trace("not in the set");
  EXPECT_THAT(Messages(), ElementsAre("DEBUG kept"));
}

TEST_F(LoggerTest, DebugOnceWritesEachTextOnce) {
  auto logger = Make();
  // Nothing is written at info, but the text is already marked as seen, so the same call at debug
  // stays silent too. What is remembered is the formatted text: "item 1" and "item 2" are separate
  // entries although they share a format.
  logger->DebugOnce("marked while at info");
  logger->SetLevel(Level::kDebug);
  logger->DebugOnce("marked while at info");
  logger->DebugOnce("item %d", 1);
  logger->DebugOnce("item %d", 1);
  logger->DebugOnce("item %d", 2);
  EXPECT_THAT(Messages(), ElementsAre("DEBUG item 1", "DEBUG item 2"));
}

TEST_F(LoggerTest, PanicRecordsFlushesWritesThenThrows) {
  auto logger = Make();
  std::vector<std::string> events;
  logger->SetRecordSelfLogFunc([&](std::string_view text, Level level) {
    events.push_back("record " + std::string(*LevelName(level)) + " " + std::string(text) +
                     " lines=" + std::to_string(writer_->lines().size()));
  });
  logger->SetFlushSelfLogFunc(
      [&] { events.push_back("flush lines=" + std::to_string(writer_->lines().size())); });
  logger->SetLevel(Level::kError);
  bool thrown = false;
  // Panic is called two lines below, and its line must carry that number.
  const int line = __LINE__ + 2;
  try {
    logger->Panic("bad state %d", 7);
  } catch (const PanicError& e) {
    thrown = true;
    EXPECT_STREQ(e.what(), "bad state 7");
  }
  EXPECT_TRUE(thrown);
  // Both hooks run before the line is written, hence zero lines. Panic is recorded as fatal, as
  // the panic level has no name of its own.
  EXPECT_THAT(events, ElementsAre("record fatal bad state 7 lines=0", "flush lines=0"));
  ASSERT_THAT(writer_->lines(), SizeIs(1));
  EXPECT_THAT(writer_->lines()[0], ::testing::EndsWith("\tPANIC\truntime/logger_test.cpp:" +
                                                       std::to_string(line) + "\tbad state 7\n"));
  EXPECT_EQ(writer_->syncs(), 1);

  // filtered out above the panic level, yet the caller is still stopped
  logger->SetLevel(Level::kFatal);
  EXPECT_THROW(logger->Panic("quiet"), PanicError);
  EXPECT_THAT(writer_->lines(), SizeIs(1));
  // The filtered call threw without running the hooks again.
  EXPECT_THAT(events, SizeIs(2));
}

TEST_F(LoggerTest, ErrorLineHasNoStack) {
  auto logger = Make();
  logger->Error("e");
  const auto lines = writer_->lines();
  ASSERT_THAT(lines, SizeIs(1));
  // A stack would follow the line and add further newlines.
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
}

TEST_F(LoggerTest, ColourOnlyUnderTheSwitches) {
  auto plain = Make();
  plain->Info("x");
  ::setenv("FQ_MODE", " Local ", 1);
  // Built and used while the variable is set, so the result does not depend on which of the two
  // moments reads it.
  auto coloured = Make();
  coloured->Info("y");
  ::unsetenv("FQ_MODE");
  ::setenv("FQ_USE_LOCAL_LOGGER", "0", 1);
  auto off = Make();
  off->Info("z");
  ::unsetenv("FQ_USE_LOCAL_LOGGER");
  auto lines = writer_->lines();
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_THAT(lines[0], HasSubstr("\tINFO\t"));
  EXPECT_THAT(lines[1], HasSubstr("\t\x1b[34mINFO\x1b[0m\t"));
  EXPECT_THAT(lines[2], HasSubstr("\tINFO\t"));
}

// Fails on each write with a fixed text, which the next test expects to find on standard error.
class FailingWriter final : public LogWriter {
 public:
  Result<void> Write(std::string_view) override { return Errorf("write fernquill.log: no space"); }
};

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  DefaultLoggerOptions options;
  options.writer = std::make_shared<FailingWriter>();
  options.clock = &clock_;
  options.vars = &vars_;
  auto logger = NewDefaultLogger(options);
  ::testing::internal::CaptureStderr();
  // The failure is not passed to the caller, who only sees a normal return; the report is stamped
  // with the logger's own clock.
  logger->Info("lost line");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "2024-01-01T00:00:00.000Z write error: write fernquill.log: no space\n");
}

TEST(FatalPause, FromSetting) {
  struct Case {
    const char* value;
    Duration pause;
  };
  // Text that is not a duration falls back to 100ms, including "5", which has no unit, while a
  // bare "0" is accepted. Negative values become zero, and units add up, so "1m30s" is 90 seconds.
  const Case cases[] = {{"", 100ms},  {"abc", 100ms}, {"5", 100ms},     {"0", 0ms}, {"0s", 0ms},
                        {"-1s", 0ms}, {"2s", 2s},     {"250ms", 250ms}, {"1h", 1h}, {"1m30s", 90s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Vars vars;
    vars.Set("FQ_FATAL_SELF_LOG_FLUSH_SLEEP", c.value);
    EXPECT_EQ(FatalPause(vars), c.pause);
  }
}

// Hooks and lines all go to standard error, so the death test sees their order.
void WriteStderr(std::string_view text) {
  // Writes straight to the descriptor without buffering, so the output keeps its order and is not
  // lost at exit. The result is ignored, as there is nowhere to report it.
  [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
}

[[noreturn]] void FatalToStderr(bool with_context) {
  static Vars vars;
  // An invalid value selects the default pause of 100ms, as FatalPause shows above.
  vars.Set("FQ_FATAL_SELF_LOG_FLUSH_SLEEP", "abc");
  DefaultLoggerOptions options;
  options.writer = std::make_shared<FdWriter>(2);
  options.vars = &vars;
  static auto logger = NewDefaultLogger(options);
  logger->SetRecordSelfLogFunc([](std::string_view text, Level level) {
    WriteStderr("record " + std::string(*LevelName(level)) + " [" + std::string(text) + "]\n");
  });
  logger->SetFlushSelfLogFunc([] { WriteStderr("flush\n"); });
  // The latch holds Fatal back until the witness task is running, since it could otherwise be
  // missing from the list of tasks. The task then waits on a channel that nothing sends to, so it
  // stays alive until the process exits.
  static std::latch running(1);
  static Task task = StartNamedTask("fatal-witness", [] {
    running.count_down();
    Channel<int> never;
    (void)never.Receive(Context());
  });
  running.wait();
  // FatalC does not return, so the call below is reached only without a context.
  if (with_context) logger->FatalC(Context(), "cannot go on: %v", Errorf("disk full"));
  logger->Fatal("cannot go on: %v", Errorf("disk full"));
}

TEST(FatalDeathTest, RecordsPausesFlushesWritesAndExits) {
  // This style runs the test program again for the child instead of only forking, so threads left
  // by earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The task list is logged and recorded first, then the message is recorded and flushed, and only
  // then is its own line written. The logger has no fake clock here, so the time is matched
  // loosely. The final pattern requires further text after the fatal line.
  EXPECT_EXIT(FatalToStderr(false), ::testing::ExitedWithCode(1),
              "INFO\truntime/logger_test.cpp:[0-9]+\tRunning tasks at fatal exit:\n"
              "fatal-witness \\(tid [0-9]+\\)\n"
              "record info \\[Running tasks at fatal exit:\nfatal-witness \\(tid [0-9]+\\)\\]\n"
              "record fatal \\[cannot go on: disk full\\]\n"
              "flush\n"
              "[^\n]*\tFATAL\truntime/logger_test.cpp:[0-9]+\tcannot go on: disk full\n"
              "[^\n]+\n");
  // The variant with a context needs only the part that shows the order of recording, flushing and
  // writing.
  EXPECT_EXIT(FatalToStderr(true), ::testing::ExitedWithCode(1),
              "record fatal \\[cannot go on: disk full\\]\nflush\n[^\n]*\tFATAL\t");
}

}  // namespace
}  // namespace fq::runtime
