// What the nodes the execution flow inserts on every graph cost a log line: input -> step ->
// output, against input -> incoming statistics -> step -> item buffer -> output, over 1M log
// lines each, in one run. The lines reach the input node as the file input hands them: each
// read's lines made into fresh items of one shared source map, their bytes shares of one block
// of the read, given up and handed over owned in batches of 256 (what no node keeps is freed once the call returns). The item buffer
// flushes on its own task, so the ratio is taken from wall time. Goal: the two together cost at
// most 30 % of the path (ratio at most 1.3x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/malloc_conf.h"
#include "fq/graph/graph.h"
#include "fq/graph/link/link.h"
#include "fq/graph/node/node.h"
#include "fq/graph/processors/incoming_stats.h"
#include "fq/graph/processors/item_buffer.h"
#include "fq/model/health.h"
#include "fq/model/log.h"
#include "fq/model/run_settings.h"
#include "graph_steps.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT

using fq::bench::Spec;
using fq::bench::Step;

// The lines of one read, as the file input hands them to the graph.
constexpr size_t kBatch = 256;
constexpr int64_t kLines = 1'000'000;

// The source map every line of the source shares.
Value SourceMap() {
  ValueMap fq;
  fq.Set("__short_src_name", Value::Text("app.log"));
  fq.Set("__logical_source", Value::Text("app"));
  return Value::Map(std::move(fq));
}

constexpr std::string_view kLine = "2024-01-01T00:00:00Z INFO a log line";

// The bytes of one read: its lines, each ended by a line feed.
std::string ReadBytes() {
  std::string read;
  for (size_t i = 0; i < kBatch; ++i) read.append(kLine).push_back('\n');
  return read;
}

struct Path {
  std::unique_ptr<graph::Graph> graph;
  std::shared_ptr<graph::Node> input;
};

Path Build(bool stats_on, bool buffer_on, const std::shared_ptr<item::Factory>& factory) {
  graph::node::NodeView rt{nullptr, "tag", factory, nullptr, &SystemClock()};
  auto diagnostics = std::make_shared<graph::diagnostic::NoOpManager>();
  auto in =
      graph::node::NewInputNode(rt, "in", nullptr, diagnostics, Spec("input", false, true), {});
  auto step = graph::node::NewNode(rt, "step", std::make_shared<Step>(), diagnostics,
                                   Spec("processor", true, true));
  auto out = graph::node::NewOutputNode(rt, "out", std::make_shared<Step>(), diagnostics,
                                        Spec("output", true, false));
  graph::NodeMap nodes{{"in", in}, {"step", step}, {"out", out}};
  std::vector<std::shared_ptr<graph::Link>> links;
  auto link = [&](graph::Node& a, graph::Node& b) {
    links.push_back(*graph::link::NewLink(&a, &b, false, false, nullptr));
  };
  std::shared_ptr<graph::Node> head = in;
  std::shared_ptr<graph::Node> tail = out;
  if (stats_on) {
    model::RunServices run{
        std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {}),
        std::make_shared<model::NoOpEventMgr>(), model::NoOpHealthManager(),
        std::make_shared<const model::RunSettings>(), &SystemClock()};
    auto reporter_rt = std::make_shared<graph::processors::reporters::RunReporterRuntime>(
        item::GraphServices{run, factory}, nullptr);
    auto stats = *graph::processors::NewIncomingStatsProcessor({reporter_rt, nullptr}, "in");
    auto stats_node = graph::node::NewNode(rt, "in-incoming-stats", stats, diagnostics,
                                           Spec("processor", true, true));
    nodes["in-incoming-stats"] = stats_node;
    link(*in, *stats_node);
    head = stats_node;
  }
  if (buffer_on) {
    auto buffer = graph::processors::NewItemBufferProcessor(
        {"tag", nullptr, &SystemClock()}, "out", {Size(1 << 20), std::chrono::seconds(5)});
    auto buffer_node = graph::node::NewBufferNode(rt, "out-item-buffer", buffer, diagnostics,
                                                  Spec("processor", true, true));
    nodes["out-item-buffer"] = buffer_node;
    link(*buffer_node, *out);
    tail = buffer_node;
  }
  link(*head, *step);
  link(*step, *tail);
  runtime::Vars vars;
  auto g = graph::NewGraph("bench", nodes, links, nullptr, {.vars = &vars});
  if (!g) return {};
  return {std::move(*g), in};
}

void RunPath(benchmark::State& state, bool stats_on, bool buffer_on) {
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  Path path = Build(stats_on, buffer_on, factory);
  if (!path.graph) {
    state.SkipWithError("graph not built");
    return;
  }
  (void)path.graph->Start(Background());
  const Value source = SourceMap();
  const std::string read = ReadBytes();
  std::vector<model::Message> lines(kBatch);
  Context ctx = Background();
  item::Items items;
  for (auto _ : fq::bench::Counted(state)) {
    items.clear();
    // As the file input makes a read's items: the read's bytes copied once into a block, each
    // line a share of it, one clock reading for the batch.
    const Value block = Value::Bytes(std::string_view(read));
    const std::string_view held = *block.AsBytesView();
    const auto now = factory->clock().Now();
    for (size_t i = 0; i < kBatch; ++i) {
      lines[i].Line = Value::BytesIn(block, held.substr(i * (kLine.size() + 1), kLine.size()));
      auto it = factory->NewMessageItem(lines[i], source, now);
      it->GiveUp();  // freed right after the call, unless a node behind keeps it
      items.push_back(std::move(it));
    }
    for (auto& m : lines) m.Line = Value();  // the input lets go of its shares after the batch
    (void)path.input->ProcessOwned(ctx, items);
  }
  items.clear();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  (void)path.graph->Stop(Background());  // the buffer's last flush is part of the cost
}

void BM_PathWithInsertedNodes(benchmark::State& state) { RunPath(state, true, true); }
// Each inserted node alone, to tell their shares apart.
void BM_PathWithIncomingStats(benchmark::State& state) { RunPath(state, true, false); }
void BM_PathWithItemBuffer(benchmark::State& state) { RunPath(state, false, true); }
void BM_PlainPath(benchmark::State& state) { RunPath(state, false, false); }
// Iterations are batches: about 1M lines each.
constexpr int64_t kBatches = kLines / static_cast<int64_t>(kBatch);
BENCHMARK(BM_PathWithInsertedNodes)->Iterations(kBatches)->UseRealTime();
BENCHMARK(BM_PathWithIncomingStats)->Iterations(kBatches)->UseRealTime();
BENCHMARK(BM_PathWithItemBuffer)->Iterations(kBatches)->UseRealTime();
BENCHMARK(BM_PlainPath)->Iterations(kBatches)->UseRealTime();

}  // namespace

// The allocator settings of the agent, which this benchmark links as the agent does.
extern "C" {
const char* malloc_conf = fq::kMallocConf;
}

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("inserted nodes against the plain path",
                                  r.RealPerIteration("BM_PathWithInsertedNodes"),
                                  r.RealPerIteration("BM_PlainPath"));
        fq::bench::PrintTimeRatio("incoming statistics alone",
                                  r.RealPerIteration("BM_PathWithIncomingStats"),
                                  r.RealPerIteration("BM_PlainPath"));
        fq::bench::PrintTimeRatio("item buffer alone", r.RealPerIteration("BM_PathWithItemBuffer"),
                                  r.RealPerIteration("BM_PlainPath"));
      },
      // The lines a path buffers outgrow the caches, so its time follows what else the machine
      // runs: many repetitions, interleaved, keep a drift from landing on one path.
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
}
