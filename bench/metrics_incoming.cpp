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

namespace {

constexpr int kSources = 1000;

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
  size_t i = static_cast<size_t>(state.thread_index()) * 251;
  for (auto _ : state) {
    fq::metrics::promstats::AddIncomingStats(sources[i % kSources], 1, 187);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddIncomingStats)->Threads(4)->UseRealTime();

struct alignas(64) Slot {
  std::atomic<double> lines{0};
  std::atomic<double> bytes{0};
};
std::array<Slot, kSources> slots;

void BM_AtomicDoubleAdd(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 251;
  for (auto _ : state) {
    Slot& s = slots[i % kSources];
    s.lines.fetch_add(1, std::memory_order_relaxed);
    s.bytes.fetch_add(187, std::memory_order_relaxed);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicDoubleAdd)->Threads(4)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* label, const std::string& ours, const std::string& baseline) {
    auto a = times_.find(ours);
    auto b = times_.find(baseline);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio %-40s %6.2fx the baseline's time  (%s vs %s)\n", label,
                a->second / b->second, ours.c_str(), baseline.c_str());
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fq::runtime::env::Set("FQ_PROM_PORT", "0");
  fq::metrics::promstats::Start(fq::runtime::GetDefaultLogger(), true, false);
  for (const auto& s : Sources()) fq::metrics::promstats::AddIncomingStats(s, 0, 0);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("AddIncomingStats, 4 threads, 1000 sources",
                      "BM_AddIncomingStats/real_time/threads:4",
                      "BM_AtomicDoubleAdd/real_time/threads:4");
  fq::metrics::promstats::Stop();
  benchmark::Shutdown();
  return 0;
}
