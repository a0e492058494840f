// AddIncomingStats from 4 threads over 1,000 distinct logical sources, against the floor for
// the same work: two plain std::atomic<double> additions per call into slots spread the same
// way. Prints the time ratio after the table.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/metrics/promstats.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

// Both sides of the comparison use this count: it sizes the slots array and wraps the index in
// both loops, so they spread over the same number of entries.
constexpr int kSources = 1000;

// The static local is initialised once, even when the benchmark's four threads arrive together.
// The pod number alone keeps the names distinct: i = 40 gives k8s/namespace-3/pod-40.
const std::vector<std::string>& Sources() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kSources; ++i)
      v.push_back(fq::Sprintf("k8s/namespace-%d/pod-%d", i % 37, i));
    return v;
  }();
  return names;
}

void BM_AddIncomingStats(benchmark::State& state) {
  const auto& sources = Sources();
  // Threads start at 0, 251, 502 and 753, so they walk the same sources from different positions
  // instead of hitting one source in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 251;
  for (auto _ : fq::bench::Counted(state)) {
    fq::metrics::promstats::AddIncomingStats(sources[i % kSources], 1, 187);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddIncomingStats)->Threads(4)->UseRealTime();

// The alignment gives each source its own 64-byte block. Without it, neighbouring slots could
// share a cache line and the floor would also pay for contention between unrelated sources.
struct alignas(64) Slot {
  std::atomic<double> lines{0};
  std::atomic<double> bytes{0};
};
std::array<Slot, kSources> slots;

void BM_AtomicDoubleAdd(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 251;
  for (auto _ : fq::bench::Counted(state)) {
    Slot& s = slots[i % kSources];
    s.lines.fetch_add(1, std::memory_order_relaxed);
    s.bytes.fetch_add(187, std::memory_order_relaxed);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicDoubleAdd)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fq::runtime::env::Set("FQ_PROM_PORT", "0");
  fq::metrics::promstats::Start(fq::runtime::GetDefaultLogger(), true, false);
  // Every source is added once before the runs, so any first-call cost per name stays out of the
  // timing. The zero amounts add nothing to the sums.
  for (const auto& s : Sources()) fq::metrics::promstats::AddIncomingStats(s, 0, 0);
  int rc = fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("AddIncomingStats, 4 threads, 1000 sources",
                                  r.RealPerIteration("BM_AddIncomingStats"),
                                  r.RealPerIteration("BM_AtomicDoubleAdd"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  fq::metrics::promstats::Stop();
  return rc;
}
