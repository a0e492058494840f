/*
 * Checks that the ratio processor counts matches of a success and a failure pattern into two
 * histograms and reports them once per interval. A fake clock drives the interval and a capturing
 * collector receives the reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/metrics/histogram/multi_histogram.h"
#include "fq/workflow/rules/rules.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;

// Both patterns contain done, so one line can count on each side. The default interval divides the
// one hour retention evenly, which the histograms need in order to be built.
RatioProcessorConfig Config(std::shared_ptr<hist::StatCollector> sc, Duration interval = 60s) {
  return {.tag = "tag",
          .logical_source = "app",
          .success_prefix = "group|logins_success",
          .success_pattern = Regex::MustCompile("ok|done"),
          .failure_prefix = "group|logins_failure",
          .failure_pattern = Regex::MustCompile("fail|done"),
          .interval = interval,
          .retention = 1h,
          .collector = std::move(sc)};
}

TEST(RatioProcessor, CountsSuccessesAndFailuresPerInterval) {
  Env env;
  auto sc = std::make_shared<CaptureCollector>();
  auto p = NewRatioProcessor(env.Static(), "wf-src-logins", Config(sc));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "wf-src-logins-ratio-processor");
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  // A second Start is accepted and logs its message again, hence the count of two below.
  ASSERT_TRUE((*p)->Start(head));
  EXPECT_EQ(env.log->Count("wf-src-logins-ratio-processor started for success prefix: "
                           "group|logins_success, failure prefix: group|logins_failure"),
            2u);
  // ok, fail, both ("done"), neither.
  for (auto line : {"login ok", "login fail", "login done", "other", "ok again"}) {
    auto log = Raw(line);
    EXPECT_FALSE((*p)->Process(log).StopProcessing);
  }
  // The reporting timer must be armed before the clock moves, or the advance could pass unnoticed
  // and no report would come.
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  env.clock.Advance(60s);
  ASSERT_TRUE(sc->WaitFor(1));
  const auto got = sc->Merged();
  // Successes are login ok, login done and ok again; failures are login fail and login done.
  EXPECT_EQ(got.at("group|logins_success.count"), 3);
  EXPECT_EQ(got.at("group|logins_failure.count"), 2);
  EXPECT_TRUE(got.contains("group|logins_success.anomaly2"));
  const auto h = (*p)->Health();
  EXPECT_TRUE(h.Status.empty());
  EXPECT_TRUE(h.Metrics.empty());
  ASSERT_TRUE((*p)->Stop(Background()));
}

TEST(RatioProcessor, FailedBuildKeepsMatchingAndCountsNothing) {
  Env env;
  auto sc = std::make_shared<CaptureCollector>();
  // An hour is no whole number of 7 s intervals: neither child can be built.
  auto p = NewRatioProcessor(env.Static(), "wf-src-logins", Config(sc, 7s));
  ASSERT_TRUE(p);
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  auto log = Raw("login ok");
  // Without histograms the line still passes, and Start and Stop still succeed.
  EXPECT_FALSE((*p)->Process(log).StopProcessing);
  ASSERT_TRUE((*p)->Stop(Background()));
}

}  // namespace
}  // namespace fq::workflow::rules::test
