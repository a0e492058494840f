#include "fq/graph/diagnostic/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/channel.h"
#include "fq/graph/diagnostic/collector.h"
#include "support/capture_logger.h"

namespace fq::graph::diagnostic {
namespace {

using namespace std::chrono_literals;

// Keeps the emitted "node-health-reported" payloads and signals each one.
class RecordingBus final : public model::EventManager {
 public:
  bool Emit(const model::EventData& event) override {
    if (event.Type == model::kNodeHealthReportedEvent) {
      if (const auto* items = event.Payload.As<NodeHealthItems>()) {
        std::lock_guard lock(mu);
        reports.push_back(*items);
        (void)emitted.TrySend(1);
      }
    }
    return true;
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    ++subscribed;
    return {};
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {
    ++unsubscribed;
  }
  // Waits for the next report (real time bound only as a safety net).
  bool NextReport() { return emitted.ReceiveFor(30s).has_value(); }

  std::mutex mu;
  std::vector<NodeHealthItems> reports;
  Channel<int> emitted{16};
  int subscribed = 0, unsubscribed = 0;
};

class FixedReporter final : public Reporter {
 public:
  fq::Health Health() override {
    return {"ok",
            ValueMap{{"component", Value("mask")}, {"m.in_items.count.one_minute", Value(2.0)}}};
  }
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  std::shared_ptr<NodeDiagnosticsManager> Make() {
    DiagnosticsView rt{"org", "cfg-1", "tag", bus, factory, log.logger, &clock};
    auto m = NewManager(rt, "host-a", nullptr);
    EXPECT_TRUE(m);
    return *m;
  }
  static std::shared_ptr<model::DiagnosticReportConfiguration> Conf(
      WallTime until, Duration interval,
      std::map<std::string, std::pair<WallTime, Duration>> clusters = {}) {
    auto c = std::make_shared<model::DiagnosticReportConfiguration>();
    c->EnabledUntil = until;
    c->ReportInterval = interval;
    for (auto& [k, v] : clusters) {
      auto e = std::make_shared<model::DiagnosticReportConfigurationCluster>();
      e->EnabledUntil = v.first;
      e->ReportInterval = v.second;
      c->Clusters[k] = e;
    }
    return c;
  }
  void Tick(Duration d) {
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.Advance(d);
    ASSERT_TRUE(bus->NextReport());
  }

  FakeClock clock;
  fq::test::CaptureLogger log;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
};

TEST_F(DiagnosticsTest, ReportsEveryIntervalAndOnceMoreOnStop) {
  auto m = Make();
  EXPECT_EQ(m->Name(), "NodeDiagnosticsManager");
  m->Register("m", std::make_shared<FixedReporter>());
  ASSERT_TRUE(m->Start(Background()));
  ASSERT_TRUE(m->Start(Background()));
  EXPECT_EQ(bus->subscribed, 1);
  EXPECT_TRUE(log.Has("NodeDiagnosticsManager started with initReportConf: {1m0s "))
      << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(m->Health().Status, kHealthOK);
  Tick(60s);
  {
    std::lock_guard lock(bus->mu);
    ASSERT_EQ(bus->reports.size(), 1u);
    ASSERT_EQ(bus->reports[0]->size(), 1u);
    auto& item = *(*bus->reports[0])[0];
    EXPECT_EQ(item.DataType().Name, "diagnostic");
    const Value* health = item.GetData()->Find("_health");
    ASSERT_NE(health, nullptr);
    const ValueMap* h = health->AsMap();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(*h->Find("name"), Value("m"));
    EXPECT_EQ(*h->Find("component"), Value("mask"));
    EXPECT_EQ(*h->Find("type"), Value("agentNodeHealth"));
    EXPECT_EQ(*h->Find("status"), Value("ok"));
    EXPECT_EQ(*h->Find("running"), Value(true));
    ASSERT_NE(h->Find("properties"), nullptr);
  }
  EXPECT_TRUE(m->Stop(Background()));
  EXPECT_EQ(m->Health().Status, kHealthNOK);
  std::lock_guard lock(bus->mu);
  EXPECT_EQ(bus->reports.size(), 2u);  // the last report
  EXPECT_EQ(bus->unsubscribed, 1);
}

TEST_F(DiagnosticsTest, StopWithoutStartOnlySignalsDone) {
  auto m = Make();
  EXPECT_TRUE(m->Stop(Background()));
  EXPECT_EQ(bus->unsubscribed, 0);
  EXPECT_TRUE(bus->reports.empty());
}

TEST_F(DiagnosticsTest, ConfigurationPrecedenceAndExpiry) {
  const WallTime now = clock.Now();
  struct Case {
    std::string name;
    std::shared_ptr<model::DiagnosticReportConfiguration> conf;
    Duration want;
  };
  std::vector<Case> cases = {
      {"agent's cluster entry wins",
       Conf(now + 1h, 30s, {{"cfg-1", {now + 1h, 10s}}, {"*", {now + 1h, 20s}}}), 10s},
      {"then the wildcard", Conf(now + 1h, 30s, {{"*", {now + 1h, 20s}}}), 20s},
      {"expired and zero entries are skipped",
       Conf(now + 1h, 30s, {{"cfg-1", {now - 1s, 10s}}, {"*", {now + 1h, Duration::zero()}}}), 30s},
      {"expired global settings change nothing", Conf(now - 1s, 30s), 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus = std::make_shared<RecordingBus>();  // the last report of the previous case stays there
    auto m = Make();
    m->Register("m", std::make_shared<FixedReporter>());
    ASSERT_TRUE(m->Start(Background()));
    m->ApplyReportConfiguration(c.conf);
    Tick(60s);  // the new settings take effect at the next tick
    EXPECT_EQ(m->ActiveInterval(), c.want);
    (void)m->Stop(Background());
  }
}

TEST_F(DiagnosticsTest, IdenticalConfigurationTwiceAndResetAfterUntil) {
  const WallTime now = clock.Now();
  auto m = Make();
  m->Register("m", std::make_shared<FixedReporter>());
  ASSERT_TRUE(m->Start(Background()));
  m->ApplyReportConfiguration(Conf(now + 90s, 10s));
  EXPECT_TRUE(log.Has("manager's final newReportConf: &{interval:10s until:"))
      << ::testing::PrintToString(log.Messages());
  Tick(60s);
  EXPECT_EQ(m->ActiveInterval(), 10s);
  EXPECT_FALSE(log.Has("Diagnostics report configuration changed"));  // nothing to compare yet
  // The same again is ignored, so it is not pending and the interval runs until `until`.
  m->ApplyReportConfiguration(Conf(now + 90s, 10s));
  Tick(10s);
  EXPECT_EQ(m->ActiveInterval(), 10s);
  Tick(10s);
  Tick(10s);  // now past until: back to 60 s
  EXPECT_EQ(m->ActiveInterval(), 60s);
  (void)m->Stop(Background());
}

// With tracing on, a configuration that differs from the remembered one is written beside it; an
// identical one changes nothing and writes nothing.
TEST_F(DiagnosticsTest, ChangedConfigurationIsTracedWithTheOldOne) {
  fq::test::CaptureLogger trace{{.trace = true}};
  DiagnosticsView rt{"org", "cfg-1", "tag", bus, factory, trace.logger, &clock};
  auto m = NewManager(rt, "host-a", nullptr);
  ASSERT_TRUE(m);
  const WallTime now = clock.Now();
  (*m)->ApplyReportConfiguration(Conf(now + 90s, 10s));
  (*m)->ApplyReportConfiguration(Conf(now + 90s, 10s));
  EXPECT_EQ(trace.Count("Diagnostics report configuration changed"), 0u);
  (*m)->ApplyReportConfiguration(Conf(now + 90s, 20s));
  (*m)->ApplyReportConfiguration(nullptr);
  std::vector<std::string> changes;
  for (const auto& line : trace.Messages()) {
    if (line.starts_with("Diagnostics report configuration changed (-old +new): ")) {
      changes.push_back(line);
    }
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_THAT(changes[0], ::testing::HasSubstr("\n- &{EnabledUntil:"));
  EXPECT_THAT(changes[0], ::testing::HasSubstr("ReportInterval:10s"));
  EXPECT_THAT(changes[0], ::testing::HasSubstr("ReportInterval:20s"));
  EXPECT_THAT(changes[1], ::testing::EndsWith("\n+ <nil>"));
}

// A call metered in one step lands on the input counters and those of its path, whichever
// path's counters were made first (the default path's first is the usual layout).
TEST(IOMetricCollectorTest, ACallMeteredInOneStepCountsOnItsPath) {
  for (bool default_first : {true, false}) {
    SCOPED_TRACE(default_first ? "default path first" : "named path first");
    FakeClock clock;
    IOMetricCollector c("tag", "n", clock);
    if (!default_first) c.MeterThrough(1, 10, "named", 1, 20);
    c.MeterThrough(1, 5, "", 1, 7);
    c.MeterThrough(2, 6, "", 2, 8);
    if (default_first) c.MeterThrough(1, 10, "named", 1, 20);
    c.MeterRawOutputByPath(1, 3, "");
    const std::map<std::string, double> want = {
        {"n.in_items.count.one_minute", 4},        {"n.in_bytes.sum.one_minute", 21},
        {"n.out_items.count.one_minute", 4},       {"n.out_bytes.sum.one_minute", 18},
        {"n.named.out_items.count.one_minute", 1}, {"n.named.out_bytes.sum.one_minute", 20},
    };
    EXPECT_EQ(c.Report(), want);
    c.Stop();
  }
}

}  // namespace
}  // namespace fq::graph::diagnostic
