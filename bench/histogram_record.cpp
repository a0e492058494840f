// Recording from 4 producers into one layered histogram, against 4 producers pushing into one
// std::vector under a mutex; and a roll-up of a 10,000-value layer (quantiles, statistics and
// the report), against std::sort of the same values. Prints both ratios after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/histogram/layer.h"
#include "fq/model/noop.h"
#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
using namespace fq::metrics;
using namespace fq::metrics::histogram;

// The surroundings handed to the histogram and to the bare layers alike. Client and attribute
// provider are null, so a benchmark that needs either must supply it here first. The clock is the
// system's, not a fake one, so layer times follow real time.
class BenchRuntime final : public HistogramRuntime {
 public:
  std::string GetTag() const override { return "bench"; }
  std::shared_ptr<fq::model::AdminClient> FQClient() const override { return nullptr; }
  fq::model::AgentMode GetAgentMode() const override { return "standalone"; }
  std::shared_ptr<fq::model::AttributeProvider> GetAttributeProvider() const override {
    return nullptr;
  }
  std::shared_ptr<fq::model::EventManager> GetEventManager() const override { return events_; }
  std::shared_ptr<fq::model::HealthManager> GetHealthManager() const override {
    return fq::model::NoOpHealthManager();
  }
  bool GetRunningConfigTest() const override { return false; }
  std::shared_ptr<fq::runtime::Logger> Logger() const override { return logger_; }
  fq::Clock& GetClock() const override { return fq::SystemClock(); }

 private:
  std::shared_ptr<fq::model::EventManager> events_ = std::make_shared<fq::model::NoOpEventMgr>();
  // The empty deleter makes this a borrowed handle: the default logger is owned elsewhere, and a
  // normal shared_ptr would delete it when the last copy goes.
  std::shared_ptr<fq::runtime::Logger> logger_{&fq::runtime::GetDefaultLogger(),
                                               [](fq::runtime::Logger*) {}};
};

// Built on first use. Recorder calls it while making its own static, so this object is complete
// earlier and is destroyed after the histogram that was created with it.
BenchRuntime& Runtime() {
  static BenchRuntime rt;
  return rt;
}

// A log-to-metric rule's histogram: count, sum, avg and max per minute, an hourly window above.
std::shared_ptr<Histogram>& Recorder() {
  // All four producer threads may arrive here at once; initialization of a function-local static
  // runs the lambda once and holds the others back until the histogram is started.
  static std::shared_ptr<Histogram> h = [] {
    auto made = NewHistogram(Runtime(), "bench|latency",
                             {{.EnabledStats = {kCount, kSum, kAvg, kMax}},
                              {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kAvg}}},
                             nullptr);
    // There is no benchmark state at hand to carry an error, so a failed setup ends the process.
    if (!made) std::abort();
    (void)(*made)->Start(fq::Background());
    return *made;
  }();
  return h;
}

void BM_HistogramRecord(benchmark::State& state) {
  auto& h = *Recorder();
  // Thread 2, for example, records 2, 3, 4 and so on, which gives changing values without the cost
  // of a random generator inside the loop.
  double v = state.thread_index();
  for (auto _ : fq::bench::Counted(state)) {
    h.RecordValue(v);
    v += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramRecord)->Threads(4)->UseRealTime();

std::mutex vector_mu;
std::vector<double> vector_values;

void BM_VectorUnderMutex(benchmark::State& state) {
  double v = state.thread_index();
  for (auto _ : fq::bench::Counted(state)) {
    std::lock_guard lock(vector_mu);
    // Bounded like the histogram's queue, but cleared instead of drained.
    if (vector_values.size() >= (1u << 20)) vector_values.clear();
    // clear() keeps the capacity, so once the vector has grown to 1,048,576 values the pushes stop
    // allocating, also in later repetitions, because the vector is global.
    vector_values.push_back(v);
    v += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time matters here: a producer blocked on the mutex uses hardly any processor time, so that
// clock would hide the contention.
BENCHMARK(BM_VectorUnderMutex)->Threads(4)->UseRealTime();

constexpr int kPoints = 10'000;

std::vector<double> RandomValues() {
  // The fixed seed gives the roll-up and the sort the same 10,000 values in every run.
  std::mt19937_64 rng(42);
  // Positive values with a long right tail: the median is e^3, about 20, while a few are far
  // larger.
  std::lognormal_distribution<double> dist(3, 1);
  std::vector<double> v(kPoints);
  for (auto& x : v) x = dist(rng);
  return v;
}

// One roll-up pass of a two-layer histogram whose layer 0 computes quantiles: layer 0 retires,
// computes and reports its statistics over 10,000 new values, layer 1 takes the average,
// scores it and reports.
void BM_Rollup10k(benchmark::State& state) {
  const auto values = RandomValues();
  auto collector = std::make_shared<NoOpStatCollector>();
  for (auto _ : fq::bench::Counted(state)) {
    // Each pass needs new layers filled with unretired values. Building them and adding 10,000
    // values stays off the clock, or it would be counted as roll-up time.
    state.PauseTiming();
    LayerParams p0;
    p0.stat_name_prefix = "bench|latency";
    p0.def = {.Retention = 1h, .EnabledStats = {kCount, kAvg, kP50, kP95, kP99, kMax}};
    p0.collector = collector;
    auto lower = *NewLayer(Runtime(), p0);
    // The copy carries over the name prefix and the collector; index and definition are then
    // replaced.
    LayerParams p1 = p0;
    p1.idx = 1;
    p1.def = {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kAvg, kAnomaly1}};
    auto upper = *NewLayer(Runtime(), p1);
    for (double v : values) lower->Add(v, true, std::nullopt, nullptr, nullptr);
    state.ResumeTiming();

    lower->Retire();
    lower->CacheStats();
    lower->ReportStats();
    // The statistics are copied under the layer's lock, and layer 1 is then given a pointer to
    // that local copy, so it works without holding the lock of layer 0.
    lower->Lock();
    const Stats stats = lower->CachedStats();
    lower->Unlock();
    // The average comes from layer 0, so kAvg has to stay in that layer's EnabledStats.
    upper->Add(stats.at(kAvg), false, std::nullopt, &stats, nullptr);
    upper->Retire();
    upper->CacheStats();
    upper->ReportStats();
  }
}
BENCHMARK(BM_Rollup10k);

void BM_StdSort10k(benchmark::State& state) {
  const auto values = RandomValues();
  std::vector<double> copy;
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    // Restores the unsorted order; without it, every pass after the first would sort values
    // already in order.
    copy = values;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StdSort10k);

}  // namespace

int main(int argc, char** argv) {
  // The result is kept so that the recorder can be stopped before returning. If a filter left the
  // recording benchmark out, that last call builds and starts the histogram just to stop it.
  int rc = fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("record", r.RealPerIteration("BM_HistogramRecord"),
                                   r.RealPerIteration("BM_VectorUnderMutex"));
        fq::bench::PrintTimeRatio("rollup", r.RealPerIteration("BM_Rollup10k"),
                                  r.RealPerIteration("BM_StdSort10k"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  (void)Recorder()->Stop(fq::Background());
  return rc;
}
