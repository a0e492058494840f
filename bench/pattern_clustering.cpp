// Preprocessing plus Drain over the four Loghub samples repeated to one million lines, on one
// core, beside memchr line counting of the same bytes. Each line is preprocessed into one kept
// buffer and clustered, as the log-to-pattern processor does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fq/clustering/drain/log_parser.h"
#include "fq/clustering/preprocess.h"
#include "ratio_reporter.h"

namespace {

// FQ_BENCH_LINES sets another count (a shorter run under callgrind, say).
const size_t kLines = [] {
  const char* env = std::getenv("FQ_BENCH_LINES");
  const long long n = env != nullptr ? std::atoll(env) : 0;
  return n > 0 ? static_cast<size_t>(n) : size_t{1'000'000};
}();

std::string LoghubDir() {
  std::string dir = FQ_BENCH_DATA_DIR;
  dir += "/loghub";
  return dir;
}

// The samples' lines, repeated, joined by line feeds.
const std::string& Data() {
  static const std::string data = [] {
    std::vector<std::string> lines;
    for (const char* name : {"HDFS", "Apache", "OpenSSH", "Zookeeper"}) {
      std::string path = LoghubDir();
      path.append("/").append(name).append("/").append(name).append("_2k.log");
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    if (lines.empty()) {
      std::fprintf(stderr, "Loghub samples not found under %s\n", LoghubDir().c_str());
      std::exit(1);
    }
    std::string out;
    for (size_t i = 0; i < kLines; ++i) {
      out += lines[i % lines.size()];
      out.push_back('\n');
    }
    return out;
  }();
  return data;
}

void BM_MemchrLines(benchmark::State& state) {
  const std::string& bytes = Data();
  for (auto _ : fq::bench::Counted(state)) {
    benchmark::DoNotOptimize(fq::bench::CountNewlines(bytes));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

void BM_PreprocessAndDrain(benchmark::State& state) {
  const std::string& bytes = Data();
  // The timestamp automaton is compiled once per process, at the first line: outside the timing.
  benchmark::DoNotOptimize(fq::clustering::PreprocessV2Ragel("2024-01-01 10:00:00 warm-up"));
  for (auto _ : fq::bench::Counted(state)) {
    auto parser = fq::clustering::drain::NewLogParser(7, 100, 0.5);
    size_t clustered = 0;
    // One pattern buffer for every line, as the log-to-pattern processor keeps one per thread.
    std::string pattern;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      std::string_view line(p, static_cast<const char*>(nl) - p);
      p = static_cast<const char*>(nl) + 1;
      if (fq::clustering::PreprocessV2RagelInto(line, pattern) && parser->ParseV3(pattern)) {
        ++clustered;
      }
    }
    benchmark::DoNotOptimize(clustered);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

BENCHMARK(BM_MemchrLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreprocessAndDrain)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double floor = r.CpuPerIteration("BM_MemchrLines");
        const double t = r.CpuPerIteration("BM_PreprocessAndDrain");
        if (floor <= 0 || t <= 0) return;
        const double n = static_cast<double>(kLines);
        std::printf("memchr line counting    %12.0f lines/s\n", n / floor);
        std::printf("preprocessing + Drain   %12.0f lines/s (target 1500000)\n", n / t);
        fq::bench::PrintTimeRatio("preprocessing + Drain vs memchr", t, floor);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
