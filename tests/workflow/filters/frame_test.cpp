/*
 * Runs single filters by hand through Start, Process, Stop and Health and checks what is recorded
 * around their work: the started and stopped log lines, the counters, the last error and the
 * running flag. Each test builds its own Env, so the log lines it counts come from its own filter.
 * Process also works on a filter that was never started, which lets some tests skip Start; where a
 * head is needed, a no-op one takes the pipe's place.
 */
#include "fq/workflow/frame/frame.h"

#include <gtest/gtest.h>

#include "samples/workflow/samples.h"
#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

TEST(WorkflowFrame, StartsAndStopsOnceAndReportsNothingBeforeTheFirstLine) {
  Env env;
  auto f = NewBase64DecodeFilter(env.Rt(), "p-f");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Name(), "p-f-base64-decode-filter");
  // Stop before Start does nothing.
  ASSERT_TRUE((*f)->Stop(Background()));
  EXPECT_FALSE(env.log->Has("stopped"));

  auto h = (*f)->Health();
  EXPECT_EQ(h.Status, "ok");
  // Num gives -1 for an absent key, so a 0 here also shows that the key is reported before any
  // line has run.
  EXPECT_EQ(Num(h, "hit_ratio_last_one_hour"), 0);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 0);
  EXPECT_EQ(h.Metrics.Find("running")->AsBool(), false);
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "base64_decode_filter");

  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  // Starting twice succeeds both times, but only the first call changes the state, so a single
  // started line is logged; the double Stop below mirrors this.
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_EQ(env.log->Count("p-f-base64-decode-filter started"), 1u);
  EXPECT_EQ((*f)->Health().Metrics.Find("running")->AsBool(), true);
  ASSERT_TRUE((*f)->Stop(Background()));
  ASSERT_TRUE((*f)->Stop(Background()));
  EXPECT_EQ(env.log->Count("p-f-base64-decode-filter stopped"), 1u);
}

TEST(WorkflowFrame, CountsEveryErrorAndWritesNineLinesInTenMinutes) {
  Env env;
  auto f = NewGzipDecompressorFilter(env.Rt(), "p-gz", /*required=*/false);
  ASSERT_TRUE(f);
  for (int i = 0; i < 25; ++i) {
    auto line = Line("plain text");
    auto r = (*f)->Process(line);
    EXPECT_FALSE(r.StopProcessing);
    EXPECT_EQ(Raw(line), "plain text");
  }
  auto h = (*f)->Health();
  EXPECT_EQ(Num(h, "error.count"), 25);
  EXPECT_EQ(Num(h, "error.count.ten_minutes"), 25);
  EXPECT_EQ(Num(h, "success.count"), 0);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 25);
  EXPECT_NE(h.Metrics.Find("last_error")->AsText()->find("p-gz-gzip-decompressor-filter"),
            std::string::npos);
  size_t errors = 0;
  // All 25 failures happen without the test moving the fake clock, so they share one ten-minute
  // window: the counters above take all 25 while the log takes 9.
  for (const auto& l : env.log->Lines()) errors += l.starts_with("ERROR") ? 1 : 0;
  EXPECT_EQ(errors, 9u);
}

TEST(WorkflowFrame, AStoppedProcessorReportsTheCountsItEndedWith) {
  Env env;
  auto f = NewGzipDecompressorFilter(env.Rt(), "p-gz", /*required=*/false);
  ASSERT_TRUE(f);
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  for (int i = 0; i < 3; ++i) {
    auto line = Line("plain text");
    (*f)->Process(line);
  }
  ASSERT_TRUE((*f)->Stop(Background()));
  auto h = (*f)->Health();
  EXPECT_EQ(h.Metrics.Find("running")->AsBool(), false);
  EXPECT_EQ(Num(h, "error.count"), 3);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 3);
  // A new start reports live counts again.
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_EQ((*f)->Health().Metrics.Find("running")->AsBool(), true);
}

TEST(WorkflowFrame, AMemberCountsNothingAndReportsAnEmptyRecord) {
  Env env;
  auto f = NewRegexFilter(env.Rt(), "c", Regex::MustCompile("x"), {.sub_filter = true});
  ASSERT_TRUE(f);
  auto line = Line("x");
  EXPECT_FALSE((*f)->Process(line).StopProcessing);
  auto h = (*f)->Health();
  // The status is empty here, not the "ok" that a filter outside a combination reports.
  EXPECT_TRUE(h.Status.empty());
  EXPECT_TRUE(h.Metrics.empty());
}

TEST(WorkflowFrame, TheComponentAdapterRunsAProcessorWithoutAPipe) {
  Env env;
  auto f = NewDefaultLogLevelDetector(env.Rt(), "p");
  ASSERT_TRUE(f);
  auto c = frame::AsComponent(*f);
  EXPECT_EQ(c->Name(), "p-default-log-level-detector");
  ASSERT_TRUE(c->Start(Background()));
  EXPECT_EQ(c->Health().Metrics.Find("running")->AsBool(), true);
  ASSERT_TRUE(c->Stop(Background()));
  EXPECT_EQ(c->Health().Metrics.Find("running")->AsBool(), false);
}

}  // namespace
}  // namespace fq::workflow::filters::test
