/*
 * Checks where the initial and regular report intervals come from: a self-configuration payload if
 * it has an interval record, otherwise the FQ_RECORDING_INTERVAL setting. A configurator takes its
 * first payload when it is built, subscribes to the event bus on Start, and replaces both
 * intervals when a matching event arrives. FakeBus counts subscriptions and hands events straight
 * to the subscriber, so results can be read right after Emit. Start and Stop may be repeated, and
 * a stopped configurator can be started again.
 */
#include "fq/metrics/report_interval.h"

#include <gtest/gtest.h>

#include "model/fake_run.h"
#include "support/capture_logger.h"
#include "test_support.h"

namespace fq::metrics {
namespace {

using fq::test::CaptureLogger;
using std::chrono::seconds;

// Remembers a single subscriber and passes it every event, whatever type or scope was asked for.
// Filtering by type is thereby left to the configurator, which is what the tests want to see.
class FakeBus final : public model::EventManager {
 public:
  bool Emit(const model::EventData& event) override {
    // The weak pointer means the bus does not keep its subscriber alive; an event for one that is
    // gone is dropped silently.
    if (auto s = subscriber.lock()) s->ProcessEvent(event);
    return true;
  }
  Result<void> Subscribe(std::string_view type, std::string_view scope,
                         const std::shared_ptr<model::Subscriber>& s) override {
    ++subscribes;
    last_type = type;
    last_scope = scope;
    // Recorded before the failure check, so a refused subscription is counted and noted as well.
    subscriber = s;
    if (fail) return Errorf("bus closed");
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {
    ++unsubscribes;
    subscriber.reset();
  }
  int subscribes = 0;
  int unsubscribes = 0;
  bool fail = false;
  // The scope starts with a marker value, so a test can tell that Subscribe really wrote it.
  std::string last_type, last_scope = "unset";
  std::weak_ptr<model::Subscriber> subscriber;
};

// Builds a payload with an interval record, the initial interval first and the regular one second.
std::shared_ptr<model::AgentLogIngestResourcePayload> Conf(Duration initial, Duration regular) {
  auto p = std::make_shared<model::AgentLogIngestResourcePayload>();
  p->MetricReportConf = std::make_shared<model::MetricReportConfigurationPayload>();
  p->MetricReportConf->EssentialMetricReportIntervalConf =
      std::make_shared<model::MetricReportIntervalConfiguration>(
          model::MetricReportIntervalConfiguration{initial, regular});
  return p;
}

// The setting belongs to the whole process, so the destructor clears it and one case cannot
// influence the next.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    runtime::env::Set("FQ_RECORDING_INTERVAL", value ? value : "");
  }
  ~EnvGuard() { runtime::env::Set("FQ_RECORDING_INTERVAL", ""); }
};

TEST(ReportIntervalConfigurator, FallsBackToTheRecordingInterval) {
  struct Case {
    const char* env;
    Duration want;
  };
  // Without a setting the interval is 60 seconds, a readable one is taken as it stands, and
  // unreadable text falls back to 60 with a warning.
  const Case cases[] = {{nullptr, seconds(60)}, {"30s", seconds(30)}, {"soon", seconds(60)}};
  // The warning of an unreadable setting goes to the configurator's logger.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    EnvGuard env(c.env);
    CaptureLogger log;
    FakeBus bus;
    auto conf = NewDefaultReportIntervalConfigurator(bus, *log.logger, nullptr);
    EXPECT_EQ(conf->InitialReportInterval(), c.want);
    EXPECT_EQ(conf->ReportInterval(), c.want);
    // A self-configuration without the interval record falls back the same way.
    auto partial = std::make_shared<model::AgentLogIngestResourcePayload>();
    partial->MetricReportConf = std::make_shared<model::MetricReportConfigurationPayload>();
    // Here the payload and its report section exist and only the innermost record is null, so each
    // level has to be checked before use.
    auto conf2 = NewDefaultReportIntervalConfigurator(bus, *log.logger, partial);
    EXPECT_EQ(conf2->ReportInterval(), c.want);
    if (c.env && std::string_view(c.env) == "soon") {
      // Two configurators were built in this case and each warned once, although the first was
      // asked for both of its intervals.
      EXPECT_EQ(log.Count("Invalid FQ_RECORDING_INTERVAL=\"soon\""), 2u);
    }
  }
}

TEST(ReportIntervalConfigurator, FollowsSelfConfigurationEvents) {
  EnvGuard env(nullptr);
  CaptureLogger log;
  FakeBus bus;
  auto conf = NewDefaultReportIntervalConfigurator(bus, *log.logger, Conf(seconds(5), seconds(7)));
  EXPECT_EQ(conf->InitialReportInterval(), seconds(5));
  EXPECT_EQ(conf->ReportInterval(), seconds(7));

  ASSERT_TRUE(conf->Start(Background()));
  ASSERT_TRUE(conf->Start(Background()));
  // The second Start succeeds but does not subscribe again; a double subscription would deliver
  // each event twice.
  EXPECT_EQ(bus.subscribes, 1);
  EXPECT_EQ(bus.last_type, "agent-self-configuration-changed");
  EXPECT_EQ(bus.last_scope, "");

  bus.Emit({.Type = "agent-self-configuration-changed",
            .Scope = "",
            .Payload = Conf(seconds(120), seconds(60)),
            .SyncMode = false,
            .Ordered = false});
  EXPECT_EQ(conf->InitialReportInterval(), seconds(120));
  EXPECT_EQ(conf->ReportInterval(), seconds(60));

  // This event carries a usable payload of 1 second, so only its type can be the reason for
  // ignoring it. The next one has the right type but a string payload, which is logged and leaves
  // the intervals alone.
  bus.Emit({.Type = "source-added",
            .Scope = "",
            .Payload = Conf(seconds(1), seconds(1)),
            .SyncMode = false,
            .Ordered = false});
  bus.Emit({.Type = "agent-self-configuration-changed",
            .Scope = "",
            .Payload = std::string("nope"),
            .SyncMode = false,
            .Ordered = false});
  EXPECT_EQ(conf->ReportInterval(), seconds(60));
  EXPECT_EQ(log.Count("received event:AgentSelfConfigurationChangedEvent with "
                      "incompatible payload type"),
            1u);

  // Without the interval record both values fall back to the recording interval.
  bus.Emit({.Type = "agent-self-configuration-changed",
            .Scope = "",
            .Payload = std::make_shared<model::AgentLogIngestResourcePayload>(),
            .SyncMode = false,
            .Ordered = false});
  // The initial interval is the telling one: it goes from 120 back to 60, while the regular
  // interval was 60 already.
  EXPECT_EQ(conf->InitialReportInterval(), seconds(60));

  ASSERT_TRUE(conf->Stop(Background()));
  ASSERT_TRUE(conf->Stop(Background()));
  EXPECT_EQ(bus.unsubscribes, 1);
  ASSERT_TRUE(conf->Start(Background()));  // a stopped configurator starts again
  EXPECT_EQ(bus.subscribes, 2);
}

// Built on the run's view, the configurator keeps the run's bus and logger alive.
TEST(ReportIntervalConfigurator, FollowsTheBusOfItsView) {
  EnvGuard env(nullptr);
  std::shared_ptr<DefaultReportIntervalConfigurator> conf;
  std::shared_ptr<model::EventManager> bus;
  {
    model::testing::FakeRun run;
    auto view = ReportIntervalRuntime::From(run.Services());
    conf = NewDefaultReportIntervalConfigurator(view, Conf(seconds(5), seconds(7)));
    // Taken out so that the test can emit after the run and the view have been destroyed at the
    // end of this block.
    bus = run.events;
  }
  ASSERT_TRUE(conf->Start(Background()));
  bus->Emit({.Type = "agent-self-configuration-changed",
             .Scope = "",
             .Payload = Conf(seconds(120), seconds(90)),
             .SyncMode = true,
             .Ordered = false});
  // Read straight after Emit without waiting, so delivery has to be finished when Emit returns;
  // the event is sent with SyncMode set.
  EXPECT_EQ(conf->InitialReportInterval(), seconds(120));
  EXPECT_EQ(conf->ReportInterval(), seconds(90));
  ASSERT_TRUE(conf->Stop(Background()));
}

TEST(ReportIntervalConfigurator, StopBeforeStartAndAFailedSubscription) {
  CaptureLogger log;
  FakeBus bus;
  auto conf = NewDefaultReportIntervalConfigurator(bus, *log.logger, nullptr);
  ASSERT_TRUE(conf->Stop(Background()));
  // There was no subscription to give back, so Stop succeeds without calling the bus.
  EXPECT_EQ(bus.unsubscribes, 0);
  bus.fail = true;
  // A refused subscription does not make Start fail. The error is logged, the configurator counts
  // as started, and it goes on with the intervals it has.
  ASSERT_TRUE(conf->Start(Background()));
  EXPECT_EQ(log.Count("DefaultReportIntervalConfigurator could not subscribe to event: "
                      "agent-self-configuration-changed, err: bus closed"),
            1u);
  EXPECT_EQ(log.Count("DefaultReportIntervalConfigurator started"), 1u);
}

}  // namespace
}  // namespace fq::metrics
