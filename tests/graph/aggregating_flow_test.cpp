// A v3 graph through the execution flow: an input (with the incoming statistics node the flow
// puts behind it) feeds a ratio node, whose metric items reach the backend metrics output
// through the item buffer the flow puts in front of it. The figures the graph publishes agree
// with the lines written.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/register.h"
#include "fq/item/typed.h"
#include "fq/model/event.h"
#include "graph/stand_in.h"
#include "model/fake_run.h"
#include "support/graph_run.h"
#include "support/recording_pusher.h"
#include "support/watch_master.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;

using OkWatchMaster = fq::test::FakeWatchMaster;

// Sums what "incoming-stats-flushed" publishes, per metric name.
class IncomingTotals final : public model::Subscriber {
 public:
  std::string Name() const override { return "totals"; }
  // Adds up across events, so the totals come out right whether the figures arrive in one flush or
  // in several. A payload of another type is ignored.
  void ProcessEvent(const model::EventData& e) override {
    const auto* items = e.Payload.As<item::Items>();
    if (items == nullptr) return;
    std::lock_guard lock(mu_);
    for (const auto& i : *items) {
      // Items that are not metrics are passed over.
      if (auto* m = dynamic_cast<item::MetricItem*>(i.get())) {
        // A new name starts at zero. A metric without a name is added under the empty string, one
        // without a value adds nothing.
        totals_[std::string(m->GetName().value_or(""))] += m->GetValue().value_or(0);
      }
    }
    cv_.notify_all();
  }
  // Waits in real time, not on the fake clock, until the total is exactly the given one. Exact
  // comparison of doubles works because the figures are whole numbers. A total that has gone past
  // the target does not match, so lines counted twice end in a timeout. Asking for a name not seen
  // yet creates it with zero.
  bool WaitFor(const std::string& name, double total, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return totals_[name] == total; });
  }

 private:
  // Guards totals_, which the publisher writes while the test waits on it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, double> totals_;
};

TEST(AggregatingFlow, InputThroughIncomingStatsAndRatioToTheBufferedMetricsOutput) {
  model::testing::FakeRun run;
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  // The input and the backend output, where their own modules have not registered them.
  if (!registry.Find("file_input")) {
    ASSERT_TRUE(registry.Add(testing::StandIn(
        "file_input", Kind::kInput,
        [](const FlowServices&, const config::v3::Node& n) -> Result<model::SourceDef> {
          model::SourceDef def;
          def.Type = "file";
          def.Path = n.Input.InputFile.Path;
          return def;
        })));
  }
  if (!registry.Find("fq_metrics_output")) {
    ASSERT_TRUE(registry.Add(testing::StandIn(
        "fq_metrics_output", Kind::kBackendOutput,
        [](const FlowServices& rt, const config::v3::Node&) -> Result<PusherAndArchive> {
          // Returns the pusher from the flow services, which is how the recording pusher set
          // further down gets behind the metrics output.
          return PusherAndArchive{rt.fq_pusher, false};
        })));
  }

  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  auto pusher = std::make_shared<test::RecordingPusher>("metric");

  auto cfg = config::v3::Unmarshal(R"(
nodes:
  - {name: in, type: file_input, path: /var/log/app.log}
  - {name: errors, type: ratio, success_pattern: ok, failure_pattern: fail, interval: 10s}
  - {name: metrics, type: fq_metrics_output}
links:
  - {from: in, to: errors}
  - {from: errors, to: metrics}
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto flow = test::GraphRun::Create(run, factory, *cfg, registry, catalogue,
                                     {.watch_master = std::make_shared<OkWatchMaster>(),
                                      .backend_enabled = true,
                                      .tune_services = [&](FlowServices& rt) {
                                        rt.fq_pusher = pusher;
                                        // 1 << 20 is 1048576 bytes, far more than the few metrics
                                        // here amount to, so the buffer empties by its interval
                                        // and not by its size.
                                        rt.item_buffer_max_bytes = 1 << 20;
                                        rt.item_buffer_flush_interval = 5s;
                                      }});
  ASSERT_TRUE(flow) << flow.error().message();
  auto* g = &(*flow)->graph();
  // The configuration has neither of these nodes. The flow adds them and derives their names from
  // the input "in" and the output "metrics".
  ASSERT_TRUE(g->Nodes().contains("in-incoming-stats"));
  ASSERT_TRUE(g->Nodes().contains("metrics-item-buffer"));
  auto totals = std::make_shared<IncomingTotals>();
  // Subscribed before the start so that no flush can be missed.
  ASSERT_TRUE(run.events->Subscribe(model::kIncomingStatsFlushedEvent, "*", totals));
  ASSERT_TRUE(g->Start(Background()));

  ValueMap fq;
  fq.Set("__short_src_name", Value::Text("app.log"));
  fq.Set("__group_name", Value::Text("app"));
  std::vector<std::string> lines;
  // Nine lines match the success pattern and one the failure pattern, which fixes the ratio
  // expected below.
  for (int i = 0; i < 9; ++i) lines.push_back("request " + std::to_string(i) + " ok");
  lines.push_back("request 9 fail");
  double bytes = 0;
  auto& input = *g->Nodes().at("in");
  for (const auto& l : lines) {
    // Counts the text without a line end: nine lines of 12 characters and one of 14 make 122
    // bytes.
    bytes += static_cast<double>(l.size());
    auto item = factory->CreateLogItem(Value::Map(fq), l, {});
    // The items go straight into the input node, so no log file is needed.
    input.Process(Background(), *item);
  }

  std::optional<double> ratio;
  // Every round moves the fake clock by 5s and then gives the graph up to 200ms of real time. The
  // ratio's 10s interval takes two rounds and the item buffer may need another; 40 rounds are the
  // upper bound.
  for (int i = 0; i < 40 && !ratio; ++i) {
    run.clock.Advance(5s);
    if (pusher->WaitForMetric("errors.ratio", 200ms)) ratio = pusher->FirstMetric("errors.ratio");
  }
  // Failures over all matched lines: 1 / (9 + 1) = 0.1. Failures over successes would give 1 / 9.
  EXPECT_EQ(ratio, 0.1);
  bool figures = false;
  // Checks before it advances, because the rounds above may already have flushed the incoming
  // figures.
  for (int i = 0; i < 20 && !figures; ++i) {
    figures = totals->WaitFor("incoming_bytes.sum", bytes, 200ms) &&
              totals->WaitFor("incoming_lines.count", 10, 200ms);
    if (!figures) run.clock.Advance(5s);
  }
  EXPECT_TRUE(figures) << "incoming figures agree with the lines written";
  ASSERT_TRUE((*flow)->Stop());
}

}  // namespace
}  // namespace fq::graph
