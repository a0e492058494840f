// The base push strategy (names, health, error tracking, streamer) and the outgoing statistics
// its streamer reports through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "fq/destinations/registry.h"
#include "fq/output/outgoing_stats_events.h"
#include "fq/output/send_binding.h"
#include "fq/output/streaming_destination.h"
#include "graph/outputs/support.h"

namespace fq::graph::outputs {
namespace {

// The smallest concrete destination: it ignores the items and queues one entry per call, whose
// send reports success at once. Tests can therefore push an empty span and still exercise the
// base's queue and streamer.
class TestStrategy final : public output::StreamingDestination {
 public:
  using StreamingDestination::StreamingDestination;
  Result<void> BatchPush(item::ItemSpan, const model::PushOptions& o) override {
    // The result of Queue is returned as it is, which is how a caller learns that a stopped
    // streamer refused the push.
    return Queue(output::QueueItem(
        1, [](const Context&, const output::Payload&) { return output::SendOutcome::Sent(); }, o));
  }
};

TEST(BasePushStrategy, HealthKeysAndErrorTracking) {
  testing::Run run;
  TestStrategy s(run.View(), testing::F3("log"), "Test-Strategy:out", "out", "Test");
  // Nothing has been prepared or started yet, and health must still answer. With no error
  // recorded, last_error is the text "<nil>" rather than a missing key.
  auto h = s.Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("component"), Value("push_strategy"));
  EXPECT_EQ(*h.Metrics.Find("last_error"), Value("<nil>"));
  EXPECT_EQ(*h.Metrics.Find("running"), Value(false));
  EXPECT_EQ(*h.Metrics.Find("integration_name"), Value("out"));

  // One failure and then one success, passed as nullopt: both counters below read 1, so the
  // success is not counted as an error.
  s.KeepTrack(Errorf("send failed"));
  s.KeepTrack(std::nullopt);
  h = s.Health();
  EXPECT_EQ(*h.Metrics.Find("last_error"), Value("send failed")) << "a success never clears it";
  EXPECT_EQ(*h.Metrics.Find("error.count"), Value::Float64(1));
  EXPECT_EQ(*h.Metrics.Find("error.count.ten_minutes"), Value::Float64(1));
  EXPECT_EQ(*h.Metrics.Find("last_message"), Value(""));
}

TEST(BasePushStrategy, PrepareMakesStreamerWithFiveWorkersForZero) {
  testing::Run run;
  // The view sets no worker count here, and the streamer ends up with five, read below as its
  // parallelization figure.
  TestStrategy s(run.View(), testing::F3("log"), "Test-Strategy:out", "out", "Test");
  ASSERT_TRUE(s.Stop(Background())) << "stop before start does nothing";
  EXPECT_EQ(s.streamer(), nullptr) << "made by Prepare, not by the constructor";
  ASSERT_TRUE(s.Prepare());
  // The address is kept so that the later checks can tell the same streamer from a newly made one.
  const output::Streamer* made = s.streamer();
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(run.fake.health->Reporters().contains("Test-Strategy:out")) << "nothing started";
  ASSERT_TRUE(s.Prepare());
  EXPECT_EQ(s.streamer(), made) << "a second Prepare makes no other";
  ASSERT_TRUE(s.Start(Background()));
  ASSERT_TRUE(s.Start(Background())) << "idempotent";
  EXPECT_EQ(s.streamer(), made) << "Start makes no streamer";
  // Start registers two reporters, the strategy under its full name and its streamer under a name
  // joined from "Test" and "out". Before Start the strategy's own was absent.
  auto reporters = run.fake.health->Reporters();
  ASSERT_TRUE(reporters.contains("Test-Strategy:out"));
  ASSERT_TRUE(reporters.contains("Test-Streamer-out"));
  EXPECT_EQ(*reporters["Test-Streamer-out"]->Health().Metrics.Find("parallelization"),
            Value::Int(5));
  EXPECT_TRUE(run.fake.log.Has("Test-Strategy:out is started"));
  ASSERT_TRUE(s.BatchPush({}, {}));
  ASSERT_TRUE(s.Stop(Background()));
  EXPECT_FALSE(run.fake.health->Reporters().contains("Test-Strategy:out"));
  auto refused = s.BatchPush({}, {});
  EXPECT_FALSE(refused) << "a stopped streamer refuses";
}

// The workers come with the view the destination is made with; a stopped destination starts
// again over the streamer it was made with.
TEST(BasePushStrategy, WorkersFromTheViewAndARestartAfterStop) {
  testing::Run run;
  output::DestinationView view = run.View();
  // The count has to be in the view before the destination is constructed from it.
  view.workers = 3;
  // Prepared returns a result around the shared pointer, so the reference below needs two stars:
  // one for the checked result, one for the pointer.
  auto made = output::Prepared(
      std::make_shared<TestStrategy>(view, testing::F3("log"), "Test-Strategy:out", "out", "Test"));
  ASSERT_TRUE(made) << made.error().message();
  auto& s = **made;
  EXPECT_EQ(s.workers(), 3);
  const output::Streamer* streamer = s.streamer();
  ASSERT_NE(streamer, nullptr) << "made before Start";
  ASSERT_TRUE(s.Start(Background()));
  auto reporters = run.fake.health->Reporters();
  ASSERT_TRUE(reporters.contains("Test-Streamer-out"));
  EXPECT_EQ(*reporters["Test-Streamer-out"]->Health().Metrics.Find("parallelization"),
            Value::Int(3));
  ASSERT_TRUE(s.Stop(Background()));
  ASSERT_TRUE(s.Start(Background())) << "a stopped graph destination starts again";
  EXPECT_TRUE(s.running());
  EXPECT_EQ(s.streamer(), streamer) << "no second streamer is made";
  ASSERT_TRUE(s.Stop(Background()));
}

// A destination type's create hands its maker a view with the type's workers, and what it
// makes comes back with its streamer made.
TEST(BasePushStrategy, ATypesCreateGivesItsWorkers) {
  struct Settings {
    std::string name;
  };
  // A type is a name, a worker count, a parser from node to settings and a maker from view,
  // features and settings. The settings carry the node's name, so "out" gives the strategy name
  // "Probe-Strategy:out".
  auto type = destinations::MakeDestinationType(
      "probe_output", 4,
      [](const config::v3::Node& node) -> Result<Settings> { return Settings{node.Name}; },
      [](const output::DestinationView& view, const model::Features& features,
         const Settings& settings) -> Result<std::shared_ptr<TestStrategy>> {
        // Passing the new strategy through Prepared is what gives it a streamer before create
        // returns.
        return output::Prepared(std::make_shared<TestStrategy>(
            view, features, "Probe-Strategy:" + settings.name, settings.name, "Probe"));
      });
  testing::Run run;
  config::v3::Node node;
  node.Name = "out";
  auto parsed = type.parse(node);
  ASSERT_TRUE(parsed);
  // This view leaves the worker count alone, so the 4 read below can only have come from the type.
  auto made = type.create(run.View(), testing::F3("log"), *parsed);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->workers(), 4);
  ASSERT_NE((*made)->streamer(), nullptr) << "made with the destination, nothing started";
  EXPECT_FALSE((*made)->running());
}

TEST(BasePushStrategy, WithoutStreamerNameRegistersHealthOnly) {
  testing::Run run;
  // An empty integration name means no streamer. Prepare, Start, TotalBytes and Stop must then all
  // cope with a null streamer, and the "is started" line is not logged.
  TestStrategy s(run.View(), testing::F3("log"), "Backend", "", "");
  ASSERT_TRUE(s.Prepare()) << "nothing to make";
  ASSERT_TRUE(s.Start(Background()));
  EXPECT_TRUE(run.fake.health->Reporters().contains("Backend"));
  EXPECT_EQ(s.streamer(), nullptr);
  EXPECT_EQ(s.TotalBytes(), 0);
  EXPECT_FALSE(run.fake.log.Has("Backend is started"));
  ASSERT_TRUE(s.Stop(Background()));
}

TEST(BasePushStrategy, HostName) {
  testing::Run run;
  TestStrategy s(run.View(), testing::F3("log"), "S", "", "");
  // One item has a source map with the host "src-host"; the other has no source at all and serves
  // for the fallback.
  auto with_host = run.Log("x");
  auto without = run.factory->CreateLogItem(Value(), "x", {});
  auto view = run.factory->NewDefaultFQItem(*with_host);
  auto bare = run.factory->NewDefaultFQItem(*without);
  model::PushOptions preserve{.PreserveOriginalHost = true, .Acks = {}, .Until = {}};
  // Without options the view's host name wins even though the item has a host of its own.
  EXPECT_EQ(s.HostName(nullptr, *view), "host-1");
  EXPECT_EQ(s.HostName(&preserve, *view), "src-host");
  // Preserving falls back to the view's host when the item carries none.
  EXPECT_EQ(s.HostName(&preserve, *bare), "host-1");
  // Two calls asked for the original host, but the notice is logged once.
  EXPECT_EQ(run.fake.log.Count("PreserveOriginalHost is set in PushOptions"), 1u);
}

// Collects the outgoing-statistics events.
class StatsSink final : public model::Subscriber {
 public:
  std::string Name() const override { return "stats-sink"; }
  void ProcessEvent(const model::EventData& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    // The predicate is checked under the lock before sleeping, so events that came earlier count
    // too. After 20 seconds of real time the result is false.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<model::EventData> events;
};

TEST(OutgoingStatsManager, InternalFiguresBecomeMetricItems) {
  testing::Run run;
  auto sink = std::make_shared<StatsSink>();
  // The sink subscribes before the first push, so that an event from any of the three pushes would
  // reach it.
  ASSERT_TRUE(
      run.fake.events->Subscribe(model::kOutgoingStatsFlushedEvent, model::kWildcardScope, sink));
  output::OutgoingStatsEvents m(run.View(), "out", "Port");
  EXPECT_EQ(m.Name(), "Port-Streamer-out");

  // The byte total of 30 is the sum of the two data sets, 10 and 20. The expected items hold the
  // two parts and the line count, three in all, and none for the total.
  model::OutgoingStatsPayload p;
  p.Bytes = 30;
  p.BytesPerDataSet = {{"log", 10}, {"metric", 20}};
  p.Lines = 3;
  m.PushOutgoingMetrics(p, false, false);  // not the internal figures: ignored
  m.PushOutgoingMetrics(model::OutgoingStatsPayload{}, false, true);  // nothing to report
  m.PushOutgoingMetrics(p, false, true);
  ASSERT_TRUE(sink->WaitFor(1));
  // The lock stays held to the end of the test because the references below point into the sink's
  // vector.
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& e = sink->events[0];
  EXPECT_EQ(e.Scope, "*");
  const auto* items = e.Payload.As<item::Items>();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 3u);
  struct Want {
    std::string name, data_type;
    double value;
  };
  // Items are compared by position, so this order is part of the check: bytes per data set first,
  // the line count last.
  const Want want[] = {{"outgoing_bytes.sum", "log", 10},
                       {"outgoing_bytes.sum", "metric", 20},
                       {"outgoing_lines.count", "", 3}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto metric = run.factory->NewMetricItem(*(*items)[i]);
    ASSERT_TRUE(metric);
    EXPECT_EQ((*metric)->GetName(), std::optional<std::string_view>(want[i].name));
    EXPECT_EQ((*metric)->GetValue(), std::optional<double>(want[i].value));
    const ValueMap* fq = (*metric)->GetFqMap();
    ASSERT_NE(fq, nullptr);
    const Value* dt = fq->Find("data_type");
    // The line count belongs to no data set and has no data_type key; a missing key reads as empty
    // text here and matches the empty entry in the table.
    EXPECT_EQ(dt ? std::string(dt->AsText().value_or("")) : "", want[i].data_type);
    EXPECT_EQ(*fq->Find("src_type"), Value("fq_internal"));
    EXPECT_EQ(*fq->Find("integration_name"), Value("out"));
    EXPECT_EQ(*fq->Find("target"), Value("Port"));
  }
}

}  // namespace
}  // namespace fq::graph::outputs
