// Log items per second through a chain of five streaming processors (route, log transform,
// source manipulator, observer, split) against the same chain with every processor replaced by
// a pass-through, both fed the same freshly made lines; and the chain while the CPU profiler
// samples the process at 100 Hz against the chain alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "fq/graph/processors/observer/observer.h"
#include "fq/graph/processors/router/router.h"
#include "fq/graph/processors/source_manipulator/manipulator.h"
#include "fq/graph/processors/split/delimiter.h"
#include "fq/graph/processors/transform/transform.h"
#include "fq/platform/profiler/cpu.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT
namespace gp = graph::processors;

constexpr int64_t kItems = 1'000'000;

class PassThrough final : public gp::Processor {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "pass"; }
  gp::ProcessResult Process(const Context&, item::Item&) override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
};

struct Bench {
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<runtime::Logger> logger = runtime::NewDefaultLogger();
  gp::frame::ProcessorView View() {
    return gp::frame::ProcessorView{"tag", factory, logger, &SystemClock()};
  }

  std::unique_ptr<item::Item> Line() {
    ValueMap fq;
    fq.Set("tag", Value("t"));
    fq.Set("host", Value("h"));
    fq.Set("__short_src_name", Value("app.log"));
    auto item = factory->CreateLogItem(
        Value(std::move(fq)), std::string_view("2024-01-01T00:00:00Z ERROR payment failed id=42"),
        TextMap{});
    item->GetData()->Set("level", Value("error"));
    return item;
  }

  std::vector<std::shared_ptr<gp::Processor>> Chain() {
    std::vector<std::shared_ptr<gp::Processor>> chain;
    chain.push_back(*gp::NewRouter(View(), "route", gp::kRouterElsePath,
                                   {{"errors", "item.level == 'error'", true}}));
    gp::ProcessorRuntime transform_view;
    static_cast<gp::frame::ProcessorView&>(transform_view) = View();
    chain.push_back(*gp::NewLogTransform(transform_view, "tx", {{"env", "upsert", "\"prod\""}}));
    chain.push_back(*gp::NewManipulator(
        View(), "sm", "file",
        {{"file_path", "\"/var/log/app.log\""}, {"file_glob_path", "\"/var/log/*.log\""}}));
    gp::ObserverRuntime observer_view;
    static_cast<gp::frame::ProcessorView&>(observer_view) = View();
    chain.push_back(*gp::NewObserver(observer_view, "obs", ""));
    chain.push_back(*gp::NewDelimiterProcessor(View(), "split", "\n"));
    return chain;
  }
};

// Hands the item on the way a node does: the result's items replace it, given up as a node
// gives them up; the line is given up as the file input's decorator gives up what it makes.
void RunChain(benchmark::State& state, const std::vector<std::shared_ptr<gp::Processor>>& chain,
              Bench& b) {
  Context ctx = Background();
  for (auto _ : fq::bench::Counted(state)) {
    std::unique_ptr<item::Item> item = b.Line();
    item->GiveUp();
    for (const auto& p : chain) {
      gp::ProcessResult r = p->Process(ctx, *item);
      if (!r.Items.empty()) {
        item = std::move(r.Items.front());
        item->GiveUp();
      }
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProcessorChain(benchmark::State& state) {
  Bench b;
  RunChain(state, b.Chain(), b);
}
BENCHMARK(BM_ProcessorChain)->Iterations(kItems);

void BM_PassThroughChain(benchmark::State& state) {
  Bench b;
  std::vector<std::shared_ptr<gp::Processor>> chain(5, std::make_shared<PassThrough>());
  RunChain(state, chain, b);
}
BENCHMARK(BM_PassThroughChain)->Iterations(kItems);

void BM_ProcessorChainWhileProfiling(benchmark::State& state) {
  Bench b;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread profiler(
      [ctx = ctx] { (void)platform::profiler::CaptureCpuProfile(ctx, std::chrono::seconds(55)); });
  RunChain(state, b.Chain(), b);
  cancel();
  profiler.join();
}
BENCHMARK(BM_ProcessorChainWhileProfiling)->Iterations(kItems);

// One processor of the chain alone (argument: its place in the chain), to see where time goes.
void BM_SingleProcessor(benchmark::State& state) {
  Bench b;
  auto chain = b.Chain();
  RunChain(state, {chain[static_cast<size_t>(state.range(0))]}, b);
}
BENCHMARK(BM_SingleProcessor)->DenseRange(0, 4);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv,
                                  [](const fq::bench::RatioReporter& r) {
                                    fq::bench::PrintSpeedRatio(
                                        "processor_chain items/s against pass-through processors",
                                        r.CpuPerIteration("BM_ProcessorChain"),
                                        r.CpuPerIteration("BM_PassThroughChain"));
                                    fq::bench::PrintSpeedRatio(
                                        "processor_chain items/s while the CPU profiler samples "
                                        "at 100 Hz against without it",
                                        r.CpuPerIteration("BM_ProcessorChainWhileProfiling"),
                                        r.CpuPerIteration("BM_ProcessorChain"));
                                  },
                                  // The chain and its baseline take turns, repetition by
                                  // repetition: this machine's speed drifts over seconds.
                                  {"--benchmark_repetitions=9",
                                   "--benchmark_enable_random_interleaving=true"});
}
