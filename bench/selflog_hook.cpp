// A million agent log lines through the logger to its log file, with the self-log uploader's
// record hook installed (each line queued and drained into the gzip'd JSON archive writer on
// the uploader's task) against the same logger with the do-nothing hook, in one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fq/backend/selflog/uploader.h"
#include "fq/model/noop.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;

// Made by main, removed when the run ends.
fs::path g_dir;

class EnabledLoader final : public fq::model::SelfConfigurationLoader {
 public:
  std::shared_ptr<fq::model::AgentLogIngestResourcePayload> Get() override {
    auto c = std::make_shared<fq::model::AgentLogIngestResourcePayload>();
    c->LogIngestEnabled = true;
    c->Window = std::chrono::hours(1);
    return c;
  }
  void UpdateFQArchiveCompaction() override {}
};

void LogLines(benchmark::State& state, bool hooked) {
  std::shared_ptr<fq::runtime::DefaultLogger> logger = fq::runtime::NewDefaultLogger();
  logger->SetLogFilePath((g_dir / (hooked ? "hooked.log" : "plain.log")).string());
  std::shared_ptr<fq::backend::selflog::SelfLogUploader> up;
  if (hooked) {
    fq::backend::selflog::UploaderView rt;
    rt.admin = std::make_shared<fq::model::NoOpAdminClient>();
    rt.logger = logger;
    rt.loader = std::make_shared<EnabledLoader>();
    rt.tag = "bench";
    rt.org_id = "org";
    rt.host = "host";
    rt.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    up = fq::backend::selflog::SelfLogUploader::New(rt, nullptr);
  }
  const std::string name = "pusher";
  int64_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    logger->Info("%s sent %d items to destination %s", name, i, "elastic-main");
    ++i;
  }
  logger->Sync();
  if (up) {
    auto h = up->Health();
    const fq::Value* taken = h.Metrics.Find("log.count");
    state.counters["taken"] = taken && taken->AsFloat64() ? *taken->AsFloat64() : 0;
    (void)up->Stop(fq::Background());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NoOpHook(benchmark::State& state) { LogLines(state, false); }
void BM_UploaderHook(benchmark::State& state) { LogLines(state, true); }

BENCHMARK(BM_NoOpHook)->Iterations(1'000'000);
BENCHMARK(BM_UploaderHook)->Iterations(1'000'000);

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / ("fq_bench_selflog_" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  int rc = fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double b = r.RealPerIteration("BM_NoOpHook"),
                     s = r.RealPerIteration("BM_UploaderHook");
        fq::bench::PrintSpeedRatio("BM_NoOpHook / BM_UploaderHook", s, b);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  fs::remove_all(g_dir);
  return rc;
}
