// The graph's statistics inputs: the periodic ones on the fake clock (first items one interval
// after Start, a last set at Stop, rounding, one timestamp per collection), the container input's
// attributes, and the event-fed ones on the run's event bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "fq/graph/inputs/factory.h"
#include "fq/graph/inputs/stats/tailers.h"
#include "fq/item/batch.h"
#include "fq/model/health_records.h"
#include "fq/platform/docker/client.h"
#include "fq/stats/health/manager.h"
#include "graph/inputs_fakes.h"
#include "stats/fake_engine.h"
#include "support/proc_fixture.h"

namespace fq::graph::inputs::stats {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::Not;
using ::testing::SizeIs;

// A flat copy of what one item held, taken while Process runs, so that a test can check it later
// without keeping the item. An item that lacks a key leaves that field at its default.
struct Seen {
  std::string type, name;
  double value = 0;
  int64_t timestamp = 0;
  std::map<std::string, std::string> attrs;
  std::vector<std::string> member_types;
  std::string source_name;
};

// Keeps what reaches it; Wait blocks (at most 20 s) until enough has.
class RecordingNode final : public InputNode {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "recording"; }
  // Runs on whichever task delivers the item, so the test's task reads the results only through
  // the locked Wait, seen and count. Only the keys compared by the tests are picked out of the
  // item's data.
  void Process(const Context&, item::Item& item) override {
    Seen s;
    s.type = item.DataType().Name;
    if (const ValueMap* d = item.GetData()) {
      for (const auto& [k, v] : *d) {
        if (k == item::key::kName) s.name = std::string(v.AsText().value_or(""));
        // -1 marks a value that is present but not a number, while a missing key leaves 0. The
        // timestamp below follows the same rule.
        if (k == item::key::kValue) s.value = v.AsFloat64().value_or(-1);
        if (k == item::key::kTimestamp) s.timestamp = v.AsInt64().value_or(-1);
        // Only user attributes with a text value are kept; a numeric attribute would not show up
        // in attrs.
        if (auto text = v.AsText(); text && item::IsUserAttributeKey(k)) {
          s.attrs[std::string(k)] = std::string(*text);
        }
      }
    }
    // member_types stays empty both for a plain item and for a multi-item without members, so an
    // empty list alone does not tell the two apart.
    if (dynamic_cast<item::MultiItem*>(&item)) {
      for (item::Item* m : item.Items()) {
        if (m) s.member_types.push_back(m->DataType().Name);
      }
    }
    // The copy is complete before the lock is taken, so the lock covers only the append and the
    // wake-up.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }

  // n is the total since the node was made, not the number still to come: after one item has
  // arrived, Wait(3) needs two more. Items that came before the call count, and false means the
  // time ran out.
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }
  // Returns a copy, so later deliveries do not change what a test is looking at. An element has to
  // be copied out or used within the same expression, because the returned vector is a temporary.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Ties the inputs fixture, a proc tree and a fake container engine to one recording node. Every
// tailer built by Make delivers to that same node, so items of an earlier tailer are still there
// when a second one runs.
struct StatsRun {
  testing::InputsRun r;
  test::ProcFixture proc{2};
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  std::shared_ptr<RecordingNode> node = std::make_shared<RecordingNode>();

  InputsView View() {
    auto rt = r.View();
    rt.proc_root = proc.root().string();
    // The lambda holds its own reference and hands out the same engine each time, so containers or
    // failures set on the fixture's engine also reach tailers that were made earlier.
    rt.container_engine = [e = engine]() -> Result<std::shared_ptr<fq::stats::ContainerEngine>> {
      return std::shared_ptr<fq::stats::ContainerEngine>(e);
    };
    return rt;
  }
  // Builds the input through the factory but does not start it. An interval of 0 leaves the choice
  // to the input, which for ContainerStats gives 60 s.
  Result<std::shared_ptr<ingest::Tailer>> Make(std::string_view type, Duration interval) {
    model::SourceDef def;
    def.Type = std::string(type);
    def.StatCollectionInterval = interval;
    return NewTailer(View(), node, {}, nullptr, {}, def);
  }
};

TEST(StatsInputs, SystemStatsFirstItemsAfterOneIntervalAndALastSetAtStop) {
  StatsRun s;
  auto made = s.Make("SystemStats", 1s);
  ASSERT_TRUE(made) << made.error().message();
  auto tailer = std::dynamic_pointer_cast<PeriodicTailer>(*made);
  ASSERT_NE(tailer, nullptr);
  EXPECT_EQ(tailer->Name(), "fq-system-stats-tailer");
  EXPECT_EQ(tailer->registry()->Name(), "fq-system-stats-tailer-MetricsRegistry");
  // The clock may already have timers armed, so the test waits for one more than this count.
  // Advancing before the tailer has armed its own timer could leave the tick unseen and the Wait
  // below would run out.
  const size_t armed = s.r.run.clock.Armed();
  ASSERT_TRUE(tailer->Start(Background()));
  ASSERT_TRUE(tailer->Start(Background()));  // a second Start does nothing
  EXPECT_THAT(s.r.run.health->Reporters(), Contains(Key("fq-system-stats-tailer")));
  ASSERT_TRUE(s.r.run.clock.WaitForArmed(armed + 1));
  EXPECT_EQ(s.node->count(), 0u);  // nothing at Start itself
  s.r.run.clock.Advance(1s);
  ASSERT_TRUE(s.node->Wait(1));
  s.r.run.clock.Advance(500ms);  // before the next tick
  ASSERT_TRUE(tailer->Stop(Background()));
  const auto seen = s.node->seen();
  std::set<std::string> names;
  std::map<int64_t, int> per_time;
  for (const auto& i : seen) {
    EXPECT_EQ(i.type, "metric");
    names.insert(i.name);
    per_time[i.timestamp]++;
  }
  EXPECT_THAT(names, Contains("memory_total.value"));
  EXPECT_THAT(names, Contains("process_count.value"));
  // Two collections (the tick and the last one at Stop), each with one timestamp.
  ASSERT_THAT(per_time, SizeIs(2));
  // The second collection adds the two processors' gauges.
  EXPECT_EQ(per_time.rbegin()->second, per_time.begin()->second + 4);
  // Timestamps are in milliseconds: the tick comes 1000 after Start and the collection at Stop
  // 1500 after it, so they differ by 500.
  EXPECT_EQ(per_time.rbegin()->first - per_time.begin()->first, 500);
  EXPECT_THAT(s.r.run.health->Reporters(), Not(Contains(Key("fq-system-stats-tailer"))));
  EXPECT_EQ(tailer->Health().Metrics.Find("running")->AsBool(), false);
  // A second Stop succeeds as well.
  ASSERT_TRUE(tailer->Stop(Background()));
}

TEST(StatsInputs, ValuesAreRoundedToTwoDecimals) {
  StatsRun s;
  StatsView view = StatsView::From(s.View());
  view.default_registry = metrics::NewRegistry("default", *view.logger, *view.clock);
  // The collect callback captures this map by reference, so it is declared before the tailer and
  // outlives it.
  fq::stats::GaugeMap gauges;
  model::SourceDef def;
  def.Type = "SystemStats";
  // Built directly rather than through the factory, so that the callback can set known values. The
  // clock is never advanced, so the 60 s interval never elapses.
  auto tailer = std::make_shared<PeriodicTailer>(
      view, "rounding", def, s.node, 60s,
      [&](const fq::stats::Registries& r) {
        model::ObservationAttributes a;
        a.Name = "up";
        gauges.Get(r, "up", {"up"}, "t", a)->Set(12.345);
        a.Name = "down";
        gauges.Get(r, "down", {"down"}, "t", a)->Set(-0.125);
      },
      nullptr);
  ASSERT_TRUE(tailer->Start(Background()));
  ASSERT_TRUE(tailer->Stop(Background()));  // the last collection
  std::map<std::string, double> got;
  for (const auto& i : s.node->seen()) got[i.name] = i.value;
  EXPECT_EQ(got["up"], 12.35);
  // -0.125 lies exactly halfway between two results. Getting -0.13 shows that halves round away
  // from zero; rounding to even or upwards would give -0.12.
  EXPECT_EQ(got["down"], -0.13);
}

TEST(StatsInputs, ContainerItemsCarryTheirContainer) {
  StatsRun s;
  s.engine->Add({"0123456789abcdef", {"web"}, "nginx"}, "linux", test::LinuxSample());
  s.engine->Add({"fedcba9876543210", {"db"}, "postgres"}, "linux", test::LinuxSample());
  auto made = s.Make("ContainerStats", 0s);
  ASSERT_TRUE(made) << made.error().message();
  auto tailer = std::dynamic_pointer_cast<PeriodicTailer>(*made);
  EXPECT_EQ(tailer->interval(), 60s);
  ASSERT_TRUE(tailer->Start(Background()));
  ASSERT_TRUE(tailer->Stop(Background()));
  std::set<std::string> images;
  for (const auto& i : s.node->seen()) {
    // Both containers report the same metric name, so the image name is what tells their items
    // apart. The at() call throws if an item came without that attribute.
    if (i.name == "memory_used.value") images.insert(i.attrs.at("imageName"));
  }
  EXPECT_THAT(images, ElementsAre("nginx", "postgres"));

  // An engine that fails a collection: logged, the known gauges still emitted.
  s.engine->FailList("engine down");
  auto again = s.Make("ContainerStats", 60s);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Start(Background()));
  ASSERT_TRUE((*again)->Stop(Background()));
  EXPECT_TRUE(
      s.r.run.log.Has("Failed to collect metrics from container, err: "
                      "error occurred in docker auto discovery err: engine down"));
}

TEST(StatsInputs, ContainerInputNeedsAnEngine) {
  StatsRun s;
  auto rt = s.View();
  rt.container_engine = nullptr;
  // Without an engine of its own the input takes the run's engine client, here one that cannot
  // be made.
  rt.docker_client = []() -> Result<std::shared_ptr<platform::docker::Client>> {
    return Errorf("cannot reach the engine");
  };
  model::SourceDef def;
  def.Type = "ContainerStats";
  // Calls the factory itself, because Make would build a fresh view with the fake engine in it
  // again.
  auto made = NewTailer(rt, s.node, {}, nullptr, {}, def);
  ASSERT_FALSE(made);
  EXPECT_TRUE(s.r.run.log.Has("Failed to initialize docker client"));
}

// The event-fed inputs on the run's real event bus.
struct EventRun {
  model::testing::FakeRun run;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<RecordingNode> node = std::make_shared<RecordingNode>();
  Result<std::shared_ptr<ingest::Tailer>> Make(std::string_view type) {
    model::SourceDef def;
    def.Type = std::string(type);
    return NewTailer(InputsView::From(item::GraphServices{run.Services(), factory}), node, {}, nullptr,
                     {}, def);
  }
  // A synchronous emit runs the handlers before it returns, which lets a test compare counts right
  // after it without waiting.
  void Emit(std::string_view type, model::Payload payload, std::string scope = "") {
    model::EventData e;
    e.Type = std::string(type);
    e.Scope = std::move(scope);
    e.SyncMode = true;
    e.Payload = std::move(payload);
    run.events->Emit(e);
  }
};

TEST(StatsInputs, ComponentHealthBecomesOneMultiItemPerEvent) {
  EventRun e;
  auto t = e.Make("AgentComponentsHealth");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->Name(), "fq-component-health-tailer");
  ASSERT_TRUE((*t)->Start(Background()));
  // Had the second Start subscribed again, each event below would be delivered twice and the count
  // would be 4 instead of 2.
  ASSERT_TRUE((*t)->Start(Background()));
  model::HealthEntry a, b;
  a.Name = "a";
  a.Properties = R"({"k":1})";
  b.Name = "b";
  // Properties that do not parse must not drop the entry: both entries are expected as members of
  // the first item.
  b.Properties = "not json";
  e.Emit(model::kComponentHealthReportedEvent, std::vector<model::HealthEntry>{a, b});
  e.Emit(model::kComponentHealthReportedEvent, std::vector<model::HealthEntry>{});
  e.Emit(model::kComponentHealthReportedEvent, std::string("wrong"));
  // Three events give two items: the list of two entries, and the empty list, which still makes a
  // multi-item. The text payload is only logged.
  ASSERT_EQ(e.node->count(), 2u);  // delivered on the emitter's task
  EXPECT_THAT(e.node->seen()[0].member_types, ElementsAre("health", "health"));
  EXPECT_THAT(e.node->seen()[1].member_types, ElementsAre());
  EXPECT_TRUE(e.run.log.Has("received ComponentHealthReportedEvent with incompatible payload"));
  ASSERT_TRUE((*t)->Stop(Background()));
  e.Emit(model::kComponentHealthReportedEvent, std::vector<model::HealthEntry>{a});
  EXPECT_EQ(e.node->count(), 2u);  // ignored after Stop
}

TEST(StatsInputs, ComponentHealthFedByTheHealthManager) {
  EventRun e;
  struct View final : fq::stats::health::ManagerRuntime {
    std::shared_ptr<runtime::Logger> logger;
    std::shared_ptr<model::EventManager> events;
    std::shared_ptr<runtime::Logger> Logger() const override { return logger; }
    std::shared_ptr<model::EventManager> GetEventManager() const override { return events; }
  } view;
  view.logger = e.run.log.logger;
  view.events = e.run.events;
  // The manager gets a clock of its own, so advancing it drives only the manager's reports. View
  // and clock are declared before the manager and so outlive this function's pointer to it.
  FakeClock clock;
  fq::stats::health::ManagerSettings settings;
  settings.Tag = "tag";
  settings.Host = "host";
  auto manager = fq::stats::health::NewManager(view, model::NoOpHealthForwarder(), settings,
                                               {fq::stats::health::WithClock(clock)});
  ASSERT_TRUE(manager) << manager.error().message();
  ASSERT_TRUE((*manager)->Start(Background()));
  // The manager's timer has to be armed before the clock moves, or the 15 s step could pass
  // without a report.
  ASSERT_TRUE(clock.WaitForArmed(1));
  auto services = e.run.Services();
  services.health_manager = *manager;
  model::SourceDef def;
  def.Type = "AgentComponentsHealth";
  auto t = NewTailer(InputsView::From(item::GraphServices{services, e.factory}), e.node, {}, nullptr,
                     {}, def);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE((*t)->Start(Background()));  // registers the input itself as a reporter
  clock.Advance(15s);                      // the manager's first report
  // The report follows from the manager's timer rather than from an Emit in this test, so the item
  // has to be waited for.
  ASSERT_TRUE(e.node->Wait(1));
  const auto first = e.node->seen()[0];
  ASSERT_FALSE(first.member_types.empty());
  EXPECT_EQ(first.member_types[0], "health");
  ASSERT_TRUE((*t)->Stop(Background()));
  ASSERT_TRUE((*manager)->Stop(Background()));
}

TEST(StatsInputs, NodeHealthAndPipelineStats) {
  EventRun e;
  auto health = e.Make("AgentNodeHealth");
  auto io = e.Make("PipelineIOStats");
  ASSERT_TRUE(health && io);
  ASSERT_TRUE((*health)->Start(Background()));
  ASSERT_TRUE((*io)->Start(Background()));
  // Makes n metric items named m0, m1 and so on, each with its index as the timestamp.
  auto items = [&](int n) {
    item::Items out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          e.factory->CreateMetricItem(Value(ValueMap{}), Sprintf("m%d", i), "value", {}, i));
    }
    return out;
  };
  // A node health event turns its whole batch into one multi-item, here with three members.
  e.Emit(model::kNodeHealthReportedEvent, items(3));
  ASSERT_EQ(e.node->count(), 1u);
  EXPECT_THAT(e.node->seen()[0].member_types, ElementsAre("metric", "metric", "metric"));
  e.Emit(model::kOutgoingStatsFlushedEvent, items(2), "some-scope");
  // Pipeline statistics arrive as separate items: the one multi-item from before plus two metrics
  // makes 3.
  ASSERT_TRUE(e.node->Wait(3));
  std::vector<std::string> names;
  for (const auto& s : e.node->seen()) names.push_back(s.name);
  // The first name is empty because the multi-item carries no name of its own.
  EXPECT_THAT(names, ElementsAre("", "m0", "m1"));
  ASSERT_TRUE((*io)->Stop(Background()));
  ASSERT_TRUE((*health)->Stop(Background()));
  e.Emit(model::kIncomingStatsFlushedEvent, items(1));
  EXPECT_EQ(e.node->count(), 3u);
}

}  // namespace
}  // namespace fq::graph::inputs::stats
