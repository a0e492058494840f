// A log_to_metric node inside a graph built by the execution flow: lines from an input reach it,
// it keeps them, and the metric items its reporter flushes on the clock reach the output.
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/processors/log_to_metric/node.h"
#include "fq/item/typed.h"
#include "graph/fakes.h"
#include "graph/stand_in.h"
#include "model/fake_run.h"
#include "support/graph_run.h"
#include "support/recording_pusher.h"
#include "support/watch_master.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;

// Hands each item on at once.
class PassBuffer final : public processors::BufferProcessor {
 public:
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return "pass-buffer"; }
  processors::ProcessResult Process(const Context& ctx, item::Item& item) override {
    item::Items items;
    items.push_back(item.DeepCopy());
    if (flusher_) flusher_->Flush(ctx, std::move(items), false);
    return {};
  }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  void SetFlusher(Flusher* f) override { flusher_ = f; }

 private:
  Flusher* flusher_ = nullptr;
};

// file_input -> log_to_metric -> http_output, the real node beside stand-ins for the others.
class LogToMetricFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry.Add(processors::log_to_metric::LogToMetricNodeType()));
    ASSERT_TRUE(registry.Add(testing::StandIn(
        "file_input", Kind::kInput,
        [](const FlowServices&, const config::v3::Node&) -> Result<model::SourceDef> {
          return model::SourceDef{};
        })));
    ASSERT_TRUE(registry.Add(testing::StandIn(
        std::string(executionflow::kIncomingStatsType), Kind::kProcessor,
        [](const FlowServices&,
           const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
          return std::make_shared<testing::FuncProcessor>(n.Name);
        })));
    for (auto type : {executionflow::kItemBufferType, executionflow::kArchiveBufferType}) {
      ASSERT_TRUE(registry.Add(testing::StandIn(
          std::string(type), Kind::kBuffer,
          [](const FlowServices&,
             const config::v3::Node&) -> Result<std::shared_ptr<processors::BufferProcessor>> {
            return std::make_shared<PassBuffer>();
          })));
    }
    ASSERT_TRUE(registry.Add(
        testing::StandIn("http_output", Kind::kDestination,
                         [pusher = pusher](const FlowServices&,
                                           const config::v3::Node&) -> Result<PusherAndArchive> {
                           return PusherAndArchive{pusher, false};
                         })));

    auto cfg = config::v3::Unmarshal(R"(
nodes:
  - {name: files, type: file_input, path: /var/log/a.log}
  - {name: errors, type: log_to_metric, pattern: "(?i)error", metric_name: app_errors}
  - {name: out, type: http_output, endpoint: "http://127.0.0.1:1"}
links:
  - {from: files, to: errors}
  - {from: errors, to: out}
)");
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto built =
        test::GraphRun::Create(run, factory, *cfg, registry, catalogue, {.watch_master = inputs});
    ASSERT_TRUE(built) << built.error().message();
    flow = std::move(*built);
    ASSERT_TRUE(flow->graph().Start(Background()));
    ASSERT_EQ(inputs->inputs.size(), 1u);
  }

  void Feed() {
    for (auto line : {"ERROR disk full", "all good", "error: retry", "error again"}) {
      auto item = factory->CreateLogItem(Value::Map({}), line, {});
      inputs->inputs[0]->Process(Background(), *item);
    }
  }

  model::testing::FakeRun run;
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  std::shared_ptr<test::RecordingPusher> pusher = std::make_shared<test::RecordingPusher>("metric");
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<test::FakeWatchMaster> inputs = std::make_shared<test::FakeWatchMaster>();
  std::unique_ptr<test::GraphRun> flow;
};

TEST_F(LogToMetricFlow, MatchingLinesBecomeMetricItemsAtTheOutput) {
  Feed();
  // The node keeps the lines: nothing reaches the output before the first interval ends.
  EXPECT_TRUE(pusher->Metrics().empty());
  EXPECT_EQ(pusher->Count(), 0u);

  // The histogram rolls up at the end of its 60 s interval and the reporter flushes on its
  // next 5 s tick; both run on their own tasks, so the clock moves one tick at a time.
  run.clock.Advance(55s);
  EXPECT_TRUE(pusher->Metrics().empty());
  bool flushed = false;
  for (int tick = 0; tick < 10 && !flushed; ++tick) {
    run.clock.Advance(5s);
    flushed = pusher->WaitForMetric("app_errors.count", 200ms);
  }
  ASSERT_TRUE(flushed);
  EXPECT_EQ(pusher->Metrics().at("app_errors.count"), 3);
  EXPECT_EQ(pusher->Count(), pusher->Metrics().size()) << "only metric items reach the output";
  ASSERT_TRUE(flow->Stop());
}

// A stop (or a reload, which stops the previous run) ends the interval early: what was counted
// so far is flushed to the output before it stops, not dropped with the histogram.
TEST_F(LogToMetricFlow, StopFlushesThePartialInterval) {
  Feed();
  run.clock.Advance(10s);
  EXPECT_TRUE(pusher->Metrics().empty());
  ASSERT_TRUE(flow->Stop());
  auto metrics = pusher->Metrics();
  ASSERT_TRUE(metrics.contains("app_errors.count")) << metrics.size();
  EXPECT_EQ(metrics.at("app_errors.count"), 3);
}

}  // namespace
}  // namespace fq::graph
