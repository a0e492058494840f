// The processing road end to end with every node real: file_input -> regex_filter -> mask ->
// log_to_metric -> tcp_output to a receiver in the test, with the incoming-statistics and
// item-buffer nodes the flow inserts, on a FakeClock. Only lines the filter keeps are counted,
// each once, and the metric records reach the receiver.
#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "fq/codec/json.h"
#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/register.h"
#include "graph/inputs_fakes.h"
#include "support/graph_run.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;

// The sum of the values of the metric records named `name` with statistic `stat`.
double MetricSum(const std::string& received, std::string_view name, std::string_view stat) {
  double sum = 0;
  size_t start = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    if (end == std::string::npos) break;  // a record still arriving
    auto record = codec::ParseJson(std::string_view(received).substr(start, end - start));
    start = end + 1;
    if (!record || record->AsMap() == nullptr) continue;
    const ValueMap& m = *record->AsMap();
    auto text = [&](std::string_view key) -> std::string {
      const Value* v = m.Find(key);
      auto t = v ? v->AsText() : std::nullopt;
      return t ? std::string(*t) : std::string();
    };
    if (text("_type") != "metric" || text("_name") != name || text("_stat_type") != stat) continue;
    const Value* v = m.Find("_value");
    if (v == nullptr) continue;
    if (auto d = v->WidenFloat()) sum += *d;
    if (auto i = v->WidenSigned()) sum += static_cast<double>(*i);
    if (auto u = v->WidenUnsigned()) sum += static_cast<double>(*u);
  }
  return sum;
}

TEST(ProcessingRoad, FilteredMaskedLinesBecomeMetricRecordsAtTheReceiver) {
  testing::InputsRun r;
  r.run.settings.SourceDiscoveryInterval = 1s;
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  test::TempDir dir("processing-road");
  const std::string log = dir.Path("app.log");
  test::WriteFile(log, "");
  fq::test::TcpReceiver sink;

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  auto cfg = config::v3::Unmarshal(Sprintf(R"(
nodes:
  - {name: files, type: file_input, path: '%s'}
  - {name: keep, type: regex_filter, pattern: 'status='}
  - {name: hide, type: mask, pattern: 'user=\w+'}
  - {name: lat, type: log_to_metric, pattern: 'took (?P<latency_ms>\d+)ms', interval: 10s}
  - {name: out, type: tcp_output, host: 127.0.0.1, port: %d}
links:
  - {from: files, to: keep}
  - {from: keep, to: hide}
  - {from: hide, to: lat}
  - {from: lat, to: out}
)",
                                           dir.Path("*.log"), sink.port()));
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow = test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue,
                                     {.events = r.events, .tune_services = [](FlowServices& rt) {
                                        rt.item_buffer_flush_interval = 5s;
                                      }});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& g = (*flow)->graph();
  ASSERT_TRUE(g.Start(Background()));

  auto& clock = r.run.clock;
  // Many nodes arm timers of their own: move the clock until the watcher's first listing ran.
  bool found = false;
  for (int step = 0; step < 60 && !found; ++step) {
    clock.Advance(1s);
    found = r.events->Wait(1, 200ms);
  }
  ASSERT_TRUE(found) << "app.log found";
  std::ofstream(log, std::ios::app) << "GET /a user=ann took 12ms status=200\n"
                                       "GET /b user=bob took 30ms status=500\n"
                                       "noise took 99ms without the kept word\n"
                                       "GET /c user=cid took 18ms status=200\n";
  // Move the clock in steps until the receiver has the interval's count; the tailer, the
  // metric interval and the buffer's flush all run on it.
  bool counted = false;
  for (int step = 0; step < 60 && !counted; ++step) {
    clock.Advance(1s);
    counted = sink.WaitFor(
        [](const std::string& data) { return MetricSum(data, "lat.count", "count") >= 3; }, 200ms);
  }
  ASSERT_TRUE(counted) << sink.Data();
  // A further interval adds nothing: each kept line was counted once, the dropped one never.
  for (int step = 0; step < 15; ++step) {
    clock.Advance(1s);
    (void)sink.WaitFor([](const std::string&) { return false; }, 20ms);
  }
  EXPECT_EQ(MetricSum(sink.Data(), "lat.count", "count"), 3.0) << sink.Data();

  ASSERT_TRUE((*flow)->Stop());
}

}  // namespace
}  // namespace fq::graph
