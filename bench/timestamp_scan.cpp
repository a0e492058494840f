// Timestamp scanning over the Loghub samples (Apache, HDFS, OpenSSH, Zookeeper), against the
// physical floor (memchr newline counting of the same bytes) and against the regex reference.
// The ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fq/text/timestamp/reference_scanner.h"
#include "fq/text/timestamp/scanner.h"
#include "loghub.h"
#include "ratio_reporter.h"

namespace {

using fq::text::timestamp::ParseAnyV2;
using fq::text::timestamp::ReferenceScanner;
using fq::text::timestamp::ScanTimestamps;

using Corpus = fq::bench::LoghubCorpus;
const Corpus& Data() { return fq::bench::Loghub(FQ_BENCH_DATA_DIR); }

void BM_MemchrNewlines(benchmark::State& state) {
  const Corpus& c = Data();
  for (auto _ : fq::bench::Counted(state)) {
    benchmark::DoNotOptimize(fq::bench::CountNewlines(c.bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
}

// Every timestamp of every line, as the clustering preprocessor asks for them.
void BM_ScanAllTimestamps(benchmark::State& state) {
  const Corpus& c = Data();
  for (auto _ : fq::bench::Counted(state)) {
    size_t found = 0;
    for (std::string_view line : c.lines) found += ParseAnyV2(line, false, false).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
}

// The same walk without building records: the automaton alone.
void BM_ScanSpansOnly(benchmark::State& state) {
  const Corpus& c = Data();
  for (auto _ : fq::bench::Counted(state)) {
    size_t found = 0;
    for (std::string_view line : c.lines) {
      ScanTimestamps(line, false, [&](size_t, size_t, int) { ++found; });
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
}

void BM_ReferenceMatcher(benchmark::State& state) {
  const Corpus& c = Data();
  static const ReferenceScanner reference;
  for (auto _ : fq::bench::Counted(state)) {
    size_t found = 0;
    for (std::string_view line : c.lines) found += reference.Scan(line, false).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
}

BENCHMARK(BM_MemchrNewlines);
BENCHMARK(BM_ScanAllTimestamps);
BENCHMARK(BM_ScanSpansOnly);
BENCHMARK(BM_ReferenceMatcher)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the CPU time per iteration of each run (steadier than wall time on a shared machine) so the

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    const double floor = r.CpuPerIteration("BM_MemchrNewlines"),
                 all = r.CpuPerIteration("BM_ScanAllTimestamps"),
                 spans = r.CpuPerIteration("BM_ScanSpansOnly"),
                 reference = r.CpuPerIteration("BM_ReferenceMatcher");
    const double bytes = static_cast<double>(Data().bytes.size());
    if (all > 0 && reference > 0) {
      std::printf("scanner vs reference matcher: %.1fx faster (records), %.1fx (spans only)\n",
                  reference / all, reference / spans);
    }
    if (all > 0 && floor > 0) {
      std::printf(
          "scanner %.0f MB/s, spans only %.0f MB/s, memchr floor %.0f MB/s: %.1fx / %.1fx "
          "the floor's time\n",
          bytes / all / 1e6, bytes / spans / 1e6, bytes / floor / 1e6, all / floor, spans / floor);
    }
  });
}
