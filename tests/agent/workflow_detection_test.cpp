// The workflow (v2) run's dynamic source detector: a port input whose lines name their
// containers gets one detected source per container, each with the pipelines of the port's
// workflow, and the watch master registers the port's definitions with the detector.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "aggregator.pb.h"
#include "fakes/peer_process.h"
#include "fq/agent/workflow_run/discovery.h"
#include "fq/agent/workflow_run/run.h"
#include "fq/base/format.h"
#include "fq/holders/process_runtime.h"
#include "fq/ingest/detection/detector.h"
#include "fq/ingest/ingester.h"
#include "fq/model/event.h"
#include "fq/model/features.h"
#include "fq/model/noop.h"
#include "fq/model/pusher.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"

namespace fq::agent {
namespace detection_run_test {

using namespace std::chrono_literals;
namespace v2 = config::v2;

// Pipelines the manager adds, by workflow and source.
class AddedPipelines final : public model::Subscriber {
 public:
  std::string Name() const override { return "added-pipelines"; }
  // Turns each pipeline definition into one line, such as "wf Docker c1 nginx parent:" followed by
  // the parent's name. Events with another payload are ignored.
  void ProcessEvent(const model::EventData& e) override {
    const auto* def = e.Payload.As<model::PipelineDef>();
    if (!def) return;
    std::lock_guard lock(mu_);
    seen_.push_back(def->Workflow + " " + def->Source.Type + " " + def->Source.ContainerID +
                    " " + def->Source.ContainerImage + " parent:" + def->Source.ParentSourceName);
    cv_.notify_all();
  }
  // Waits up to 60 seconds for a line with this prefix. The lines already held are checked first,
  // so an event that came before the call is not missed; false means the time ran out.
  bool WaitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {
      for (const auto& s : seen_)
        if (s.starts_with(prefix)) return true;
      return false;
    });
  }
  // Returns a copy, so the caller can go through it while events still arrive.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

bool Send(uint16_t port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The send is tried only after a successful connect, and true means that one call took all the
  // data; a partial send counts as a failure. MSG_NOSIGNAL turns a connection closed by the peer
  // into an error instead of a signal that would end the test process.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

TEST(WorkflowRunDetection, EachDetectedContainerGetsThePipelinesOfItsPortsWorkflow) {
  test::CaptureLogger log;
  const uint16_t port = test::FreePort();
  // The field mappings say which JSON field of a line holds each container property: "cid" the id,
  // "img" the image and "name" the name. The lines sent below must use these names.
  auto cfg = v2::Unmarshal(Sprintf(R"(
agent_settings:
  tag: t
inputs:
  fq_ports:
    - labels: net
      port: %d
      protocol: tcp
      listen: 127.0.0.1
      source_detection:
        source_type: Docker
        field_mappings:
          docker_container_id: cid
          docker_container_image: img
          docker_container_name: name
processors:
  regexes:
    - {name: slow, pattern: 'took (?P<ms>\d+)ms', interval: 10s}
outputs:
  streams:
    - {name: ok, type: fqport, host: h, port: 1}
workflows:
  wf: {input_labels: [net], processors: [slow], destinations: [ok]}
)",
                                   port));
  ASSERT_TRUE(cfg) << cfg.error().message();
  WorkflowRunParams params;
  params.Logger = &log;
  params.Config = std::make_shared<const v2::Config>(std::move(*cfg));
  params.StartMethod = "on-start";
  WorkflowRunParts parts;
  // Replaces the destination type the document names with an observing pusher, so host h is not
  // contacted.
  parts.register_destinations = [](output::WorkflowDestinationRegistry& types) {
    return types.Register("fqport",
                          [](const output::StreamerView&, const model::Features&, std::string_view,
                             const Value&) -> Result<std::shared_ptr<model::StoppablePusher>> {
                            return std::shared_ptr<model::StoppablePusher>(
                                std::make_shared<test::ObservationPusher>("ok"));
                          });
  };
  parts.reporters = [](const Context&, const WorkflowReporterRequest&)
      -> Result<std::vector<std::shared_ptr<runtime::Stopper>>> {
    return std::vector<std::shared_ptr<runtime::Stopper>>{};
  };

  auto [ctx, cancel] = WithCancel(Background());
  Result<void> result;
  // The context is copied into the thread. The result is written there without a lock, so it may
  // be read only after the join.
  std::thread t([&, ctx = ctx] { result = RunConfig(ctx, params, parts); });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // ends the process. This guard is declared after the thread and so runs before the thread's
  // destructor: it cancels the run and joins. On the normal path the thread has been joined by
  // then, which is why joinable is checked.
  struct Join {
    CancelFunc cancel;
    std::thread& t;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, t};
  // 6000 rounds of 10 ms give the run about 60 seconds to start.
  for (int i = 0; i < 6000 && !log.Has("Configuration loaded and running"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(log.Has("Configuration loaded and running")) << "the run did not start";

  auto& holder = holders::ProcessRuntime::Process();
  auto detector =
      std::dynamic_pointer_cast<ingest::detection::DynamicSourceDetector>(
          holder.GetDynamicSourceGenerator());
  ASSERT_NE(detector, nullptr) << "the run's detector is the holder's source generator";
  auto added = std::make_shared<AddedPipelines>();
  // Subscribed before any line is sent, or the events of the detected containers could pass
  // unseen.
  ASSERT_TRUE(holder.GetEventManager()->Subscribe(model::kPipelineDefAddedEvent, "", added));

  // The port's listener binds once the manager has made its pipeline.
  ASSERT_TRUE(test::WaitForPort(port, 60s));
  // Three lines from two containers. Only the first has a "name", so c2 also shows that a source
  // is made without one, and the last line repeats c1.
  ASSERT_TRUE(Send(port,
                   "{\"cid\":\"c1\",\"img\":\"nginx\",\"name\":\"web\",\"msg\":\"took 5ms\"}\n"
                   "{\"cid\":\"c2\",\"img\":\"redis\",\"msg\":\"took 7ms\"}\n"
                   "{\"cid\":\"c1\",\"img\":\"nginx\",\"msg\":\"again\"}\n"));
  EXPECT_TRUE(added->WaitFor("wf Docker c1 nginx parent:")) << ::testing::PrintToString(added->Seen());
  EXPECT_TRUE(added->WaitFor("wf Docker c2 redis parent:")) << ::testing::PrintToString(added->Seen());
  // The added event can be seen before the detector lists the source, so the list is polled as
  // well.
  for (int i = 0; i < 6000 && detector->DetectedSources().size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detector->DetectedSources().size(), 2u) << "one source per container, made once";
  size_t c1 = 0;
  // The space after c1 ends the id, so an id that merely starts with c1 would not be counted.
  for (const auto& s : added->Seen()) c1 += s.starts_with("wf Docker c1 ") ? 1 : 0;
  EXPECT_EQ(c1, 1u) << "the second line of c1 reuses its pipelines";

  // Cancelling ends the run and the join makes its result readable; a cancelled run is expected to
  // return success.
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(log.Has("dynamic-source-detector stopped"));
}

// ---- a processor's detector ---------------------------------------------------------------

class RecordingAggregator final : public rpc::v1::Aggregator {
 public:
  Result<rpc::v1::AddClusterPatternsResponse> AddClusterPatterns(
      const Context&, const rpc::v1::AddClusterPatternsRequest&) override {
    return rpc::v1::AddClusterPatternsResponse{};
  }
  // The one call that keeps anything; the others answer with an empty success. Each entry is
  // workflow, container id and the "containerName" tag, with "-" when the tag is missing, so a
  // lost name shows up in the comparison.
  Result<rpc::v1::AddPipelineDefResponse> AddPipelineDef(
      const Context&, const rpc::v1::AddPipelineDefRequest& r) override {
    std::lock_guard lock(mu);
    const auto& tags = r.custom_tags().tags();
    auto name = tags.find("containerName");
    added.push_back(r.workflow() + " " + r.source().container_id() + " " +
                    (name == tags.end() ? std::string("-") : name->second));
    return rpc::v1::AddPipelineDefResponse{};
  }
  Result<rpc::v1::AddToDistinctCountResponse> AddToDistinctCount(
      const Context&, const rpc::v1::AddToDistinctCountRequest&) override {
    return rpc::v1::AddToDistinctCountResponse{};
  }
  Result<rpc::v1::AddToHistogramResponse> AddToHistogram(
      const Context&, const rpc::v1::AddToHistogramRequest&) override {
    return rpc::v1::AddToHistogramResponse{};
  }
  Result<rpc::v1::AddToTopKResponse> AddToTopK(const Context&,
                                               const rpc::v1::AddToTopKRequest&) override {
    return rpc::v1::AddToTopKResponse{};
  }
  Result<rpc::v1::GetAlertsResponse> GetAlerts(const Context&,
                                               const rpc::v1::GetAlertsRequest&) override {
    return rpc::v1::GetAlertsResponse{};
  }
  Result<rpc::v1::PingResponse> Ping(const Context&, const rpc::v1::PingRequest&) override {
    return rpc::v1::PingResponse{};
  }
  Result<rpc::v1::RemovePipelineDefResponse> RemovePipelineDef(
      const Context&, const rpc::v1::RemovePipelineDefRequest&) override {
    return rpc::v1::RemovePipelineDefResponse{};
  }
  Result<rpc::v1::SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context&, const rpc::v1::SynchronizePipelineDefsRequest&) override {
    return rpc::v1::SynchronizePipelineDefsResponse{};
  }
  // Guards the entries. It is public so that the test can hold it while it compares them.
  std::mutex mu;
  std::vector<std::string> added;
};

// Stands in for the pipeline manager: it accepts each definition and returns a channel and an
// ingester that does nothing, which is enough for a detected source to be set up.
class Controller final : public model::PipelineController {
 public:
  Result<std::shared_ptr<model::MessageChannel>> Add(const model::PipelineDef&) override {
    return std::make_shared<model::MessageChannel>(1);
  }
  Result<std::shared_ptr<model::Ingester>> CreateIngester(
      const model::PipelineDef&, std::shared_ptr<model::MessageChannel>) override {
    return std::shared_ptr<model::Ingester>(std::make_shared<ingest::NoOpIngester>());
  }
  void Remove(const model::PipelineDef&) override {}
};

// The aggregator client is installed after the detector is made: each announcement uses the
// holder's client of the moment.
TEST(WorkflowRunDetection, AProcessorAnnouncesThroughTheClientTheHolderHoldsThen) {
  test::CaptureLogger log;
  FakeClock clock;
  auto& holder = holders::ProcessRuntime::Process();
  // The holder belongs to the whole process, so a client could be left over from an earlier run;
  // the test has to begin without one.
  holder.WithOptions({holders::WithAggregatorClient(nullptr)});
  auto detector = NewRunSourceDetector({&log, &clock, std::make_shared<model::NoOpAttributeProvider>(),
                                        std::make_shared<model::NoOpEventMgr>(), "host1", "t",
                                        std::string(model::kAgentModeProcessor), 1h});
  ASSERT_TRUE(detector) << detector.error().message();
  auto controller = std::make_shared<Controller>();
  auto sr = runtime::NewStopRegister("run", 5s, log);
  // Also puts the detector under the stop register, whose stop at the end leads to the "stopped"
  // message.
  StartRunSourceDetector(*detector, controller, *sr);

  model::PipelineDef parent;
  parent.Workflow = "wf";
  parent.Source.Type = "fqportcollector";
  parent.Source.Port = 1;
  parent.Source.Tag = "t";
  parent.Source.Host = "host1";
  // Detection below names its parent only by the group name of this source, so the definition has
  // to be registered first; the workflow "wf" of the announcement comes from it.
  ASSERT_TRUE((*detector)->RegisterPipelineDefs({parent}));
  model::SourceDetection detection;
  detection.SourceType = "Docker";
  // Cuts the 17 characters of "docker_container_" off each key, so "docker_container_id" is read
  // from the field "id" and the JSON lines below can use short names.
  for (const char* key : {"docker_container_id", "docker_container_image", "docker_container_name"})
    detection.FieldMappings[key] = model::SourceDetectionMapping{
        std::string(key).substr(std::string("docker_container_").size()), nullptr};
  // The span refers to the bytes of the line without copying them, so the string must live until
  // the call returns.
  const auto detect = [&](const std::string& line) {
    return (*detector)->RegisterIfNewSrc(
        std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), detection,
        parent.Source.GroupName(), false);
  };

  // With no client installed the detection still succeeds and gives an ingester: a missing client
  // does not stop the local pipelines.
  auto first = detect(R"({"id":"c1","image":"i","name":"early"})");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->ingester);

  auto aggregator = std::make_shared<RecordingAggregator>();
  holder.WithOptions({holders::WithAggregatorClient(aggregator)});
  // A second container is needed, because c1 is already registered and would not count as new.
  auto second = detect(R"({"id":"c2","image":"i","name":"late"})");
  ASSERT_TRUE(second) << second.error().message();
  {
    std::lock_guard lock(aggregator->mu);
    // Exactly one entry: c2 reached the client installed after the detector was made, and c1,
    // found before that, is not announced later.
    EXPECT_THAT(aggregator->added, ::testing::ElementsAre("wf c2 late"));
  }
  // Takes the client out of the process-wide holder again, so later tests don't inherit it. The
  // stop that follows has to work without one.
  holder.WithOptions({holders::WithAggregatorClient(nullptr)});
  ASSERT_TRUE(sr->Stop(Background()));
  EXPECT_TRUE(log.Has("dynamic-source-detector stopped"));
}

}  // namespace detection_run_test
}  // namespace fq::agent
