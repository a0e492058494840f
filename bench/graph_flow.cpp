// Items per second through a graph (input node -> two processors -> output node, synchronous
// links) against a plain loop calling the same three processing functions directly: one item a
// call, and batches of 64 as the file tailer hands its lines on.
#include <benchmark/benchmark.h>

#include <atomic>

#include "fq/graph/graph.h"
#include "fq/graph/link/link.h"
#include "fq/graph/node/node.h"
#include "graph_steps.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT

using fq::bench::Spec;
using fq::bench::Step;

std::unique_ptr<item::Item> Line(item::Factory& factory) {
  return factory.CreateLogItem(Value(), std::string_view("2024-01-01T00:00:00Z INFO a log line"),
                               {});
}

// The four nodes, linked and started; stopped when it goes.
struct Flow {
  // The same factory serves the nodes, through the view, and the benchmark's own items.
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  // The entry point, kept because the benchmarks feed items in here rather than through the graph
  // object.
  std::shared_ptr<graph::InputNode> in;
  std::unique_ptr<graph::Graph> g;
  // A member rather than a local of the constructor, because the graph is given its address.
  runtime::Vars vars;

  // If the graph cannot be made, the run is marked as skipped and g stays null. Callers must test
  // g before using the flow.
  explicit Flow(benchmark::State& state) {
    graph::node::NodeView rt{nullptr, "tag", factory, nullptr, &SystemClock()};
    auto diagnostics = std::make_shared<graph::diagnostic::NoOpManager>();
    in = graph::node::NewInputNode(rt, "in", nullptr, diagnostics, Spec("input", false, true), {});
    auto p1 = graph::node::NewNode(rt, "p1", std::make_shared<Step>(), diagnostics,
                                   Spec("processor", true, true));
    auto p2 = graph::node::NewNode(rt, "p2", std::make_shared<Step>(), diagnostics,
                                   Spec("processor", true, true));
    auto out = graph::node::NewOutputNode(rt, "out", std::make_shared<Step>(), diagnostics,
                                          Spec("output", true, false));
    graph::NodeMap nodes{{"in", in}, {"p1", p1}, {"p2", p2}, {"out", out}};
    // The chain runs in, p1, p2, out. Links are made from raw node pointers, so the nodes must be
    // alive at this point; the local shared pointers and the map see to that until the graph is
    // built.
    std::vector<std::shared_ptr<graph::Link>> links{
        *graph::link::NewLink(in.get(), p1.get(), false, false, nullptr),
        *graph::link::NewLink(p1.get(), p2.get(), false, false, nullptr),
        *graph::link::NewLink(p2.get(), out.get(), false, false, nullptr)};
    auto made = graph::NewGraph("bench", nodes, links, nullptr, {.vars = &vars});
    if (!made) {
      // Marking the state does not leave the function, so the return is needed to keep from using
      // the failed result.
      state.SkipWithError(made.error().message().c_str());
      return;
    }
    g = std::move(*made);
    (void)g->Start(Background());
  }
  ~Flow() {
    // Stops the graph while the factory, the variables and the input node still exist, since
    // members are destroyed after this body. A flow whose graph was not made has nothing to stop.
    if (g) (void)g->Stop(Background());
  }
};

void BM_GraphFlow(benchmark::State& state) {
  Flow flow(state);
  if (!flow.g) return;
  // One item is made up front and sent through again and again, so creating items is not in the
  // measured time.
  auto item = Line(*flow.factory);
  Context ctx = Background();
  // The links are synchronous, so one call covers the item's whole way to the output node and the
  // iteration time is the cost of one item.
  for (auto _ : fq::bench::Counted(state)) flow.in->Process(ctx, *item);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphFlow);

void BM_GraphFlowBatch(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  Flow flow(state);
  if (!flow.g) return;
  // Holds the items while batch carries plain pointers to them, so it must live as long as batch
  // is in use. Growing it moves the owning pointers, not the items.
  item::Items owned;
  std::vector<item::Item*> batch;
  for (size_t i = 0; i < kBatch; ++i) {
    owned.push_back(Line(*flow.factory));
    batch.push_back(owned.back().get());
  }
  Context ctx = Background();
  for (auto _ : fq::bench::Counted(state)) flow.in->ProcessBatch(ctx, batch);
  // An iteration handles 64 items, so the rate is scaled to be comparable with the one-item
  // benchmarks.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}
BENCHMARK(BM_GraphFlowBatch);

void BM_PlainLoop(benchmark::State& state) {
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  // Three separate steps, matching p1, p2 and the output node of the flow, so both sides run the
  // same processing and the difference is the graph's own cost.
  Step a, b, c;
  auto item = Line(*factory);
  Context ctx = Background();
  for (auto _ : fq::bench::Counted(state)) {
    // Using each result keeps the compiler from dropping the direct calls.
    benchmark::DoNotOptimize(a.Process(ctx, *item));
    benchmark::DoNotOptimize(b.Process(ctx, *item));
    benchmark::DoNotOptimize(c.Process(ctx, *item));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLoop);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv,
                                  [](const fq::bench::RatioReporter& r) {
                                    fq::bench::PrintSpeedRatio(
                                        "graph_flow items/s against the plain loop",
                                        r.CpuPerIteration("BM_GraphFlow"),
                                        r.CpuPerIteration("BM_PlainLoop"));
                                    // The batch time covers 64 items while the plain loop's covers
                                    // one, so it is divided first: 6,400 ns a batch counts as 100
                                    // ns an item. The divisor must be changed together with
                                    // kBatch.
                                    fq::bench::PrintSpeedRatio(
                                        "graph_flow items/s in batches of 64 against the plain loop",
                                        r.Divided(r.CpuPerIteration("BM_GraphFlowBatch"), 64),
                                        r.CpuPerIteration("BM_PlainLoop"));
                                  },
                                  {"--benchmark_repetitions=5",
                                   "--benchmark_enable_random_interleaving=true"});
}
