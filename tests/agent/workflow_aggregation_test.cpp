// A workflow run's aggregator link: a processor run waits for its aggregator, then announces
// its sources over the first-version client; the wait's end and the settings it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "aggregator.pb.h"
#include "fq/agent/workflow_run/aggregation.h"
#include "fq/agent/workflow_run/run.h"
#include "fq/base/format.h"
#include "fq/model/event/manager.h"
#include "fq/model/proto_convert.h"
#include "fq/model/pusher.h"
#include "fq/workflow/aggregator/server.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class Announcements final : public model::Subscriber {
 public:
  std::string Name() const override { return "announcements"; }
  void ProcessEvent(const model::EventData& e) override {
    std::lock_guard lock(mu_);
    if (const auto* r = e.Payload.As<rpc::v1::AddPipelineDefRequest>()) added_.push_back(*r);
    cv_.notify_all();
  }
  std::optional<rpc::v1::AddPipelineDefRequest> First(Duration bound) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return !added_.empty(); })) return std::nullopt;
    return added_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<rpc::v1::AddPipelineDefRequest> added_;
};

std::string AllLines(const test::CaptureLogger& log) {
  std::string out;
  for (const auto& l : log.Lines()) out += l + "\n";
  return out;
}

// Stands in for the aggregator's watch master: maps each announced source group to one logical
// group, inside the server's emission as the real one does.
class LogicalMapper final : public model::Subscriber {
 public:
  explicit LogicalMapper(std::shared_ptr<model::EventManager> events)
      : events_(std::move(events)) {}
  std::string Name() const override { return "logical-mapper"; }
  void ProcessEvent(const model::EventData& e) override {
    const auto* add = e.Payload.As<rpc::v1::AddPipelineDefRequest>();
    if (!add) return;
    std::map<std::string, std::string> m{
        {model::SrcDefFromProto(add->source()).GroupNameModeIndependent(), "t|agg|File|x|logical"}};
    events_->Emit({.Type = std::string(model::kLogicalSourceGroupMappingEvent),
                   .Scope = "",
                   .Payload = std::move(m),
                   .SyncMode = true,
                   .Ordered = false});
  }

 private:
  std::shared_ptr<model::EventManager> events_;
};

class HistogramStats final : public model::Subscriber {
 public:
  std::string Name() const override { return "histogram-stats"; }
  void ProcessEvent(const model::EventData& e) override {
    std::lock_guard lock(mu_);
    scopes_.push_back(e.Scope);
    cv_.notify_all();
  }
  std::optional<std::string> First(Duration bound) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return !scopes_.empty(); })) return std::nullopt;
    return scopes_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> scopes_;
};

std::shared_ptr<const config::v2::Config> LinkDocument(const std::string& dir) {
  auto cfg = config::v2::Unmarshal(Sprintf(R"(
agent_settings:
  tag: t
inputs:
  files:
    - {labels: app, path: '%s/*.log'}
processors:
  regexes:
    - {name: slow, pattern: 'took (?P<ms>\d+)ms', interval: 10s}
outputs:
  streams:
    - {name: ok, type: fqport, host: h, port: 1}
workflows:
  a: {input_labels: [app], processors: [slow], destinations: [ok]}
)",
                                           dir));
  EXPECT_TRUE(cfg) << cfg.error().message();
  return std::make_shared<const config::v2::Config>(cfg ? std::move(*cfg) : config::v2::Config{});
}

WorkflowRunParts LinkParts(const runtime::Vars* vars) {
  WorkflowRunParts parts;
  parts.vars = vars;
  parts.register_destinations = [](output::WorkflowDestinationRegistry& types) {
    return types.Register("fqport",
                          [](const output::StreamerView&, const model::Features&, std::string_view name,
                             const Value&) -> Result<std::shared_ptr<model::StoppablePusher>> {
                            return std::shared_ptr<model::StoppablePusher>(
                                std::make_shared<test::ObservationPusher>(std::string(name)));
                          });
  };
  parts.reporters =
      [](const Context&,
         const WorkflowReporterRequest&) -> Result<std::vector<std::shared_ptr<runtime::Stopper>>> {
    return std::vector<std::shared_ptr<runtime::Stopper>>{};
  };
  return parts;
}

TEST(WorkflowAggregation, AProcessorWaitsForItsAggregatorAndAnnouncesItsSources) {
  test::TempDir dir("wfagglink");
  test::WriteFile(dir.Path("app.log"), "request took 5ms\n");
  test::CaptureLogger log;
  auto events = std::make_shared<model::event::Manager>(log.logger);
  auto announcements = std::make_shared<Announcements>();
  ASSERT_TRUE(events->Subscribe(model::kRemotePipelineDefAddedEvent, "", announcements));
  auto mapper = std::make_shared<LogicalMapper>(events);
  ASSERT_TRUE(events->Subscribe(model::kRemotePipelineDefAddedEvent, "", mapper));
  auto stats = std::make_shared<HistogramStats>();
  ASSERT_TRUE(events->Subscribe(model::kHistogramStatsReceivedEvent, model::kWildcardScope, stats));
  auto startup = std::make_shared<std::atomic<int32_t>>(1);  // the aggregator still assembles
  runtime::Vars server_vars;
  auto served = workflow::aggregator::RunServer({.ctx = Background(),
                                                 .port = "0",
                                                 .stoppers = nullptr,
                                                 .view = {.events = events,
                                                          .health = nullptr,
                                                          .logger = log.logger,
                                                          .startup_running = startup,
                                                          .clock = nullptr,
                                                          .vars = &server_vars,
                                                          .host = "agg",
                                                          .tag = "t"},
                                                 .bearer_token = "link-token",
                                                 .tls = std::nullopt,
                                                 .address = "127.0.0.1"});
  ASSERT_TRUE(served) << served.error().message();

  runtime::Vars vars;
  vars.Set("FQ_AGGREGATOR_DESTINATION", Sprintf("http://127.0.0.1:%d", (*served)->Port()));
  vars.Set("FQ_AGGREGATOR_TOKEN", "link-token");
  WorkflowRunParams params;
  params.Logger = &log;
  params.Config = LinkDocument(dir.path().string());
  params.StartMethod = "on-start";
  params.AgentMode = "processor";
  auto [ctx, cancel] = WithCancel(Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = RunConfig(ctx, params, LinkParts(&vars)); });
  EXPECT_TRUE(
      log.WaitFor("Failed to get pong from aggregator. This is expected during "
                  "restarts/reloads",
                  1, 60s));
  startup->store(0);
  EXPECT_TRUE(log.WaitFor("Configuration loaded and running", 1, 60s)) << AllLines(log);
  auto first = announcements->First(60s);
  ASSERT_TRUE(first.has_value()) << AllLines(log);
  EXPECT_EQ(first->workflow(), "a");
  EXPECT_EQ(first->source().type(), "File");
  // The rule's statistics reach the aggregator once it maps the source (their scope is the
  // statistic's own key).
  ASSERT_TRUE(log.WaitFor("File tailer started for:", 1, 60s)) << AllLines(log);
  {
    std::ofstream out(dir.Path("app.log"), std::ios::app);
    for (int i = 0; i < 20; ++i) out << "request took " << i << "ms\n";
  }
  auto scope = stats->First(120s);
  ASSERT_TRUE(scope.has_value()) << AllLines(log);
  EXPECT_FALSE(scope->empty());
  cancel();
  run.join();
  EXPECT_TRUE(result) << result.error().message();
  (*served)->Close();
  (void)(*served)->server()->Stop(Background());
}

TEST(WorkflowAggregation, ProcessorSettingsAndTheWaitsEnd) {
  test::CaptureLogger log;
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;
  } cases[] = {
      {{},
       "environment variable FQ_AGGREGATOR_DESTINATION must be set when agent is running in "
       "'processor' mode"},
      {{{"FQ_AGGREGATOR_DESTINATION", "http://127.0.0.1:1"}, {"FQ_AGGREGATOR_RETRY_INTERVAL", "x"}},
       "Failed to parse FQ_AGGREGATOR_RETRY_INTERVAL=\"x\""},
      {{{"FQ_AGGREGATOR_DESTINATION", "http://127.0.0.1:1"},
        {"FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL", "x"}},
       "Failed to parse FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL=\"x\""},
  };
  for (const auto& c : cases) {
    runtime::Vars vars;
    for (const auto& [k, v] : c.vars) vars.Set(k, v);
    WorkflowAggregationView view;
    view.mode = "processor";
    view.vars = &vars;
    view.logger = log.logger;
    auto client = InitAggregatorClientV0(Background(), view);
    ASSERT_FALSE(client) << c.error;
    EXPECT_THAT(client.error().message(), HasSubstr(c.error));
  }
  WorkflowAggregationView standalone;
  standalone.mode = "standalone";
  auto none = InitAggregatorClientV0(Background(), standalone);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // A run that ends while waiting gives up with the last refusal.
  class Refusing final : public rpc::v1::Aggregator{
    public :
#define FQ_REFUSE(Op, Req, Resp)                                           \
  Result<rpc::v1::Resp> Op(const Context&, const rpc::v1::Req&) override { \
    return Errorf("startup is not finished yet");                          \
  }
        FQ_REFUSE(AddClusterPatterns, AddClusterPatternsRequest, AddClusterPatternsResponse)
            FQ_REFUSE(AddPipelineDef, AddPipelineDefRequest, AddPipelineDefResponse) FQ_REFUSE(
                AddToDistinctCount, AddToDistinctCountRequest, AddToDistinctCountResponse)
                FQ_REFUSE(AddToHistogram, AddToHistogramRequest, AddToHistogramResponse)
                    FQ_REFUSE(AddToTopK, AddToTopKRequest, AddToTopKResponse) FQ_REFUSE(
                        GetAlerts, GetAlertsRequest, GetAlertsResponse)
                        FQ_REFUSE(Ping, PingRequest, PingResponse) FQ_REFUSE(
                            RemovePipelineDef, RemovePipelineDefRequest, RemovePipelineDefResponse)
                            FQ_REFUSE(SynchronizePipelineDefs, SynchronizePipelineDefsRequest,
                                      SynchronizePipelineDefsResponse)
#undef FQ_REFUSE
  } refusing;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto up = WaitUntilAggregatorUp(ctx, refusing, "p1", *log.logger);
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(),
              HasSubstr("failed to receive ping response from aggregator, err: "));
  EXPECT_TRUE(log.Has("Failed to get pong from aggregator"));
}

}  // namespace
}  // namespace fq::agent
