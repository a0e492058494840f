/*
 * Checks how registries hold counters and gauges and give them out, as a Snapshot of groups with
 * attributes or as a plain label-to-value map from Values. Instruments are built with BuildCounter
 * or BuildGauge, handed to Register, and read back through both forms. Later tests cover the
 * manager, which finds or creates registries by name, and the publishing of the default registry
 * as expvar data. That default registry is shared by the whole process, so tests that fill it also
 * empty it.
 */
#include "fq/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/clock.h"
#include "fq/metrics/internal/stats_server_state.h"
#include "fq/metrics/stats_server.h"
#include "support/capture_logger.h"
#include "test_support.h"

namespace fq::metrics {
namespace {

using fq::test::CaptureLogger;
using ::testing::HasSubstr;
using testing::TagRuntime;

// Gives nanoseconds since the epoch, the unit in which observations carry their timestamp.
int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(Registry, SnapshotGroupsCountersAndGaugesWithAttributesOnly) {
  CaptureLogger log;
  FakeClock clock;
  auto reg = NewRegistry("workflow", *log.logger, clock);
  EXPECT_EQ(reg->Name(), "workflow-MetricsRegistry");
  EXPECT_TRUE(reg->Snapshot()->Groups.empty());

  TagRuntime rt("t");
  auto counter = *BuildCounter(rt, {"lines", "count"}).Build();
  counter->Add(7);
  auto gauge = BuildGauge(rt, {"agent", "cpu"}).Build();
  gauge->Set(1.23556);
  // A null attribute keeps this counter out of Snapshot, while Values still lists it.
  auto bare = *BuildCounter(rt, {"bare"}).WithAttr(nullptr).Build();
  bare->Add(2);
  int batch_runs = 0;
  // Snapshot runs batch functions before it reads the instruments, so a gauge can be refreshed
  // just in time. Here 1.23556 becomes 2.23556, which is reported rounded to two decimals as 2.24.
  reg->AddBatchFunc("refresh", [&] {
    ++batch_runs;
    gauge->Set(gauge->Get() + 1);
  });
  reg->Register({counter, gauge, bare});

  auto snap = reg->Snapshot();
  EXPECT_EQ(batch_runs, 1);
  ASSERT_EQ(snap->Groups.size(), 2u);
  std::map<std::string, double> values;
  for (const auto& g : snap->Groups) {
    ASSERT_EQ(g->Observations.size(), 1u);
    EXPECT_EQ(g->Observations[0]->Timestamp, Nanos(clock.Now()));
    // Counter labels join their parts with a dot and gauge labels with a slash, which gives
    // "lines.count" and "agent/cpu".
    values[g->Attributes->Name] = *g->Observations[0]->FloatValue;
    if (g->Attributes->Name == "lines.count") {
      // Compares pointers: the group shares the counter's attribute object instead of holding an
      // equal one.
      EXPECT_EQ(g->Attributes, counter->Attr());
    }
  }
  EXPECT_EQ(values.at("lines.count"), 7);
  EXPECT_EQ(values.at("agent/cpu"), 2.24);  // refreshed by the batch function, then rounded

  EXPECT_EQ(reg->Values().at("bare"), 2);  // without attributes: listed, not snapshotted

  reg->RemoveBatchFunc("refresh");
  reg->Snapshot();
  // Still 1 although Values and a second Snapshot ran in between: Values does not run batch
  // functions, and a removed one is not called again.
  EXPECT_EQ(batch_runs, 1);
}

TEST(Registry, DuplicateLabelKeepsTheFirstAndRegistersTheRest) {
  CaptureLogger log;
  auto reg = NewRegistry("r", *log.logger);
  TagRuntime rt("t");
  auto a = *BuildCounter(rt, {"same"}).Build();
  auto a_attr = a->Attr();
  auto b = *BuildCounter(rt, {"same"}).Build();
  auto after = *BuildCounter(rt, {"after"}).Build();
  a->Add(1);
  // The second "same" is logged and skipped without ending the call, so "after" behind it still
  // gets in.
  reg->Register({a, b, after});
  EXPECT_EQ(log.Count("failed to register metric label: same to r-MetricsRegistry, skipping metric "
                      "registration, err: duplicate metric: same"),
            1u);
  auto values = reg->Values();
  EXPECT_EQ(values.size(), 2u);  // "after" is registered too
  // The value is that of a, which was raised to 1; b stayed at 0.
  EXPECT_EQ(values.at("same"), 1);
  auto snap = reg->Snapshot();
  ASSERT_EQ(snap->Groups.size(), 2u);
  for (const auto& g : snap->Groups) {
    if (g->Attributes->Name == "same") {
      EXPECT_EQ(g->Attributes, a_attr);  // the first item's attributes stay
    }
  }
}

TEST(Registry, DeregisterStopsInstrumentsAndStopEmptiesTheRegistry) {
  CaptureLogger log;
  FakeClock clock;
  auto reg = NewRegistry("r", *log.logger, clock);
  TagRuntime rt("t");
  // A counter with a rate window keeps a timer on the clock it is given, so the fake clock can
  // show whether its task is running. The plain counter arms none.
  auto windowed = *BuildCounter(rt, {"w"}).WithClock(clock).WithRate(kOneMinute).Build();
  auto plain = *BuildCounter(rt, {"p"}).Build();
  windowed->Add(3);
  plain->Add(3);
  reg->Register({windowed, plain});
  EXPECT_EQ(clock.Armed(), 1u);

  reg->Deregister({windowed});
  EXPECT_EQ(clock.Armed(), 0u);  // the ticking task ended
  // Deregistering also resets the instrument, so a caller that needs the final count must read it
  // first.
  EXPECT_EQ(windowed->Get(), 0);
  ASSERT_EQ(reg->Snapshot()->Groups.size(), 1u);

  // Stop treats the remaining instruments as Deregister does: plain drops from 3 to 0 and leaves
  // the registry.
  ASSERT_TRUE(reg->Stop(Background()));
  EXPECT_EQ(plain->Get(), 0);
  EXPECT_TRUE(reg->Snapshot()->Groups.empty());
  reg->Register({plain});  // still usable
  EXPECT_EQ(reg->Snapshot()->Groups.size(), 1u);
}

// Two components with one label: the one whose registration was skipped leaves the other's
// instrument, count and attributes alone when it deregisters.
TEST(Registry, DeregisterOfASkippedDuplicateKeepsTheFirst) {
  CaptureLogger log;
  auto reg = NewRegistry("r", *log.logger);
  TagRuntime rt("t");
  auto first = *BuildCounter(rt, {"error", "count"}).Build();
  auto second = *BuildCounter(rt, {"error", "count"}).Build();
  first->Add(4);
  second->Add(1);
  reg->Register({first});
  reg->Register({second});
  // Removal goes by the instrument and not by its label. Matching on "error.count" alone would
  // throw out first and reset its 4.
  reg->Deregister({second});
  EXPECT_EQ(first->Get(), 4);
  EXPECT_EQ(reg->Values(), (std::map<std::string, double>{{"error.count", 4}}));
  auto snap = reg->Snapshot();
  ASSERT_EQ(snap->Groups.size(), 1u);
  EXPECT_EQ(snap->Groups[0]->Attributes, first->Attr());
  reg->Deregister({first});
  EXPECT_TRUE(reg->Values().empty());
}

TEST(RegistryManager, NamesLookupsRemovalAndStop) {
  CaptureLogger log;
  RegistryManager m(*log.logger);
  EXPECT_EQ(m.Name(), "MetricsRegistryManager");
  // The default registry is found under its full name. The short name "expvar" is a different key
  // and creates a second registry, although both report the same Name().
  EXPECT_EQ(m.GetOrCreate("expvar-MetricsRegistry"), DefaultRegistry());
  EXPECT_EQ(DefaultRegistry()->Name(), "expvar-MetricsRegistry");
  auto second = m.GetOrCreate("expvar");
  EXPECT_NE(second, DefaultRegistry());
  EXPECT_EQ(second->Name(), "expvar-MetricsRegistry");
  EXPECT_EQ(log.Count("Added registry: expvar"), 1u);
  EXPECT_EQ(m.GetOrCreate("expvar"), second);

  const std::vector<std::string> names = {"a", "b"};
  // GetAll gives one handle over both registries, so a single Register puts the counter into each
  // of them. The lookups below return those same registries, since they already hold it.
  auto coll = m.GetAll(names);
  ASSERT_EQ(coll.registries().size(), 2u);
  TagRuntime rt("t");
  auto c = *BuildCounter(rt, {"c"}).Build();
  coll.Register({c});
  EXPECT_EQ(m.GetOrCreate("a")->Values().size(), 1u);
  EXPECT_EQ(m.GetOrCreate("b")->Values().size(), 1u);

  m.Remove(Background(), "nope");
  EXPECT_EQ(log.Count("Registry: nope does not exist"), 1u);
  m.Remove(Background(), "a");
  EXPECT_EQ(log.Count("Removed registry: a"), 1u);

  auto d = *BuildCounter(rt, {"default.one"}).Build();
  DefaultRegistry()->Register({d});
  // Stopping the manager empties the default registry as well as the ones it created.
  ASSERT_TRUE(m.Stop(Background()));
  EXPECT_TRUE(DefaultRegistry()->Values().empty());
  EXPECT_TRUE(m.GetOrCreate("b")->Values().empty());
}

TEST(PublishExpvar, PublishesDefaultRegistryValuesAndOnboarding) {
  // Values published while the server counts as not started are dropped, so the flag has to be set
  // before PublishExpvar. It is put back at the end because it is process-wide.
  exp::internal::SetStartedForTesting(true);
  TagRuntime rt("t");
  auto c = *BuildCounter(rt, {"exp", "count"}).WithAttr(nullptr).Build();
  c->Add(5);
  auto g = BuildGauge(rt, {"exp", "gauge"}).Build();
  g->Set(0.125);
  DefaultRegistry()->Register({c, g});
  PublishExpvar([] { return true; });
  const std::string doc = exp::DebugVarsDocument();
  EXPECT_THAT(doc, HasSubstr("\"metrics.registry.expvar\":{"));
  EXPECT_THAT(doc, HasSubstr("\"exp.count\":5"));
  // 0.125 rounds up to 0.13 at two decimals. The counter without attributes appears too, as it
  // does in Values.
  EXPECT_THAT(doc, HasSubstr("\"exp/gauge\":0.13"));
  EXPECT_THAT(doc, HasSubstr("\"onboarding\":true"));
  DefaultRegistry()->Deregister({c, g});
  exp::internal::SetStartedForTesting(false);
}

}  // namespace
}  // namespace fq::metrics
