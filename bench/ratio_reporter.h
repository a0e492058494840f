// Console reporting plus ratios against baselines measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fq::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Finish = std::function<void(const RatioReporter&)>;
  explicit RatioReporter(Finish finish) : finish_(std::move(finish)) {}

  // Seconds per iteration of a benchmark, 0 when it did not run. `name` is the function name
  // of a benchmark registered once, or the full run name ("BM_X/64/1/real_time"). With
  // repetitions, the median of the repetitions.
  double CpuPerIteration(std::string_view function_name) const { return Get(cpu_, function_name); }
  double RealPerIteration(std::string_view function_name) const {
    return Get(real_, function_name);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        // of the aggregates, only the median is shown: the ratios are taken from medians
        if (run.aggregate_name == "median") shown.push_back(run);
        continue;
      }
      if (run.iterations <= 0) continue;
      const auto n = static_cast<double>(run.iterations);
      for (const std::string& key : {run.run_name.function_name, run.run_name.str()}) {
        cpu_[key].push_back(run.cpu_accumulated_time / n);
        real_[key].push_back(run.real_accumulated_time / n);
        if (run.run_name.str() == run.run_name.function_name) break;
      }
      if (run.repetitions <= 1) shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    finish_(*this);
  }

 private:
  using Samples = std::map<std::string, std::vector<double>, std::less<>>;
  static double Get(const Samples& m, std::string_view name) {
    auto it = m.find(name);
    if (it == m.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  Finish finish_;
  Samples cpu_;
  Samples real_;
};

// Runs the registered benchmarks and then `finish`, which prints the run's ratios. `defaults`
// are flags applied before the command line's own (which override them), for example
// repetitions in random interleaving, so that a load change during the run falls on the
// subject and its baseline alike.
inline int RunWithRatios(int argc, char** argv, RatioReporter::Finish finish,
                         std::vector<std::string> defaults = {}) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter(std::move(finish));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Prints one ratio line: how many times faster the subject is than its baseline (above 1
// means faster).
inline void PrintSpeedRatio(const char* label, double subject, double baseline) {
  if (subject <= 0 || baseline <= 0) return;
  std::printf("ratio %-36s %6.2fx\n", label, baseline / subject);
}
// Prints one ratio line: the subject's time per iteration as a multiple of its baseline's.
inline void PrintTimeRatio(const char* label, double subject, double baseline) {
  if (subject <= 0 || baseline <= 0) return;
  std::printf("ratio %-36s %6.2fx the time\n", label, subject / baseline);
}

}  // namespace fq::bench
