// Console reporting plus ratios against baselines measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace fq::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Finish = std::function<void(const RatioReporter&)>;
  explicit RatioReporter(Finish finish) : finish_(std::move(finish)) {}

  // Seconds per iteration of a benchmark function (by its function name), 0 when it did not run.
  double CpuPerIteration(std::string_view function_name) const { return Get(cpu_, function_name); }
  double RealPerIteration(std::string_view function_name) const {
    return Get(real_, function_name);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations <= 0 || run.run_type != Run::RT_Iteration) continue;
      const auto n = static_cast<double>(run.iterations);
      cpu_[run.run_name.function_name] = run.cpu_accumulated_time / n;
      real_[run.run_name.function_name] = run.real_accumulated_time / n;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    finish_(*this);
  }

 private:
  static double Get(const std::map<std::string, double, std::less<>>& m, std::string_view name) {
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
  }

  Finish finish_;
  std::map<std::string, double, std::less<>> cpu_;
  std::map<std::string, double, std::less<>> real_;
};

// Runs the registered benchmarks and then `finish`, which prints the run's ratios.
inline int RunWithRatios(int argc, char** argv, RatioReporter::Finish finish) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(finish));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace fq::bench
