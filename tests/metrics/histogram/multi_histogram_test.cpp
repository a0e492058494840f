/*
 * Drives several histograms that share one ticker and checks that each tick yields a single
 * combined report. Values recorded under a child's prefix go to its layer 0 and are rolled up into
 * layer 1 on a tick, on a forced Rollup or on Stop. The fake clock triggers the ticks and a
 * CaptureCollector keeps the hand-overs in order. The remaining tests cover the collector that is
 * emptied by Peek and the conversion of attributes to tags.
 */
#include "fq/metrics/histogram/multi_histogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/histogram/fakes.h"

namespace fq::metrics::histogram {
namespace {

using namespace std::chrono_literals;
using testing::CaptureCollector;
using ::testing::ElementsAre;
using testing::FakeRuntime;
using ::testing::Pair;

// Layer 0 must have no resolution of its own; the parameter sets that of layer 1, which all
// children have to share.
std::vector<LayerDef> Defs(Duration resolution) {
  return {{.EnabledStats = {kCount}},
          {.StatNamePrefix = "1m",
           .Resolution = resolution,
           .Retention = 1h,
           .EnabledStats = {kCount}}};
}

TEST(MultiHistogram, OneTickHandsOverEveryChildInOneCall) {
  FakeRuntime rt;
  auto sc = std::make_shared<CaptureCollector>();
  auto mh =
      NewMultiHistogram(rt, "ratio", {{"svc|ok", Defs(1min), {}}, {"svc|failed", Defs(1min), {}}},
                        sc, {{"region", "eu"}});
  ASSERT_TRUE(mh) << mh.error().message();
  ASSERT_TRUE((*mh)->Start(Background()));
  // A second Start must not begin a second ticker, which would show up as an extra report below.
  ASSERT_TRUE((*mh)->Start(Background()));
  (*mh)->RecordValue("svc|ok", 1);
  (*mh)->RecordValue("svc|ok", 1);
  (*mh)->RecordValue("svc|failed", 1);
  (*mh)->RecordValue("svc|unknown", 1);   // no such child: dropped
  // Advancing before the timers are armed would let the minute pass unnoticed, and the wait for a
  // report would then fail. In that minute "svc|ok" records two values, so layer 0 counts 2, while
  // layer 1 receives them as one rolled-up value and counts 1.
  ASSERT_TRUE(rt.clock.WaitForArmed(2));  // the shared ticker and the children's ends
  rt.clock.Advance(1min);
  ASSERT_TRUE(sc->WaitFor(1));
  auto r = sc->Reports();
  ASSERT_EQ(r.size(), 1u);
  // Each child reports layer 0 and layer 1 under its own prefix, all in one hand-over.
  EXPECT_THAT(r[0], ElementsAre(Pair("svc|failed.count", 1), Pair("svc|failed_1m.count", 1),
                                Pair("svc|ok.count", 2), Pair("svc|ok_1m.count", 1)));
  EXPECT_THAT(sc->Attrs()[0], ElementsAre(KeyVal{"region", "eu"}));

  // The stop hands over the interval it cuts short, with what was recorded in it.
  (*mh)->RecordValue("svc|ok", 1);
  ASSERT_TRUE((*mh)->Stop(Background()));
  // The repeated Stop must not hand over again, so the total stays at two reports. In the last one
  // "svc|failed" counts 0, since layer 0 starts afresh after each tick.
  ASSERT_TRUE((*mh)->Stop(Background()));
  r = sc->Reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_THAT(r[1], ::testing::Contains(Pair("svc|ok.count", 1)));
  EXPECT_THAT(r[1], ::testing::Contains(Pair("svc|failed.count", 0)));
}

TEST(MultiHistogram, AForcedRollupTakesWhatWasRecordedJustBefore) {
  FakeRuntime rt;
  auto sc = std::make_shared<CaptureCollector>();
  auto mh = NewMultiHistogram(rt, "ratio", {{"svc|ok", Defs(1min), {}}}, sc);
  ASSERT_TRUE(mh);
  ASSERT_TRUE((*mh)->Start(Background()));
  (*mh)->RecordValue("svc|ok", 1);
  (*mh)->RecordValue("svc|ok", 1);
  (*mh)->Rollup(true);  // no tick has routed the values yet
  // The clock has not moved and nothing waits here, so the report must already exist when Rollup
  // returns.
  ASSERT_EQ(sc->Size(), 1u) << "the forced pass hands its report over at once";
  EXPECT_THAT(sc->Reports()[0], ElementsAre(Pair("svc|ok.count", 2), Pair("svc|ok_1m.count", 1)));
  ASSERT_TRUE((*mh)->Stop(Background()));
}

TEST(MultiHistogram, ResolutionsMustMatchAndFailedChildrenAreLeftOut) {
  FakeRuntime rt;
  auto differing =
      NewMultiHistogram(rt, "ratio", {{"a", Defs(1min), {}}, {"b", Defs(30s), {}}}, nullptr);
  ASSERT_FALSE(differing);
  EXPECT_EQ(differing.error().message(),
            "resolutions of each histogram's second layer cannot be different");

  // Only layer 0 is made invalid. The second layers still agree, so the call succeeds, logs the
  // broken child once and carries on with "a".
  auto bad = Defs(1min);
  bad[0].Resolution = 1s;
  auto partial = NewMultiHistogram(rt, "ratio", {{"a", Defs(1min), {}}, {"b", bad, {}}}, nullptr);
  ASSERT_TRUE(partial);
  EXPECT_THAT((*partial)->ChildPrefixes(), ElementsAre("a"));
  EXPECT_EQ(testing::CountAt(*rt.logger, "ERROR",
                             "Failed to create a sub-histogram, err: layer 0 should have 0 "
                             "resolution for actual data points"),
            1u);

  // A single default definition leaves no second layer, and unlike the broken child above this
  // fails the whole call.
  auto short_child = NewMultiHistogram(rt, "ratio", {{"a", {{}}, {}}}, nullptr);
  ASSERT_FALSE(short_child);
}

// A later value for the same name replaces both the number and its attributes, so "a" loses the
// tag it was queued with. Peek empties the store, and a Peek with nothing new returns an empty
// map, not a null one.
TEST(StatCollectorWithResetAfterPeek, KeepsTheLastValueUntilPeeked) {
  StatCollectorWithResetAfterPeek sc;
  sc.EnqueueAll({{"a", 1}, {"b", 2}}, {{"k", "v"}});
  sc.Enqueue({"a", 3, 0}, {});
  auto first = sc.Peek();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at("a")->Value, 3);
  EXPECT_TRUE(first->at("a")->Attrs.empty());
  EXPECT_THAT(first->at("b")->Attrs, ElementsAre(KeyVal{"k", "v"}));
  auto second = sc.Peek();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

// For a repeated key the last value wins, here "eu" over "us". The override key sets the name and
// is kept out of the tags.
TEST(StatAttrsToObservationTags, DimensionsBecomeTagsAndTheOverrideRenames) {
  auto empty = StatAttrsToObservationTags({});
  EXPECT_FALSE(empty.tags);
  EXPECT_FALSE(empty.metadata);
  auto got = StatAttrsToObservationTags(
      {{"region", "us"}, {std::string(kMetricNameOverrideKey), "errors"}, {"region", "eu"}});
  ASSERT_TRUE(got.tags);
  EXPECT_THAT(*got.tags, ElementsAre(Pair("region", "eu")));
  EXPECT_EQ(got.metadata->at("region").Type, "metric_dimension");
  EXPECT_EQ(got.name_override, "errors");
}

}  // namespace
}  // namespace fq::metrics::histogram
