// Log lines per second through the log-to-pattern processor (group, rate limiter,
// preprocessing, Drain, sentiment, the reporter's cluster and sample) over the four Loghub
// samples, against the same fresh items through preprocessing and Drain alone: the ratio is the
// price of everything the processor does around its clustering. Beside it the same lines in
// batches through the processor's batch call, against one line a call.
#include "fq/graph/processors/log_to_pattern/log_to_pattern.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fq/clustering/drain/log_parser.h"
#include "fq/clustering/preprocess.h"
#include "fq/item/factory.h"
#include "fq/model/noop.h"
#include "fq/model/run_settings.h"
#include "fq/runtime/logger.h"
#include "loghub.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT
namespace gp = graph::processors;

constexpr int64_t kLines = 300'000;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = fq::bench::LoghubSampleLines(FQ_BENCH_DATA_DIR);
  return lines;
}

struct Setup {
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  Value source = [] {
    ValueMap fq;
    fq.Set("tag", Value("t"));
    fq.Set("host", Value("h"));
    fq.Set("__group_name", Value("app"));
    fq.Set("__short_src_name", Value("app.log"));
    return Value(std::move(fq));
  }();
  std::unique_ptr<item::Item> Line(size_t i) const {
    const auto& lines = Lines();
    return factory->CreateLogItem(source, lines[i % lines.size()], TextMap{});
  }
};

// The processor the timed loops feed, started, with a throttle no run reaches.
std::shared_ptr<gp::LogToPatternProcessor> StartedProcessor(const Setup& s) {
  auto settings = std::make_shared<model::RunSettings>();
  settings->Tag.assign(1, 't');
  settings->SentimentWords = model::BuiltinSentimentWords();
  model::RunServices run{
      std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {}),
      std::make_shared<model::NoOpEventMgr>(), model::NoOpHealthManager(), settings,
      &SystemClock()};
  gp::LogToPatternProcessorDef def;
  def.ThrottleLimitPerSecond = 100'000'000;
  auto p = *gp::NewLogToPatternProcessor(
      gp::LogToPatternRuntime::From(item::GraphServices{run, s.factory}), "patterns", def);
  p->Start(Background());
  return p;
}

// Reports the processor's hits and misses, then stops it.
void Finish(benchmark::State& state, gp::LogToPatternProcessor& p) {
  auto h = p.Health();
  state.counters["hits"] = h.Metrics.Find("patterns.hit_count.one_hour")->AsFloat64().value_or(-1);
  state.counters["miss"] = h.Metrics.Find("patterns.miss_count.one_hour")->AsFloat64().value_or(-1);
  p.Stop(Background());
  state.SetItemsProcessed(state.iterations());
}

void BM_LogToPattern(benchmark::State& state) {
  Setup s;
  auto p = StartedProcessor(s);
  Context ctx = Background();
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    auto item = s.Line(i++);
    benchmark::DoNotOptimize(p->Process(ctx, *item));
  }
  Finish(state, *p);
}
BENCHMARK(BM_LogToPattern)->Iterations(kLines)->Unit(benchmark::kMicrosecond);

// The same lines handed over in batches of 256, as the file input reads them, through the
// processor's batch call: an iteration is still one line (a batch goes at every 256th).
void BM_LogToPatternBatches(benchmark::State& state) {
  constexpr size_t kBatch = 256;
  Setup s;
  auto p = StartedProcessor(s);
  Context ctx = Background();
  item::Items items(kBatch);
  std::vector<item::Item*> batch(kBatch);
  std::vector<Error> failed;
  size_t i = 0;
  size_t k = 0;
  for (auto _ : fq::bench::Counted(state)) {
    items[k] = s.Line(i++);
    batch[k] = items[k].get();
    if (++k == kBatch) {
      failed.clear();
      benchmark::DoNotOptimize(p->ProcessBatch(ctx, batch, failed));
      k = 0;
    }
  }
  Finish(state, *p);
}
BENCHMARK(BM_LogToPatternBatches)->Iterations(kLines)->Unit(benchmark::kMicrosecond);

void BM_PreprocessAndDrainOnly(benchmark::State& state) {
  Setup s;
  auto parser = clustering::drain::NewLogParser(7, 100, 0.5);
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    auto item = s.Line(i++);
    auto log = s.factory->NewLogItem(*item);
    auto raw = (*log)->GetRaw();
    auto [pattern, ok] = clustering::PreprocessV2Ragel(*raw);
    if (ok) benchmark::DoNotOptimize(parser->ParseV3(pattern));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreprocessAndDrainOnly)->Iterations(kLines)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The timestamp tables are made at the first line: outside the timing.
  benchmark::DoNotOptimize(clustering::PreprocessV2Ragel("2024-01-01 10:00:00 warm-up"));
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("log_to_pattern lines/s against preprocessing + Drain alone",
                                   r.CpuPerIteration("BM_LogToPattern"),
                                   r.CpuPerIteration("BM_PreprocessAndDrainOnly"));
        fq::bench::PrintSpeedRatio("log_to_pattern in batches of 256 against a line a call",
                                   r.CpuPerIteration("BM_LogToPatternBatches"),
                                   r.CpuPerIteration("BM_LogToPattern"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
