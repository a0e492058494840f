// The process-test support itself: a sanitizer's report in what the process under test wrote
// to its standard error fails the test that started it.
#include "agent/process_support.h"

#include <gtest/gtest-spi.h>

namespace fq::agent::process {
namespace {

TEST(ProcessSupport, FindsEachSanitizersReport) {
  struct Case {
    const char* name;
    std::string text;
    std::string report;  // the start of what is found; empty: nothing
  };
  const Case cases[] = {
      {"thread",
       "starting\n==================\nWARNING: ThreadSanitizer: data race (pid=7)\n  Write",
       "WARNING: ThreadSanitizer: data race (pid=7)\n  Write"},
      {"address", "==42==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n",
       "==42==ERROR: AddressSanitizer: heap-use-after-free"},
      {"leak", "x\n==42==ERROR: LeakSanitizer: detected memory leaks\n",
       "==42==ERROR: LeakSanitizer: detected memory leaks"},
      {"undefined behaviour",
       "src/fq/base/value.cpp:12:7: runtime error: signed integer overflow\n",
       "src/fq/base/value.cpp:12:7: runtime error: signed integer overflow"},
      {"an agent's own words about errors", "ERROR\tfailed: runtime error: boom\nWARNING: x\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string found = SanitizerReport(c.text);
    if (c.report.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_TRUE(found.starts_with(c.report)) << found;
    }
  }
}

TEST(ProcessSupport, AReportOfTheProcessFailsTheTest) {
  test::TempDir dir("process-support");
  EXPECT_NONFATAL_FAILURE(
      {
        Agent racing(dir.path(), {},
                     {"-c", "echo 'WARNING: ThreadSanitizer: data race (pid=1)' >&2"}, "/bin/sh");
        EXPECT_EQ(racing.WaitExit(std::chrono::seconds(60)), 0);
      },
      "the process reported a sanitizer finding");
  // A clean run fails nothing.
  Agent quiet(dir.path(), {}, {"-c", "echo fine >&2"}, "/bin/sh");
  EXPECT_EQ(quiet.WaitExit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace fq::agent::process
