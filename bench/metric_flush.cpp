// One flush of a metric reporter over 2,000 groups whose statistics repeat from flush to flush
// (the incoming statistics of 2,000 sources: a count and a sum per group, the same attributes),
// against the floor of the way it used to make them: each statistic's visible name, its
// attributes over the group's and the factory's metric item, in a plain loop over the same
// collectors. And one flush that nobody receives, against taking what the same collectors hold
// in a plain loop. Prints the time ratios after the table. Each side's collectors are filled
// before its timed part; both sides allocate on jemalloc, as the agent does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/item/default_item.h"
#include "fq/item/factory.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/model/event/manager.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

namespace hist = fq::metrics::histogram;
namespace reporters = fq::graph::processors::reporters;

constexpr int kGroups = 2000;

// Takes the values and reports nothing: the flush reads the collectors the bench fills.
class Quiet final : public hist::Histogram {
 public:
  std::string Name() const override { return "quiet"; }
  fq::Result<void> Start(const fq::Context&) override { return {}; }
  fq::Result<void> Stop(const fq::Context&) override { return {}; }
  fq::Health Health() override { return {}; }
  void AddBatch(const std::map<std::string, float>&, std::shared_ptr<const DDSketch>) override {}
  void RecordValue(double) override {}
  void Rollup(bool) override {}
};

class Builder final : public reporters::HistogramBuilder {
 public:
  fq::Result<reporters::BuiltHistogram> Build(fq::item::Item&, const reporters::MetricInfo&,
                                              const std::string&) override {
    auto sc = std::make_shared<hist::AccumulatingCollector>();
    collectors.push_back(sc);
    return reporters::BuiltHistogram{std::make_shared<Quiet>(), sc};
  }
  std::vector<std::shared_ptr<hist::StatCollector>> collectors;
};

// Drops what it is handed, as a subscriber that copies what it keeps would after its copy.
class Dropping final : public fq::graph::Flusher {
 public:
  void Flush(const fq::Context&, fq::item::Items items, bool) override {
    flushed += items.size();
    benchmark::DoNotOptimize(items);
  }
  size_t flushed = 0;
};

void Fill(const std::vector<std::shared_ptr<hist::StatCollector>>& collectors, double v) {
  static const std::vector<hist::KeyVal> attrs{{"__metric_category", "incoming"}};
  for (const auto& sc : collectors) {
    sc->EnqueueAll({{"incoming_lines.count", v}, {"incoming_bytes.sum", 80 * v}}, attrs);
  }
}

struct Run {
  fq::FakeClock clock;
  std::shared_ptr<fq::runtime::Logger> logger = fq::runtime::NewDefaultLogger({});
  std::shared_ptr<fq::item::Factory> factory = std::make_shared<fq::item::Factory>("fq");
  std::shared_ptr<Builder> builder = std::make_shared<Builder>();
  std::vector<std::unique_ptr<fq::item::Item>> lines;
  Dropping flusher;
  std::shared_ptr<reporters::Reporter> reporter;

  explicit Run(bool received) {
    fq::model::RunServices services{logger, std::make_shared<fq::model::event::Manager>(logger),
                                    nullptr, nullptr, &clock};
    auto rt = std::make_shared<reporters::RunReporterRuntime>(
        fq::item::GraphServices{services, factory}, nullptr);
    reporter =
        reporters::NewReporter(rt, "in-incoming-lines", std::chrono::seconds(5), builder,
                               {reporters::WithAggregatorDisabled(),
                                reporters::WithFlushReceived([received] { return received; })});
    reporter->SetFlusher(&flusher);
    for (int i = 0; i < kGroups; ++i) {
      fq::ValueMap fq;
      fq.Set("__short_src_name", fq::Value::Text(fq::Sprintf("app-%d.log", i)));
      fq.Set("__logical_source", fq::Value::Text("/var/log/app"));
      fq.Set("tag", fq::Value::Text("bench"));
      auto line = factory->CreateLogItem(fq::Value::Map(fq), "line", {});
      line->Set("env", fq::Value::Text("prod"));
      lines.push_back(std::move(line));
      reporters::AddToHistogramPayload p{
          fq::Sprintf("app-%d.log", i), lines.back().get(), {"", 0, {}}, false};
      (void)reporter->AddToHistogram(&p);
    }
  }
};

void Flush(benchmark::State& state, bool received) {
  Run run(received);
  double v = 1;
  Fill(run.builder->collectors, v);
  run.reporter->FlushMetrics();  // a group's first flush makes its items the general way
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    Fill(run.builder->collectors, ++v);
    state.ResumeTiming();
    run.reporter->FlushMetrics();
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
}

void BM_Flush(benchmark::State& state) { Flush(state, /*received=*/true); }
BENCHMARK(BM_Flush)->Unit(benchmark::kMicrosecond);

void BM_UnheardFlush(benchmark::State& state) { Flush(state, /*received=*/false); }
BENCHMARK(BM_UnheardFlush)->Unit(benchmark::kMicrosecond);

// The floors over the same collectors: every statistic made an item the way the flush used to
// (or only taken from its collector), the items handed on and dropped.
void Loop(benchmark::State& state, bool make) {
  Run run(true);
  const fq::WallTime now = run.clock.Now();
  double v = 1;
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    Fill(run.builder->collectors, ++v);
    state.ResumeTiming();
    fq::item::Items items;
    for (size_t g = 0; g < run.builder->collectors.size(); ++g) {
      auto stats = run.builder->collectors[g]->Peek();
      if (!make || !stats) continue;
      auto* line = run.lines[g]->Base();
      const fq::Value fq = *line->FindFq();
      const fq::TextMap group_attrs{{"env", "prod"}};
      for (const auto& [key, stat] : *stats) {
        std::string_view base, type;
        if (!reporters::SplitStatKey(key, base, type)) continue;
        const std::string visible = reporters::GetVisibleName(base, type);
        fq::TextMap attrs;
        for (const auto& kv : stat->Attrs) attrs.Set(kv.Key, kv.Val);
        for (const auto& [k, val] : group_attrs) {
          if (!attrs.Contains(k)) attrs.Set(k, val);
        }
        items.push_back(
            run.factory->CreateMetricItemWithTime(fq, visible, type, attrs, stat->Value, now));
      }
    }
    run.flusher.Flush(fq::Background(), std::move(items), false);
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
}

void BM_MakeLoop(benchmark::State& state) { Loop(state, /*make=*/true); }
BENCHMARK(BM_MakeLoop)->Unit(benchmark::kMicrosecond);

void BM_TakeLoop(benchmark::State& state) { Loop(state, /*make=*/false); }
BENCHMARK(BM_TakeLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("metric_flush", r.RealPerIteration("BM_Flush"),
                                  r.RealPerIteration("BM_MakeLoop"));
        fq::bench::PrintTimeRatio("metric_flush unheard", r.RealPerIteration("BM_UnheardFlush"),
                                  r.RealPerIteration("BM_TakeLoop"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
