/*
 * Tests the timing lines written by spans and the fatal end of a task whose function throws. Span
 * tests send the default logger to a file, choose by source file name which callers are traced,
 * and compare caller and message exactly. Task failures end the process, so they run as death
 * tests that match the exit code and the text on standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/runtime/span.h"
#include "fq/runtime/start_task.h"
#include "support/temp_dir.h"

namespace fq::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Spans write through the default logger; its output goes to a file read back here.
class SpanTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLogFilePath(path_.string()); }
  // Trace settings belong to the process rather than the fixture, so they are emptied and switched
  // off for the next test.
  void TearDown() override { log::UpdateTraceFiles(std::vector<std::string>{}, false); }
  // "<caller>\t<message>" of every line.
  std::vector<std::string> Lines() {
    DefaultInstance().Sync();
    std::ifstream in(path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      auto first = line.find('\t');
      auto second = line.find('\t', first + 1);
      // A traced line has a field, DEBUG, the caller and the message, split by tabs; the first two
      // are cut off. Other lines are kept whole, so an unexpected one shows up in the comparison.
      out.push_back(line.substr(first + 1, 6) == "DEBUG\t" ? line.substr(second + 1) : line);
    }
    return out;
  }

  fq::test::TempDir dir_{"fq_span"};
  const fs::path path_ = dir_.path() / "span.log";
  FakeClock clock_;
};

TEST_F(SpanTest, TrackTexts) {
  log::UpdateTraceFiles(std::vector<std::string>{"task_span_test"}, true);
  Context ctx = Background(clock_);
  MonoTime start = clock_.MonotonicNow();
  // One nanosecond short of 2 ms, to show that latency is cut down to 1ms and not rounded.
  clock_.Advance(1'999'999ns);
  // The expected callers are offsets from this number: +1, +3, +4 and +7. Adding or removing a
  // line between here and the last TrackWithError, even a comment, breaks them.
  const int line = __LINE__ + 1;
  Track(ctx, "es.bulk", start);
  Track(ctx, "es.bulk", start, "a", std::string("b"));
  std::optional<Error> no_error;
  TrackWithError(ctx, "s3.put", start, nullptr, "bucket");
  TrackWithError(ctx, "s3.put", start, &no_error);
  std::optional<Error> failed = Errorf("access denied");
  clock_.Advance(3s);
  TrackWithError(ctx, "s3.put", start, &failed, "bucket", "key");
  const std::string caller = "runtime/task_span_test.cpp:";
  // A null error pointer and an empty optional both count as success. The last call comes 3 s
  // later, at 3001.999999 ms, which is cut to 3001ms.
  EXPECT_THAT(
      Lines(),
      ElementsAre(caller + std::to_string(line) + "\tOperation:es.bulk latency:1ms ",
                  caller + std::to_string(line + 1) + "\tOperation:es.bulk latency:1ms a, b",
                  caller + std::to_string(line + 3) +
                      "\tOperation:s3.put latency:1ms success:true bucket, err: <nil>",
                  caller + std::to_string(line + 4) +
                      "\tOperation:s3.put latency:1ms success:true , err: <nil>",
                  caller + std::to_string(line + 7) +
                      "\tOperation:s3.put latency:3001ms success:false bucket, key, "
                      "err: access denied"));
}

TEST_F(SpanTest, NothingWhenTracingIsOffOrTheCallerIsNotTraced) {
  Context ctx = Background(clock_);
  MonoTime start = clock_.MonotonicNow();
  Track(ctx, "off", start);
  TrackWithError(ctx, "off", start, nullptr);
  // the filter applies to the file that called the span, not to the span's own header
  log::UpdateTraceFiles(std::vector<std::string>{"span.h"}, true);
  Track(ctx, "elsewhere", start);
  EXPECT_THAT(Lines(), IsEmpty());
}

void CrashInTask(int how) {
  static Vars vars;
  vars.Set("FQ_FATAL_SELF_LOG_FLUSH_SLEEP", "0s");
  DefaultLoggerOptions options;
  // Descriptor 2 is standard error, the stream that EXPECT_EXIT matches its pattern against.
  options.writer = std::make_shared<FdWriter>(2);
  options.vars = &vars;
  static auto logger = NewDefaultLogger(options);
  logger->DisableTaskDumpOnFatal();
  Task task = StartTask(*logger, "pipeline-manager", [how] {
    if (how == 0) throw std::runtime_error("index out of range");
    if (how == 1) throw Errorf("nil map");
    logger->Panic("unexpected state %d", 3);
  });
  // Keeps the function from returning before the task fails; a plain return would fail the death
  // test.
  task.Join();
}

TEST(StartTaskDeathTest, EscapingFailureIsFatal) {
  // This style runs the test binary anew for the child, so threads already started in this process
  // do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CrashInTask(0), ::testing::ExitedWithCode(1),
              "\tFATAL\t[^\t]+\tpipeline-manager panicked with err: index out of range, "
              "stack trace:\n[^\n]+\n");
  EXPECT_EXIT(CrashInTask(1), ::testing::ExitedWithCode(1),
              "\tFATAL\t[^\t]+\tpipeline-manager panicked with err: nil map, stack trace:\n");
  // Panic logs its own line first, with this file as the caller, and the escaping failure then
  // adds the fatal one.
  EXPECT_EXIT(CrashInTask(2), ::testing::ExitedWithCode(1),
              "\tPANIC\truntime/task_span_test.cpp:[0-9]+\tunexpected state 3\n"
              "[^\n]*\tFATAL\t[^\t]+\tpipeline-manager panicked with err: unexpected state 3, "
              "stack trace:\n");
}

TEST(StartTask, NormalReturnEndsQuietly) {
  auto logger = NewDefaultLogger();
  bool ran = false;
  // Join comes before ran is read, since the task writes it through a reference.
  StartTask(*logger, "quiet", [&ran] { ran = true; }).Join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace fq::runtime
