// Line framing over the Loghub samples (Apache, HDFS, OpenSSH, Zookeeper) repeated to 100 MB:
// auto-detected multiline framing fed in 64 KiB chunks, against the physical floor (memchr
// newline counting of the same bytes). The ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fq/base/clock.h"
#include "fq/ingest/framing/runtime.h"
#include "fq/ingest/framing/separator.h"
#include "fq/runtime/logger.h"
#include "loghub.h"
#include "ratio_reporter.h"

namespace {

using fq::ingest::framing::GetSeparator;

// 104,857,600 bytes. The data is at least this long, not exactly, since it is built from whole
// copies of the samples.
constexpr size_t kTarget = 100u << 20;
constexpr size_t kChunk = 64u << 10;

// Built once, on the first call, and shared by the benchmarks and the report. The loop stops at
// the first whole copy that reaches kTarget, so the overshoot is less than one copy; reserving
// room for one extra copy avoids reallocation while appending.
const std::string& Data() {
  static const std::string data = [] {
    const std::string samples = fq::bench::LoghubBytes(FQ_BENCH_DATA_DIR);
    std::string out;
    out.reserve(kTarget + samples.size());
    while (out.size() < kTarget) out += samples;
    return out;
  }();
  return data;
}

struct Runtime final : fq::ingest::framing::SeparatorRuntime {
  // The getter is const but hands out a non-const reference, which is why the logger member is
  // mutable.
  fq::runtime::Logger& Logger() const override { return logger; }
  int64_t GetMaxIncompleteLineBufferSize() const override { return 10000; }
  bool GetRunningConfigTest() const override { return false; }
  fq::Size GetMultilineByteSize() const override { return fq::Size(10000); }
  int64_t GetMultilineSize() const override { return 250; }
  fq::Clock& GetClock() const override { return fq::SystemClock(); }
  mutable fq::runtime::DefaultLogger logger;
};

void BM_MemchrNewlines(benchmark::State& state) {
  const std::string& bytes = Data();
  for (auto _ : fq::bench::Counted(state)) {
    benchmark::DoNotOptimize(fq::bench::CountNewlines(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Shared body of the three framing benchmarks, which differ just in these two flags. The runtime
// is declared outside the loop so that it outlives the separators made from it.
void Frame(benchmark::State& state, bool tracking, bool stack_traces) {
  const std::string& bytes = Data();
  Runtime rt;
  for (auto _ : fq::bench::Counted(state)) {
    // A new separator for each pass, so that no state from the end of the data leaks into the next
    // pass over its start.
    auto separator =
        GetSeparator(rt, "", true, true, tracking, true, stack_traces, {}, std::nullopt);
    size_t lines = 0;
    // Chunks are cut by size alone, so a line can be split between two calls, as with reads from a
    // file. The first 100 MiB make 1,600 full chunks; substr shortens the last one to what is
    // left.
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
      lines += separator->Process(std::string_view(bytes).substr(pos, kChunk)).Lines.size();
    }
    // The count serves to keep the framing work from being optimized away; throughput comes from
    // the bytes.
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The agent's defaults: auto-detected line starts, no cursor tracking.
void BM_FrameAutoDetect(benchmark::State& state) { Frame(state, false, false); }
// This and the next case each switch on one flag over the defaults, so the cost of either can be
// read off against BM_FrameAutoDetect.
void BM_FrameAutoDetectTracking(benchmark::State& state) { Frame(state, true, false); }
void BM_FrameAutoDetectStackTraces(benchmark::State& state) { Frame(state, false, true); }

BENCHMARK(BM_MemchrNewlines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAutoDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAutoDetectTracking)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAutoDetectStackTraces)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    const double floor = r.CpuPerIteration("BM_MemchrNewlines");
    const double bytes = static_cast<double>(Data().size());
    // The floor divides the figures below, so without it nothing is printed.
    if (floor <= 0) return;
    std::printf("memchr floor %.0f MB/s\n", bytes / floor / 1e6);
    for (const char* name :
         {"BM_FrameAutoDetect", "BM_FrameAutoDetectTracking", "BM_FrameAutoDetectStackTraces"}) {
      const double t = r.CpuPerIteration(name);
      // A case without a positive time is passed over and the others still print.
      if (t <= 0) continue;
      // MB means 1e6 bytes here, while the data is sized in MiB. About 104.9 MB in 0.2 s prints
      // 524 MB/s; with a floor of 0.01 s that is 0.050x.
      std::printf("%-30s %6.0f MB/s, %.3fx the floor's rate\n", name, bytes / t / 1e6, floor / t);
    }
  });
}
