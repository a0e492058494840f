// The workflow generation's heartbeat: one "heartbeat" observation of value 1 with the heartbeat
// tags, to the backend pusher until a workflow's pusher takes over; failures are logged; only a
// processor pings its aggregator.
#include "fq/agent/services/workflow_heartbeat.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "aggregator.pb.h"
#include "fq/holders/process_runtime.h"
#include "fq/model/pusher.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/stop_register.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;

// Exercises the heartbeat strategy against an in-memory pusher, a recording aggregator, a captured
// log and a fake clock. Two tests call Beat directly and check what was pushed, pinged and logged
// once it returns. The last starts the periodic beater through a process holder, swaps its pusher,
// moves the fake clock by one interval and then stops it through the stop register. The aggregator
// double answers every call with an empty success, except that Ping records the host and can be
// made to fail.
class HeartbeatPings final : public rpc::v1::Aggregator {
 public:
  Result<rpc::v1::AddClusterPatternsResponse> AddClusterPatterns(
      const Context&, const rpc::v1::AddClusterPatternsRequest&) override {
    return rpc::v1::AddClusterPatternsResponse();
  }
  Result<rpc::v1::AddPipelineDefResponse> AddPipelineDef(
      const Context&, const rpc::v1::AddPipelineDefRequest&) override {
    return rpc::v1::AddPipelineDefResponse();
  }
  Result<rpc::v1::AddToDistinctCountResponse> AddToDistinctCount(
      const Context&, const rpc::v1::AddToDistinctCountRequest&) override {
    return rpc::v1::AddToDistinctCountResponse();
  }
  Result<rpc::v1::AddToHistogramResponse> AddToHistogram(
      const Context&, const rpc::v1::AddToHistogramRequest&) override {
    return rpc::v1::AddToHistogramResponse();
  }
  Result<rpc::v1::AddToTopKResponse> AddToTopK(const Context&,
                                               const rpc::v1::AddToTopKRequest&) override {
    return rpc::v1::AddToTopKResponse();
  }
  Result<rpc::v1::GetAlertsResponse> GetAlerts(const Context&,
                                               const rpc::v1::GetAlertsRequest&) override {
    return rpc::v1::GetAlertsResponse();
  }
  Result<rpc::v1::PingResponse> Ping(const Context&, const rpc::v1::PingRequest& r) override {
    // Recorded before the `down` check, so a failed ping still counts as an attempt.
    hosts.push_back(r.host());
    if (down) return Errorf("aggregator is down");
    return rpc::v1::PingResponse();
  }
  Result<rpc::v1::RemovePipelineDefResponse> RemovePipelineDef(
      const Context&, const rpc::v1::RemovePipelineDefRequest&) override {
    return rpc::v1::RemovePipelineDefResponse();
  }
  Result<rpc::v1::SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context&, const rpc::v1::SynchronizePipelineDefsRequest&) override {
    return rpc::v1::SynchronizePipelineDefsResponse();
  }
  // One entry for each ping, in call order; the tests read it right after Beat, so a ping has to
  // be finished when Beat returns.
  std::vector<std::string> hosts;
  bool down = false;
};

// GoogleTest builds a new fixture for each test, so the recorded pushes, pings and log lines start
// empty every time.
struct WorkflowBeat : ::testing::Test {
  // The strategy shares `backend` and `aggregator` with the fixture, so a test can make them fail
  // before or after this call. It gets only a raw pointer to `clock`, which must outlive it.
  std::shared_ptr<WorkflowBeaterStrategy> Strategy(std::string mode = "standalone") {
    WorkflowBeatRuntime rt;
    rt.fq_pusher = backend;
    rt.aggregator = aggregator;
    rt.agent_mode = std::move(mode);
    rt.tag = "tag-1";
    rt.custom_attributes = {{"envid", "prod-eu"}};
    rt.logger = log.logger;
    rt.clock = &clock;
    HostFacts host;
    host.host = "host-1";
    // Reports every variable as unset, so the environment of the machine running the test can't
    // change the tags through this lookup.
    host.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    host.virtual_nic = "eth0";
    auto s = NewWorkflowBeaterStrategy(std::move(rt), std::move(host),
                                       BuildInfo{"1.2.3", "rc1", std::string(40, 'a'), "0"});
    EXPECT_TRUE(s);
    return *s;
  }

  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<test::ObservationPusher> backend =
      std::make_shared<test::ObservationPusher>("backend");
  std::shared_ptr<HeartbeatPings> aggregator = std::make_shared<HeartbeatPings>();
};

TEST_F(WorkflowBeat, OneHeartbeatObservationToTheBackendThenToTheWorkflowPusher) {
  auto strategy = Strategy();
  strategy->Beat("on-start");
  auto sent = backend->Attempted();
  // One call to Beat gives exactly one push, holding one group with one observation.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Groups.size(), 1u);
  const auto& group = *sent[0].Groups[0];
  EXPECT_EQ(group.Attributes->Name, "heartbeat");
  EXPECT_EQ(group.Attributes->SourceType, "heartbeat");
  // The host and the build version joined by a dash: "host-1" and "1.2.3". The "rc1" of the build
  // info is not part of it.
  EXPECT_EQ(group.Attributes->SourceName, "host-1-1.2.3");
  // Five parts joined by "|": the run's tag, "agent", the host, "heartbeat" and the source name
  // checked above.
  EXPECT_EQ(group.Attributes->Source, "tag-1|agent|host-1|heartbeat|host-1-1.2.3");
  ASSERT_EQ(group.Observations.size(), 1u);
  const auto& o = *group.Observations[0];
  EXPECT_EQ(o.FloatValue, 1.0);
  // The fake clock has not been advanced since the beat, so the timestamp can be compared exactly,
  // in nanoseconds since the epoch.
  EXPECT_EQ(o.Timestamp, std::chrono::duration_cast<std::chrono::nanoseconds>(
                             clock.Now().time_since_epoch())
                             .count());
  // The reason is Beat's argument, while "envid" comes from the runtime's custom attributes.
  EXPECT_EQ(o.Tags.at("reason"), "on-start");
  EXPECT_EQ(o.Tags.at("envid"), "prod-eu");
  EXPECT_EQ(o.Tags.at("build_version"), "1.2.3");
  EXPECT_EQ(o.Tags.at("deployment_method"), "native");

  // A workflow whose pusher takes heartbeats replaces the backend for later beats.
  auto workflow = std::make_shared<test::ObservationPusher>("workflow");
  // Same object seen through the usage beater interface, so the pusher set here is the one
  // `strategy` uses next.
  std::shared_ptr<workflow::ptypes::UsageBeaterStrategy> usage = strategy;
  usage->SetPusher(workflow);
  strategy->Beat("");
  // Still only the first beat: the new pusher replaces the backend and is not added beside it.
  EXPECT_EQ(backend->Attempted().size(), 1u);
  ASSERT_EQ(workflow->Attempted().size(), 1u);
  EXPECT_FALSE(workflow->Attempted()[0].Groups[0]->Observations[0]->Tags.contains("reason"))
      << "a periodic beat has no reason";
  // The strategy was given an aggregator in this test too, so it is the "standalone" mode that
  // keeps it from pinging.
  EXPECT_TRUE(aggregator->hosts.empty()) << "only a processor pings";
}

TEST_F(WorkflowBeat, FailuresAreLoggedAndAProcessorPingsEachBeat) {
  backend->Fail("backend unreachable");
  aggregator->down = true;
  auto strategy = Strategy("processor");
  strategy->Beat("on-start");
  strategy->Beat("");
  // Two beats, two failures: an error in the first does not keep the second from being posted.
  EXPECT_EQ(log.Count("Failed to post heartbeat to FQ backend, err: backend unreachable"), 2u);
  EXPECT_EQ(log.Count("Failed to ping aggregator, err: aggregator is down"), 2u);
  // Both pings were attempted although each beat's post had failed, so a failed post must not cut
  // the beat short.
  EXPECT_EQ(aggregator->hosts, (std::vector<std::string>{"host-1", "host-1"}));
}

TEST_F(WorkflowBeat, TheRunsBeaterBeatsAtOnceWithTheStartMethodAndStopsWithTheRun) {
  // A holder of the test's own: the process's keeps the services of runs that other tests
  // started and stopped.
  holders::ProcessRuntime holder;
  holder.Initialize({holders::WithLogger(log.logger)}, {});
  auto stoppers = runtime::NewStopRegister("test", 10s, *log.logger);
  auto strategy =
      StartWorkflowHeartbeat(holder, log.logger, clock, "on-conf-reload", *stoppers);
  ASSERT_TRUE(strategy) << strategy.error().message();
  auto workflow = std::make_shared<test::ObservationPusher>("workflow");
  // The first beat may already have gone to the holder's backend pusher; the periodic ones
  // after the replacement go to the workflow's.
  (*strategy)->SetPusher(workflow);
  // The beater has to be waiting on the fake clock before it is advanced; otherwise the step could
  // pass unnoticed and no periodic beat would follow.
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(kBeatInterval);
  // Gives up after about 10 seconds (1000 waits of 10 ms) and ends early at the first push; the
  // assertion after it reports a timeout.
  for (int i = 0; i < 1000 && workflow->Attempted().empty(); ++i) {
    std::this_thread::sleep_for(10ms);  // polling the outcome, not synchronising
  }
  ASSERT_FALSE(workflow->Attempted().empty());
  EXPECT_TRUE(stoppers->Stop(Background()));
  // Checked straight after Stop, so the beater's stop must have been logged by the time Stop
  // returns.
  EXPECT_TRUE(log.Has("heartbeat component stopped"));
}

}  // namespace
}  // namespace fq::agent
