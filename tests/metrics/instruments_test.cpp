/*
 * Checks counters and gauges built from a runtime, a list of labels and optional settings. The
 * tests go through a builder and read the result back through Label, Attr, Get, String or the
 * metric behind InternalMetric. Windowed counters can take a FakeClock, so a test moves time by
 * hand and sees how many tasks are still armed on it. Building a counter can be refused and gives
 * a result to check first, while a built gauge is used directly.
 */
#include "fq/metrics/instruments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/clock.h"
#include "fq/runtime/host.h"
#include "test_support.h"

namespace fq::metrics {
namespace {

using std::chrono::seconds;
using testing::TagRuntime;

TEST(CounterBuilder, LabelsAttributesAndRateWindows) {
  const std::string host = runtime::Hostname();
  struct Case {
    std::vector<std::string> labels;
    RateType rate;
    std::string label;
    Duration period;  // zero: no window
  };
  // The expected period is the window divided by the default 20 buckets: one minute gives 60 / 20
  // = 3 s, one hour 3600 / 20 = 180 s.
  const Case cases[] = {
      {{"success", "count"}, kNoRate, "success.count", Duration(0)},
      {{"success", "count"}, kOneMinute, "success.count.one_minute", seconds(3)},
      {{"success", "count"}, kFiveMinutes, "success.count.five_minutes", seconds(15)},
      {{"success", "count"}, kTenMinutes, "success.count.ten_minutes", seconds(30)},
      {{"success", "count"}, kOneHour, "success.count.one_hour", seconds(180)},
  };
  TagRuntime rt("prod");
  FakeClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = BuildCounter(rt, c.labels);
    // The setters change b itself, so their return values can be dropped and Build still sees the
    // rate and the clock.
    b.WithRate(c.rate).WithClock(clock);
    auto counter = b.Build();
    ASSERT_TRUE(counter) << counter.error().message();
    EXPECT_EQ((*counter)->Label(), c.label);
    auto attr = (*counter)->Attr();
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->Name, c.label);
    // The runtime's tag leads the source and the host fills two fields, so the expectation is put
    // together from Hostname() and holds on any machine.
    EXPECT_EQ(attr->Source, "prod|stat|" + host + "|agent|" + host);
    EXPECT_EQ(attr->SourceType, "agent");
    EXPECT_EQ(attr->SourceName, host);
    auto* window = dynamic_cast<RateWindowCounter*>((*counter)->InternalMetric().get());
    if (c.period == Duration(0)) {
      EXPECT_EQ(window, nullptr);
      EXPECT_NE(dynamic_cast<metricreg::StandardCounter*>((*counter)->InternalMetric().get()),
                nullptr);
    } else {
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(window->window().resolution(), 20);
      EXPECT_EQ(window->window().TickPeriod(), c.period);
    }
  }
}

TEST(CounterBuilder, BuildingTwiceAppendsTheSuffixTwice) {
  TagRuntime rt("t");
  auto b = BuildCounter(rt, {"a", "count"});
  b.WithRate(kOneMinute);
  EXPECT_EQ((*b.Build())->Label(), "a.count.one_minute");
  // Build leaves the suffixed label in the builder, so the second call starts from
  // a.count.one_minute and appends again.
  EXPECT_EQ((*b.Build())->Label(), "a.count.one_minute.one_minute");
}

TEST(CounterBuilder, ResolutionAndRefusedWindows) {
  TagRuntime rt("t");
  FakeClock clock;
  auto ok = BuildCounter(rt, {"x"}).WithClock(clock).WithRateAndResolution(kOneMinute, 6).Build();
  ASSERT_TRUE(ok);
  auto* window = dynamic_cast<RateWindowCounter*>((*ok)->InternalMetric().get());
  ASSERT_NE(window, nullptr);
  // 60 s over 6 buckets.
  EXPECT_EQ(window->window().TickPeriod(), seconds(10));

  EXPECT_FALSE(BuildCounter(rt, {"x"}).WithRateAndResolution(kOneMinute, -1).Build());
  auto fallback = BuildCounter(rt, {"x"}).WithRateAndResolution(kOneMinute, 0).Build();
  ASSERT_TRUE(fallback);  // zero means the default of 20 buckets
  EXPECT_EQ(
      dynamic_cast<RateWindowCounter*>((*fallback)->InternalMetric().get())->window().resolution(),
      20);
  // WithRate only passes the builder on; an unknown rate is refused when Build runs.
  EXPECT_FALSE(BuildCounter(rt, {"x"}).WithRate(5).Build());
  EXPECT_FALSE(BuildCounter(rt, {"x"}).WithRate(-1).Build());
}

TEST(CounterBuilder, AbsentAttributesAreAllowed) {
  TagRuntime rt("t");
  auto c = BuildCounter(rt, {"x"}).WithAttr(nullptr).Build();
  ASSERT_TRUE(c);
  // An explicit null is kept and not replaced by generated attributes, so code that reads Attr has
  // to allow for it.
  EXPECT_EQ((*c)->Attr(), nullptr);
  EXPECT_EQ((*c)->Label(), "x");
}

TEST(Counter, AddTruncatesTowardZeroAndStopResets) {
  TagRuntime rt("t");
  auto c = *BuildCounter(rt, {"errors"}).Build();
  // Each amount is cut to an integer before it is added: 2 + 0 - 1 = 1. Cutting only the sum, 2.1,
  // would give 2.
  c->Add(2.7);
  c->Add(0.9);
  c->Add(-1.5);
  EXPECT_EQ(c->Get(), 1);
  // NaN has no integer value and casting it is undefined in C++, so it must add nothing.
  c->Add(std::nan(""));
  EXPECT_EQ(c->Get(), 1);
  c->Add(2);
  EXPECT_EQ(c->String(), "errors: 3.000000");
  c->Stop();
  EXPECT_EQ(c->Get(), 0);

  auto unnamed = *BuildCounter(rt, {}).Build();
  unnamed->Add(3);
  EXPECT_EQ(unnamed->String(), "");
}

TEST(Counter, WindowedCounterCountsTheWindowAndStopEndsItsTask) {
  TagRuntime rt("t");
  FakeClock clock;
  auto c = *BuildCounter(rt, {"req"}).WithClock(clock).WithRate(kOneMinute).Build();
  c->Add(4);
  EXPECT_EQ(c->Get(), 4);
  EXPECT_EQ(clock.Armed(), 1u);
  // Twenty ticks of 3 s pass, which moves the 4 out of the window.
  clock.Advance(seconds(60));
  EXPECT_EQ(c->Get(), 0);
  c->Add(2);
  c->Stop();
  EXPECT_EQ(c->Get(), 0);
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(GaugeBuilder, LabelsJoinedWithSlashAndAttributesFixedAtBuildGauge) {
  const std::string host = runtime::Hostname();
  TagRuntime rt("prod");
  auto b = BuildGauge(rt, {"agent", "cpu"});
  auto g = b.Build();
  EXPECT_EQ(g->Label(), "agent/cpu");
  ASSERT_TRUE(g->Attr());
  EXPECT_EQ(g->Attr()->Name, "agent/cpu");
  // Gauges have systat in the second field where counters have stat.
  EXPECT_EQ(g->Attr()->Source, "prod|systat|" + host + "|agent|" + host);
  EXPECT_EQ(g->Attr()->SourceType, "agent");
  EXPECT_EQ(g->Attr()->SourceName, host);

  auto own = std::make_shared<model::ObservationAttributes>();
  own->Name = "mine";
  auto g2 = BuildGauge(rt, {"a"}).WithAttr(own).Build();
  // Compares pointers: the gauge holds the caller's own object, and building does not write the
  // label into it.
  EXPECT_EQ(g2->Attr(), own);
  EXPECT_EQ(own->Name, "mine");
}

TEST(Gauge, StoredAndComputedValues) {
  TagRuntime rt("t");
  auto stored = BuildGauge(rt, {"mem"}).Build();
  EXPECT_EQ(stored->Get(), 0);
  stored->Set(1.25);
  EXPECT_EQ(stored->Get(), 1.25);
  EXPECT_EQ(stored->String(), "mem: 1.250000");

  double source = 1;
  // The function runs at each Get and captures source by reference, so source must outlive the
  // gauge's use.
  auto computed = BuildGauge(rt, {"cpu"}).WithFunc([&] { return source; }).Build();
  EXPECT_EQ(computed->Get(), 1);
  source = 7.5;
  EXPECT_EQ(computed->Get(), 7.5);
  computed->Set(3);  // ignored, and harmless
  EXPECT_EQ(computed->Get(), 7.5);
}

}  // namespace
}  // namespace fq::metrics
