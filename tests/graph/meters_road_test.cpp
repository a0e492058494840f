// Every meter of a whole road after a known traffic: file_input -> regex_filter -> mask ->
// tcp_output, once as a chain and once with a second output fed straight from the input, with
// the incoming-statistics and item-buffer nodes the flow inserts, every node real, on a
// FakeClock. Each node's item and byte counters (per path), each link's state and each
// processor's counters must read exactly what the traffic implies.
//
// A line's item has one size S, the same for every line (all lines have the same length and
// source); the mask makes a kept line 5 bytes shorter ("pw=abcdefgh" becomes "******"). What a
// node counts as sent is the size the item has once the nodes behind it have handled it, so a
// chain without a fan-out counts the masked size all the way back to the input's statistics
// node, while a fan-out hands the mask its own copy.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/register.h"
#include "graph/inputs_fakes.h"
#include "support/graph_run.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;

constexpr int kKept = 700;     // more lines than one hand-over batch holds
constexpr int kDropped = 350;  // every third line
constexpr int64_t kMaskDelta = -5;

// A meter (or health key) of one component and the value the traffic implies.
struct Want {
  std::string component;
  std::string key;
  double value;
};

double Number(const fq::Health& h, const std::string& key) {
  const Value* v = h.Metrics.Find(key);
  if (v == nullptr) return -1;
  if (auto d = v->WidenFloat()) return *d;
  if (auto i = v->WidenSigned()) return static_cast<double>(*i);
  if (auto u = v->WidenUnsigned()) return static_cast<double>(*u);
  return -2;
}

size_t LineCount(const std::string& data) {
  return static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
}

struct MeterRoad {
  std::string name;
  bool fan_out;  // a second output, "all", takes every line straight from the input
};

void PrintTo(const MeterRoad& r, std::ostream* os) { *os << r.name; }

class MetersRoad : public ::testing::TestWithParam<MeterRoad> {};

TEST_P(MetersRoad, EveryMeterReadsTheKnownTraffic) {
  const MeterRoad road = GetParam();
  testing::InputsRun r;
  r.run.settings.SourceDiscoveryInterval = 1s;
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  test::TempDir dir("meters-road");
  const std::string log = dir.Path("app.log");
  test::WriteFile(log, "");
  fq::test::TcpReceiver kept_sink;
  fq::test::TcpReceiver all_sink;

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  std::string doc = Sprintf(R"(
nodes:
  - {name: files, type: file_input, path: '%s'}
  - {name: keep, type: regex_filter, pattern: '^keep'}
  - {name: hide, type: mask, pattern: 'pw=\w+'}
  - {name: out, type: tcp_output, host: 127.0.0.1, port: %d}
)",
                            dir.Path("*.log"), kept_sink.port());
  if (road.fan_out) {
    doc += Sprintf("  - {name: all, type: tcp_output, host: 127.0.0.1, port: %d}\n",
                   all_sink.port());
  }
  doc += "links:\n  - {from: files, to: keep}\n  - {from: keep, to: hide}\n"
         "  - {from: hide, to: out}\n";
  if (road.fan_out) doc += "  - {from: files, to: all}\n";
  auto cfg = config::v3::Unmarshal(doc);
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow = test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue,
                                     {.events = r.events, .tune_services = [](FlowServices& rt) {
                                        rt.item_buffer_flush_interval = 5s;
                                      }});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& g = (*flow)->graph();
  ASSERT_TRUE(g.Start(Background()));

  auto& clock = r.run.clock;
  bool found = false;
  for (int step = 0; step < 60 && !found; ++step) {
    clock.Advance(1s);
    found = r.events->Wait(1, 200ms);
  }
  ASSERT_TRUE(found) << "app.log found";
  {
    std::string text;
    for (int i = 0; i < kKept + kDropped; ++i) {
      // Lines of one length: "keep pw=abcdefgh 0001" and "drop pw=abcdefgh 0002".
      text += Sprintf("%s pw=abcdefgh %04d\n", i % 3 == 2 ? "drop" : "keep", i);
    }
    std::ofstream(log, std::ios::app) << text;
  }
  const size_t total = kKept + kDropped;
  bool arrived = false;
  for (int step = 0; step < 60 && !arrived; ++step) {
    clock.Advance(1s);
    arrived = kept_sink.WaitFor([](const std::string& d) { return LineCount(d) >= kKept; }, 200ms) &&
              (!road.fan_out ||
               all_sink.WaitFor([&](const std::string& d) { return LineCount(d) >= total; }, 200ms));
  }
  ASSERT_TRUE(arrived) << LineCount(kept_sink.Data()) << " kept lines, "
                       << LineCount(all_sink.Data()) << " lines at all";
  EXPECT_EQ(LineCount(kept_sink.Data()), static_cast<size_t>(kKept));
  if (road.fan_out) {
    EXPECT_EQ(LineCount(all_sink.Data()), total);
  }

  const NodeMap& nodes = g.Nodes();
  ASSERT_TRUE(nodes.contains("files"));
  // A buffer's flush meters what it sent once the send returns, which may be a moment after the
  // receiver has the lines: wait (bounded) for every output's flush to be counted.
  std::vector<std::string> outputs{"out"};
  if (road.fan_out) outputs.emplace_back("all");
  for (const auto& o : outputs) {
    const std::string buffer = o + "-item-buffer";
    bool metered = false;
    for (int i = 0; i < 600 && !metered; ++i) {
      metered = Number(nodes.at(buffer)->Health(), buffer + ".out_items.count.one_minute") > 0 &&
                Number(nodes.at(o)->Health(), o + ".out_items.count.one_minute") > 0;
      if (!metered) std::this_thread::sleep_for(50ms);  // polling for the outcome
    }
    ASSERT_TRUE(metered) << o;
  }
  const double s = Number(nodes.at("files")->Health(), "files.in_bytes.sum.one_minute") / total;
  ASSERT_GT(s, 0);
  ASSERT_EQ(s, static_cast<double>(static_cast<int64_t>(s))) << "one size for every line";
  const double n = total, k = kKept, d = kDropped;
  const double masked = s + kMaskDelta;
  // With a fan-out the statistics node shares each line, and the mask works on its own copy;
  // without one the mask changes the very item every node before it sent.
  const double stats_sent = road.fan_out ? n * s : k * masked + d * s;
  const double keep_sent = road.fan_out ? k * s : k * masked;

  std::vector<Want> want = {
      {"files", "files.in_items.count.one_minute", n},
      {"files", "files.in_bytes.sum.one_minute", n * s},
      {"files", "files.out_items.count.one_minute", n},
      {"files", "files.out_bytes.sum.one_minute", n * s},
      {"files-incoming-stats", "files-incoming-stats.in_items.count.one_minute", n},
      {"files-incoming-stats", "files-incoming-stats.in_bytes.sum.one_minute", n * s},
      {"files-incoming-stats", "files-incoming-stats.out_items.count.one_minute", n},
      {"files-incoming-stats", "files-incoming-stats.out_bytes.sum.one_minute", stats_sent},
      {"keep", "keep.in_items.count.one_minute", n},
      {"keep", "keep.in_bytes.sum.one_minute", n * s},
      {"keep", "keep.out_items.count.one_minute", k},
      {"keep", "keep.out_bytes.sum.one_minute", keep_sent},
      {"hide", "hide.in_items.count.one_minute", k},
      {"hide", "hide.in_bytes.sum.one_minute", k * s},
      {"hide", "hide.out_items.count.one_minute", k},
      {"hide", "hide.out_bytes.sum.one_minute", k * masked},
      {"out-item-buffer", "out-item-buffer.in_items.count.one_minute", k},
      {"out-item-buffer", "out-item-buffer.in_bytes.sum.one_minute", k * masked},
      // one flush: the buffer hands its lines on as one batch
      {"out-item-buffer", "out-item-buffer.out_items.count.one_minute", 1},
      {"out-item-buffer", "out-item-buffer.out_bytes.sum.one_minute", k * masked},
      {"out", "out.in_items.count.one_minute", 1},
      {"out", "out.in_bytes.sum.one_minute", k * masked},
      {"out", "out.out_items.count.one_minute", 1},
      {"out", "out.out_bytes.sum.one_minute", k * masked},
      // processors
      {"keep-regex-filter", "hit_count", k},
      {"keep-regex-filter", "miss_count", d},
      {"keep-regex-filter", "num_logs_processed_count", n},
      {"hide-mask-processor", "num_logs_processed_count", k},
      {"out-item-buffer", "num_logs_processed_count", k},
      {"files-incoming-stats-processor", "unmeasured_items_count", 0},
  };
  if (road.fan_out) {
    want.insert(want.end(), {
                                {"all-item-buffer", "all-item-buffer.in_items.count.one_minute", n},
                                {"all-item-buffer", "all-item-buffer.in_bytes.sum.one_minute", n * s},
                                {"all-item-buffer", "all-item-buffer.out_items.count.one_minute", 1},
                                {"all-item-buffer", "all-item-buffer.out_bytes.sum.one_minute", n * s},
                                {"all", "all.in_items.count.one_minute", 1},
                                {"all", "all.in_bytes.sum.one_minute", n * s},
                                {"all", "all.out_items.count.one_minute", 1},
                                {"all", "all.out_bytes.sum.one_minute", n * s},
                                {"all-item-buffer", "num_logs_processed_count", n},
                            });
  }
  auto reporters = r.run.health->Reporters();
  std::map<std::string, int> meters_checked;
  for (const auto& w : want) {
    SCOPED_TRACE(w.component + " " + w.key);
    fq::Health h;
    if (auto it = nodes.find(w.component);
        it != nodes.end() && w.key.starts_with(w.component + ".")) {
      h = it->second->Health();
      ++meters_checked[w.component];
    } else {
      // a processor's health, registered under the processor's name
      auto rep = reporters.find(w.component);
      ASSERT_NE(rep, reporters.end()) << "no health reporter " << w.component;
      h = rep->second->Health();
    }
    EXPECT_EQ(Number(h, w.key), w.value);
  }
  // Every node is covered, and no node reports a counter this test does not know.
  for (const auto& [name, node] : nodes) {
    SCOPED_TRACE(name);
    fq::Health h = node->Health();
    EXPECT_EQ(h.Status, std::string(kHealthOK));
    EXPECT_EQ(meters_checked[name] + 1, static_cast<int>(h.Metrics.size()))
        << "counters and \"component\"";
  }
  EXPECT_TRUE(g.Health().Status == std::string(kHealthOK));

  ASSERT_TRUE((*flow)->Stop());
}

INSTANTIATE_TEST_SUITE_P(Roads, MetersRoad,
                         ::testing::Values(MeterRoad{"chain", false}, MeterRoad{"fan_out", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fq::graph
