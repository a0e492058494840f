// Tailing a file of 2M lines (the four Loghub samples repeated) from its start to a counting
// ingester, the polling cycle run again as soon as the tailer is ready, against reading the
// same file with read(2) and counting newlines with memchr (what `wc -l` does). The ratio of
// the line rates is printed after the runs, and the threads that 2,000 started tailers add.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/ingest/file/tailer.h"
#include "fq/ingest/runtime.h"
#include "fq/model/event/manager.h"
#include "fq/runtime/logger.h"
#include "loghub.h"
#include "ratio_reporter.h"

namespace {

// 250 repeats of 7,997 lines come to 1,999,250, the "2M" of the heading. This figure is not used
// for the tailer's stopping point: Sample::lines is counted from the bytes that were read, so
// other sample data still gives a matching total.
constexpr int kBlocks = 250;  // 7,997 sample lines each

struct Sample {
  std::string path;
  size_t lines = 0;
  // The one Sample is a static, so the file stays on disk through the benchmarks and the report,
  // and goes at exit.
  ~Sample() { std::filesystem::remove(path); }
};

// The file is written on the first call and reused afterwards. The benchmarks call this before
// their timed loops, so building it is not part of a measurement. The output stream closes as the
// lambda returns, so the bytes are flushed before a caller opens the path.
const Sample& File() {
  static const Sample sample = [] {
    const std::string block = fq::bench::LoghubBytes(FQ_BENCH_DATA_DIR);
    Sample s;
    s.path = (std::filesystem::temp_directory_path() / "fq-bench-tail.log").string();
    std::ofstream out(s.path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kBlocks; ++i) out << block;
    size_t per_block = 0;
    // The comparison adds 1 for a newline and 0 otherwise. Counting newlines keeps the product
    // exact even for a block without a final newline, since its last piece then joins the first
    // line of the next copy.
    for (char c : block) per_block += c == '\n';
    s.lines = per_block * kBlocks;
    return s;
  }();
  return sample;
}

class Counting final : public fq::model::Ingester {
 public:
  // Relaxed order is enough because the total is the sole thing shared; no other data is published
  // through the counter.
  void Ingest(const fq::model::Message&) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::string Name() const override { return "counting"; }
  fq::Result<void> Stop(const fq::Context&) override { return fq::Ok(); }
  std::atomic<size_t> n{0};
};

void BM_ReadMemchr(benchmark::State& state) {
  const Sample& f = File();
  // Allocated once and reused, so the baseline's loop pays for open, read, the scan and close, but
  // not for memory.
  std::string buf(64u << 10, '\0');
  for (auto _ : fq::bench::Counted(state)) {
    int fd = ::open(f.path.c_str(), O_RDONLY);
    size_t lines = 0;
    // The loop ends at end of file, when read returns 0, and also on an error, when it returns -1.
    // A short read is fine: just the n bytes received are scanned.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      lines += fq::bench::CountNewlines({buf.data(), static_cast<size_t>(n)});
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  // Lines, not bytes, are the items here and in BM_TailFile, so the items-per-second columns of
  // the two can be compared directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.lines));
}

void BM_TailFile(benchmark::State& state) {
  const Sample& f = File();
  std::shared_ptr<fq::runtime::Logger> logger(fq::runtime::NewDefaultLogger());
  fq::runtime::Vars vars;
  vars.Set("FQ_FRESH_FILE_AGE_LIMIT", "100000h");  // a fresh file: read from its start
  fq::model::RunServices run{logger, std::make_shared<fq::model::event::Manager>(logger),
                             fq::model::NoOpHealthManager(),
                             std::make_shared<const fq::model::RunSettings>(), &fq::SystemClock()};
  fq::ingest::RunHooks hooks;
  hooks.vars = &vars;
  auto view = fq::ingest::RuntimeFrom(run, hooks);
  fq::model::SourceDef source;
  source.Type = "File";
  source.Path = f.path;
  for (auto _ : fq::bench::Counted(state)) {
    // A new sink and tailer each iteration: the count starts at 0 and the new tailer has the whole
    // file before it. With a reused sink the count would already be at f.lines and the polling
    // loop would end at once.
    auto sink = std::make_shared<Counting>();
    // The tailer is not started; this thread drives it through PollOnce until the sink has seen
    // f.lines messages. That needs one message for each newline: if a changed setting merged or
    // dropped lines, the count would stay short and the loop would not end.
    auto tailer = fq::ingest::file::NewTailer(view, sink, nullptr, nullptr, nullptr, source, false,
                                              false, {});
    while (sink->n.load() < f.lines) tailer->PollOnce();
    benchmark::DoNotOptimize(sink->n.load());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.lines));
}

// The process's threads, from /proc/self/status.
int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The prefix is 8 characters long, so the number is parsed from just after the colon; atoll
    // skips the tab before it. "Threads:\t12" gives 12.
    if (line.rfind("Threads:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  // Reached when the file cannot be opened or has no such line. Both readings in
  // BM_StartManyTailers are then 0, and so is their difference.
  return 0;
}

// 2,000 tailers started on small files: the threads they add, per tailer (the time is that of
// starting and stopping them all).
constexpr int kManyTailers = 2000;
// Set by BM_StartManyTailers and read by the report in main after the runs. While it is 0, because
// that benchmark did not run or no threads were added, the report leaves its line out.
double g_threads_per_tailer = 0;

void BM_StartManyTailers(benchmark::State& state) {
  std::shared_ptr<fq::runtime::Logger> logger(fq::runtime::NewDefaultLogger());
  logger->SetLevelWithName("error");
  fq::model::RunServices run{logger, std::make_shared<fq::model::event::Manager>(logger),
                             fq::model::NoOpHealthManager(),
                             std::make_shared<const fq::model::RunSettings>(), &fq::SystemClock()};
  auto view = fq::ingest::RuntimeFrom(run);
  const auto dir = std::filesystem::temp_directory_path() / "fq-bench-many";
  std::filesystem::create_directories(dir);
  std::vector<fq::model::SourceDef> sources(kManyTailers);
  for (int i = 0; i < kManyTailers; ++i) {
    sources[i].Type = "File";
    sources[i].Path = (dir / ("f" + std::to_string(i) + ".log")).string();
    // The temporary stream is destroyed at the end of the statement, which closes the file, so its
    // line is on disk before a tailer is started on it.
    std::ofstream(sources[i].Path) << "line\n";
  }
  auto sink = std::make_shared<Counting>();
  for (auto _ : fq::bench::Counted(state)) {
    // Read before the first tailer is made, so threads the process already had, such as those of
    // the runtime view, drop out of the difference.
    const int64_t before = ThreadCount();
    std::vector<std::shared_ptr<fq::ingest::file::Tailer>> tailers;
    for (const auto& source : sources) {
      tailers.push_back(fq::ingest::file::NewTailer(view, sink, nullptr, nullptr, nullptr, source,
                                                    false, false, {}));
      (void)tailers.back()->Start(fq::Background());
    }
    // Has to come before the Stop calls, while the tailers are still running. With 10 threads
    // before and 14 after, the result is 4 / 2000 = 0.002, which the report rounds to 0.00.
    g_threads_per_tailer = static_cast<double>(ThreadCount() - before) / kManyTailers;
    for (auto& t : tailers) (void)t->Stop(fq::Context());
  }
  // Safe to delete here because the tailers were stopped and released inside the loop.
  std::filesystem::remove_all(dir);
  state.counters["threads_per_tailer"] = g_threads_per_tailer;
}

BENCHMARK(BM_ReadMemchr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TailFile)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration starts and stops all 2,000 tailers; fixing the count keeps the library from
// repeating that to fill its minimum time.
BENCHMARK(BM_StartManyTailers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    const double floor = r.RealPerIteration("BM_ReadMemchr");
    const double tail = r.RealPerIteration("BM_TailFile");
    // Without a positive time for both benchmarks there is no ratio, and the return also skips the
    // thread line below.
    if (floor <= 0 || tail <= 0) return;
    const double lines = static_cast<double>(File().lines);
    // Both benchmarks cover the same lines, so the count cancels and the ratio of rates is floor /
    // tail. For 2M lines, 0.1 s against 0.4 s prints 20.0 and 5.0 M lines/s and 0.250x.
    std::printf("read+memchr %.1f M lines/s, tailer %.1f M lines/s: %.3fx the baseline's rate\n",
                lines / floor / 1e6, lines / tail / 1e6, floor / tail);
    if (g_threads_per_tailer > 0) {
      std::printf("%d tailers started: %.2f threads per tailer\n", kManyTailers,
                  g_threads_per_tailer);
    }
  });
}
