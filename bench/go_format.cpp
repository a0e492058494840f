// The Go-style formatter against fmt::format of the same values.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fq/base/format.h"
#include "ratio_reporter.h"

namespace {

// Both strings are built before the runs, so the two formatters receive the same ready arguments
// and neither pays for making them.
const std::string kName = "pipeline-manager";
const std::string kPath = "/var/log/app/service.log";

void BM_SprintfLogLine(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    // The result is built anew in each iteration, so its allocation is part of the time on both
    // sides. The arguments must stay the same as in BM_FmtLogLine for the ratio to mean anything.
    std::string s = fq::Sprintf("%s: read %d lines from %s in %.2f ms, ratio %v", kName, 1234567,
                                kPath, 12.3456, 0.25);
    benchmark::DoNotOptimize(s);
  }
}

void BM_FmtLogLine(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    std::string s = fmt::format("{}: read {} lines from {} in {:.2f} ms, ratio {}", kName, 1234567,
                                kPath, 12.3456, 0.25);
    benchmark::DoNotOptimize(s);
  }
}

void BM_SprintfNumbers(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    // The second value does not fit in 32 bits, so 64-bit formatting is covered too; 255 in hex
    // gives ff.
    std::string s = fq::Sprintf("%d %d %v %v %x", 42, -9876543210LL, 1e6, 3.14159, 255u);
    benchmark::DoNotOptimize(s);
  }
}

void BM_FmtNumbers(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    std::string s = fmt::format("{} {} {} {} {:x}", 42, -9876543210LL, 1e6, 3.14159, 255u);
    benchmark::DoNotOptimize(s);
  }
}

void BM_SprintfQuoted(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    std::string s = fq::Sprintf("failed to open file %q, err: %v", kPath, kName);
    benchmark::DoNotOptimize(s);
  }
}

void BM_FmtQuoted(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    // The {:?} form writes the string quoted and escaped, the counterpart of %q in
    // BM_SprintfQuoted. The path holds nothing that needs escaping.
    std::string s = fmt::format("failed to open file {:?}, err: {}", kPath, kName);
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_SprintfLogLine);
BENCHMARK(BM_FmtLogLine);
BENCHMARK(BM_SprintfNumbers);
BENCHMARK(BM_FmtNumbers);
BENCHMARK(BM_SprintfQuoted);
BENCHMARK(BM_FmtQuoted);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    // Each word is a name suffix: "Numbers" looks up BM_SprintfNumbers and BM_FmtNumbers. A new
    // pair must follow this naming and be added here to show up in the report.
    for (const char* what : {"LogLine", "Numbers", "Quoted"}) {
      const std::string label = std::string("Sprintf vs fmt::format, ") + what;
      fq::bench::PrintTimeRatio(label.c_str(), r.CpuPerIteration(std::string("BM_Sprintf") + what),
                                r.CpuPerIteration(std::string("BM_Fmt") + what));
    }
  });
}
