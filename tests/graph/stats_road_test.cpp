// The system statistics input in a real graph: fq_system_stats_input at a 1 s interval ->
// tcp_output to a receiver in the test, on a FakeClock and a fixture /proc. The first records
// arrive after one interval, with values rounded to two decimals.
#include <gtest/gtest.h>

#include <string_view>

#include "fq/codec/json.h"
#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/register.h"
#include "graph/inputs_fakes.h"
#include "support/graph_run.h"
#include "support/proc_fixture.h"
#include "support/tcp_receiver.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;

// The value of the last metric record named `name`, if any arrived.
std::optional<double> LastValue(const std::string& received, std::string_view name) {
  std::optional<double> out;
  size_t start = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    if (end == std::string::npos) break;
    auto record = codec::ParseJson(std::string_view(received).substr(start, end - start));
    start = end + 1;
    if (!record || record->AsMap() == nullptr) continue;
    const ValueMap& m = *record->AsMap();
    const Value* n = m.Find("_name");
    if (!n || n->AsText() != std::optional<std::string_view>(name)) continue;
    if (const Value* v = m.Find("_value")) {
      if (auto d = v->WidenFloat()) out = *d;
      if (auto i = v->WidenSigned()) out = static_cast<double>(*i);
      if (auto u = v->WidenUnsigned()) out = static_cast<double>(*u);
    }
  }
  return out;
}

TEST(StatsRoad, SystemStatisticsReachTheReceiverAfterOneInterval) {
  testing::InputsRun r;
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  test::ProcFixture proc(2);
  // 2/3 of the memory in use: 66.666... % is sent as 66.67.
  proc.SetMeminfo("MemTotal: 3000 kB\nMemAvailable: 1000 kB\n");
  fq::test::TcpReceiver sink;

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  auto cfg = config::v3::Unmarshal(Sprintf(R"(
nodes:
  - {name: sys, type: fq_system_stats_input, report_interval: 1s}
  - {name: out, type: tcp_output, host: 127.0.0.1, port: %d}
links:
  - {from: sys, to: out}
)",
                                           sink.port()));
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow = test::GraphRun::Create(
      r.run, r.factory, *cfg, registry, catalogue,
      {.events = r.events,
       .tune_inputs = [&](inputs::InputsView& view) { view.proc_root = proc.root().string(); },
       .tune_services = [](FlowServices& rt) { rt.item_buffer_flush_interval = 1s; }});
  ASSERT_TRUE(flow) << flow.error().message();
  ASSERT_TRUE((*flow)->graph().Start(Background()));

  // Several nodes arm timers on the clock: move it in steps until the records arrive.
  bool arrived = false;
  for (int step = 0; step < 60 && !arrived; ++step) {
    r.run.clock.Advance(1s);
    arrived = sink.WaitFor(
        [](const std::string& data) {
          return LastValue(data, "memory_used_perc.value").has_value();
        },
        200ms);
  }
  ASSERT_TRUE(arrived) << sink.Data();
  EXPECT_EQ(LastValue(sink.Data(), "memory_used_perc.value"), 66.67);
  EXPECT_EQ(LastValue(sink.Data(), "memory_total.value"), 3000.0 * 1024);

  ASSERT_TRUE((*flow)->Stop());
}

}  // namespace
}  // namespace fq::graph
