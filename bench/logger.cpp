// The logger's two costs that matter: a disabled debug call (the floor is one relaxed atomic
// load and a branch) and an enabled line to the log file, against spdlog's basic file sink
// writing the same text in the same run.
#include "fq/runtime/logger.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using fq::runtime::Level;

// The directory is made on the first call and the same path is returned from then on. The process
// id in the name keeps two runs at the same time out of each other's files, and main removes the
// whole tree at the end.
fs::path BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("fq_bench_logger_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::atomic<int8_t> g_floor_level{static_cast<int8_t>(Level::kInfo)};

// The branch is not taken while the level stays at info, so an iteration costs the load, the
// compare and the increment. ClobberMemory makes the compiler assume memory has changed, which
// stops it from reusing one load for the whole loop.
void BM_DisabledDebugFloor(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    if (g_floor_level.load(std::memory_order_relaxed) <= static_cast<int8_t>(Level::kDebug)) {
      benchmark::DoNotOptimize(i);
    }
    ++i;
    benchmark::ClobberMemory();
  }
}

// The level is set on the process-wide default instance and is not put back afterwards.
void BM_DisabledDebugPackage(benchmark::State& state) {
  fq::runtime::DefaultInstance().SetLevel(Level::kInfo);
  const std::string name = "pusher";
  int64_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    fq::runtime::log::Debug("%s sent %d items", name, i);
    ++i;
    benchmark::ClobberMemory();
  }
}

// Goes through a Logger reference instead of the free function. No level is set here, so this
// measures the disabled path only as long as a new logger starts with debug off.
void BM_DisabledDebugInterface(benchmark::State& state) {
  auto logger = fq::runtime::NewDefaultLogger();
  fq::runtime::Logger& view = *logger;
  const std::string name = "pusher";
  int64_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    view.Debug("%s sent %d items", name, i);
    ++i;
    benchmark::ClobberMemory();
  }
}

void BM_InfoLineToLogFile(benchmark::State& state) {
  const fs::path path = BenchDir() / "fernquill.log";
  auto logger = fq::runtime::NewDefaultLogger();
  logger->SetLogFilePath(path.string());
  const std::string name = "pusher";
  int64_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    logger->Info("%s sent %d items to destination %s", name, i, "elastic-main");
    ++i;
  }
  // Sync comes after the loop, so its cost is not charged to the lines.
  logger->Sync();
  state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogBasicFileSink(benchmark::State& state) {
  const fs::path path = BenchDir() / "spdlog.log";
  // The second argument truncates the file: the library may call this function several times while
  // it settles the iteration count, and each call starts from an empty file.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true);
  spdlog::logger logger("bench", sink);
  // the same line: local time with zone, level, caller, message
  logger.set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\tINFO\t%s:%#\t%v", spdlog::pattern_time_type::local);
  logger.set_level(spdlog::level::info);
  const std::string name = "pusher";
  int64_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    // The source location is passed by hand because the pattern's %s and %# print nothing without
    // one, and the line would then be shorter than the one it is compared with.
    logger.log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
               "{} sent {} items to destination {}", name, i, "elastic-main");
    ++i;
  }
  logger.flush();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DisabledDebugFloor);
BENCHMARK(BM_DisabledDebugPackage);
BENCHMARK(BM_DisabledDebugInterface);
BENCHMARK(BM_InfoLineToLogFile)->MinTime(0.5);
BENCHMARK(BM_SpdlogBasicFileSink)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  int rc = fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    // Uses real time, so waiting on the file counts too. PrintSpeedRatio takes the subject's time
    // first and the baseline's second, the reverse of this lambda's own parameters.
    auto ratio = [&](const char* baseline, const char* subject) {
      const double b = r.RealPerIteration(baseline), s = r.RealPerIteration(subject);
      const std::string label = std::string(baseline) + " / " + subject;
      fq::bench::PrintSpeedRatio(label.c_str(), s, b);
    };
    ratio("BM_SpdlogBasicFileSink", "BM_InfoLineToLogFile");
    ratio("BM_DisabledDebugFloor", "BM_DisabledDebugPackage");
    ratio("BM_DisabledDebugFloor", "BM_DisabledDebugInterface");
  });
  // Runs after the benchmarks, whose loggers are locals and gone by now. The exit code is kept
  // first so that the cleanup cannot replace it.
  fs::remove_all(BenchDir());
  return rc;
}
