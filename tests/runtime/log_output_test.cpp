/*
 * Checks the text form of a console log line and the rule that decides whether its level is
 * coloured. EncodeLine appends tab-separated time, level, caller and message to a string, followed
 * by optional fields and a stack. The time is printed in the local zone, so the tests pin TZ
 * through a scoped helper.
 */
#include "fq/runtime/log_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "support/time_points.h"

namespace fq::runtime {
namespace {

using fq::testing::Utc;

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Changes the zone of the whole process and restores it on destruction, so it must not overlap
// with other threads that use local time. A previously unset TZ is kept apart from an empty one,
// because the two can mean different zones.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because the setenv that follows may invalidate the pointer returned by getenv.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(EncodeLine, ConsoleLayoutWithLocalZone) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point time;
    std::string_view prefix;
  };
  // POSIX zone strings count hours west of UTC, so "XXX-1" prints as +0100 and "YYY+5:30" as
  // -0530. In the last row 03:00 minus 5:30 falls on the previous day, which is also the previous
  // year. A zero offset prints as Z, and milliseconds are padded to three digits.
  const Case cases[] = {
      // one hour east of UTC
      {"XXX-1", Utc(2024, 5, 1, 9, 20, 30, 456), "2024-05-01T10:20:30.456+0100"},
      {"UTC0", Utc(2024, 5, 2, 9, 20, 30, 7), "2024-05-02T09:20:30.007Z"},
      {"YYY+5:30", Utc(2024, 1, 1, 3, 0, 0, 999), "2023-12-31T21:30:00.999-0530"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    std::string out;
    LineParts parts;
    parts.time = c.time;
    parts.level = Level::kInfo;
    parts.caller_file = "/src/fq/log/foo_test.cpp";
    parts.line = 42;
    parts.message = "message";
    EncodeLine(out, parts);
    EXPECT_EQ(out, std::string(c.prefix) + "\tINFO\tlog/foo_test.cpp:42\tmessage\n");
  }
}

TEST(EncodeLine, FieldsStackAndColour) {
  ScopedTZ tz("UTC0");
  const std::vector<LogField> fields = {{"trace", "a\"b"}, {"span", "c\td"}};
  LineParts parts;
  parts.time = Utc(2024, 6, 1, 0, 0, 0, 0);
  parts.level = Level::kFatal;
  parts.caller_file = "main.cpp";
  parts.line = 7;
  parts.message = "boom";
  parts.fields = fields;
  parts.stack = " 0# main at main.cpp:7";
  std::string out;
  EncodeLine(out, parts);
  // Fields form one JSON object in the order given, with quotes and tabs escaped so that they
  // cannot break the columns. The stack starts on a new line after it.
  EXPECT_EQ(out,
            "2024-06-01T00:00:00.000Z\tFATAL\tmain.cpp:7\tboom\t{\"trace\":\"a\\\"b\","
            "\"span\":\"c\\td\"}\n 0# main at main.cpp:7\n");

  struct Colour {
    Level level;
    std::string_view text;
  };
  // Only the level word is wrapped in an escape sequence and its reset; the tabs and other columns
  // stay as they are.
  const Colour colours[] = {
      {Level::kDebug, "\x1b[35mDEBUG\x1b[0m"}, {Level::kInfo, "\x1b[34mINFO\x1b[0m"},
      {Level::kWarn, "\x1b[33mWARN\x1b[0m"},   {Level::kError, "\x1b[31mERROR\x1b[0m"},
      {Level::kPanic, "\x1b[31mPANIC\x1b[0m"}, {Level::kFatal, "\x1b[31mFATAL\x1b[0m"}};
  for (const auto& c : colours) {
    LineParts p;
    p.time = parts.time;
    p.level = c.level;
    p.colour = true;
    p.caller_file = "a/b.cpp";
    p.line = 1;
    p.message = "m";
    std::string line;
    EncodeLine(line, p);
    EXPECT_EQ(line, "2024-06-01T00:00:00.000Z\t" + std::string(c.text) + "\ta/b.cpp:1\tm\n");
  }
}

TEST(CallerDirFile, LastDirectoryAndName) {
  EXPECT_EQ(CallerDirFile("/work/src/fq/runtime/logger.cpp"), "runtime/logger.cpp");
  EXPECT_EQ(CallerDirFile("runtime/logger.cpp"), "runtime/logger.cpp");
  EXPECT_EQ(CallerDirFile("logger.cpp"), "logger.cpp");
  // With nothing before the slash there is no directory name, so the path is returned whole.
  EXPECT_EQ(CallerDirFile("/logger.cpp"), "/logger.cpp");
}

TEST(ColourSwitch, LocalLoggerOrLocalMode) {
  using O = std::optional<std::string_view>;
  struct Case {
    O use_local_logger;
    O mode;
    bool colour;
  };
  // Either setting is enough to turn colour on, so "0" with mode "local" still gives true. The
  // first accepts a fixed set of spellings, which is why "tRUE" fails, while the mode is trimmed
  // and compared without regard to case.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"1", std::nullopt, true},
      {"t", std::nullopt, true},
      {"T", std::nullopt, true},
      {"TRUE", std::nullopt, true},
      {"true", std::nullopt, true},
      {"True", std::nullopt, true},
      {"tRUE", std::nullopt, false},
      {"yes", std::nullopt, false},
      {"0", std::nullopt, false},
      {std::nullopt, " Local\t", true},
      {std::nullopt, "LOCAL", true},
      {std::nullopt, "locals", false},
      {std::nullopt, "prod", false},
      {"0", "local", true},
      {"false", "remote", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.use_local_logger.value_or("<unset>")) + "/" +
                 std::string(c.mode.value_or("<unset>")));
    EXPECT_EQ(ColourFromSettings(c.use_local_logger, c.mode), c.colour);
  }
}

}  // namespace
}  // namespace fq::runtime
