// One full health report over 2,000 registered components, against the floor for the same
// work: calling the same 2,000 reporters' Health and writing each one's metrics as JSON in a
// plain loop; and one that nobody receives (the do-nothing forwarder, no subscriber of the
// event), which only asks every reporter, against their Health in a plain loop. Prints the time
// ratios after the table. Both sides are timed in processor time of
// the whole process: the report runs on the manager's task, and on a loaded machine the two
// wake-ups of each report (tick in, report out) would otherwise measure the scheduler.
#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/runtime/logger.h"
#include "fq/stats/health/manager.h"
#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;

constexpr int kComponents = 2000;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Reporter final : public fq::model::Reporter {
 public:
  explicit Reporter(int i) {
    health_.Status = i % 17 == 0 ? "nok" : "ok";
    health_.Metrics.Set("component", fq::Value("tailer"));
    health_.Metrics.Set("running", fq::Value(true));
    health_.Metrics.Set("error.count", fq::Value(static_cast<double>(i % 5)));
    health_.Metrics.Set("error.count.ten_minutes", fq::Value(0.0));
    health_.Metrics.Set("success.count", fq::Value(static_cast<double>(i * 10)));
    health_.Metrics.Set("success.count.ten_minutes", fq::Value(static_cast<double>(i)));
    health_.Metrics.Set("source", fq::Value(fq::Sprintf("/var/log/app/service-%d.log", i)));
    health_.Metrics.Set("last_error", fq::Value("failed to open file, err: no such file"));
  }
  fq::model::Health Health() override { return health_; }

 private:
  fq::model::Health health_;
};

const std::vector<std::shared_ptr<Reporter>>& Reporters() {
  static const auto reporters = [] {
    std::vector<std::shared_ptr<Reporter>> v;
    for (int i = 0; i < kComponents; ++i) v.push_back(std::make_shared<Reporter>(i));
    return v;
  }();
  return reporters;
}

// A bus that emits into nothing; unheard, it has no subscriber of the report.
class Events final : public fq::model::EventManager {
 public:
  explicit Events(bool listened) : listened_(listened) {}
  bool Emit(const fq::model::EventData&) override { return listened_; }
  bool Listened(std::string_view, std::string_view) const override { return listened_; }
  fq::Result<void> Subscribe(std::string_view, std::string_view,
                             const std::shared_ptr<fq::model::Subscriber>&) override {
    return fq::Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const fq::model::Subscriber&) override {}

 private:
  const bool listened_;
};

// Counts the reports the manager finishes, by its debug line; WaitFor waits for the n-th.
class Finished final : public fq::runtime::LogWriter {
 public:
  fq::Result<void> Write(std::string_view line) override {
    if (line.find("finished pushing") == std::string_view::npos) return fq::Ok();
    std::lock_guard lock(mu_);
    ++reports_;
    cv_.notify_all();
    return fq::Ok();
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reports_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t reports_ = 0;
};

class View final : public fq::stats::health::ManagerRuntime {
 public:
  View(std::shared_ptr<fq::runtime::Logger> l, std::shared_ptr<fq::model::EventManager> e)
      : logger_(std::move(l)), events_(std::move(e)) {}
  std::shared_ptr<fq::runtime::Logger> Logger() const override { return logger_; }
  std::shared_ptr<fq::model::EventManager> GetEventManager() const override { return events_; }

 private:
  std::shared_ptr<fq::runtime::Logger> logger_;
  std::shared_ptr<fq::model::EventManager> events_;
};

// Full reports (every component selected) at the regular interval, after the initial ones.
void Report(benchmark::State& state, bool listened) {
  auto finished = std::make_shared<Finished>();
  fq::runtime::DefaultLoggerOptions options;
  options.writer = finished;
  auto made = fq::runtime::NewDefaultLogger(options);
  made->SetLevel(fq::runtime::Level::kDebug);
  std::shared_ptr<fq::runtime::Logger> logger = std::move(made);
  fq::FakeClock clock;
  View view(logger, std::make_shared<Events>(listened));
  auto manager = fq::stats::health::NewManager(view, fq::model::NoOpHealthForwarder(), {},
                                               {fq::stats::health::WithClock(clock)});
  if (!manager) {
    state.SkipWithError(manager.error().message().c_str());
    return;
  }
  auto& m = **manager;
  (void)m.Start(fq::Background());
  for (int i = 0; i < kComponents; ++i) m.Register(fq::Sprintf("c-%d", i), Reporters()[i]);
  // Every report full from the regular phase on.
  auto conf = std::make_shared<fq::model::HealthReportConfiguration>();
  conf->Clusters["*"].EnabledUntil = clock.Now() + 24h * 365;
  conf->Clusters["*"].Components = {"*"};
  auto payload = std::make_shared<fq::model::AgentLogIngestResourcePayload>();
  payload->HealthReportConfiguration = conf;
  fq::model::EventData event;
  event.Type = std::string(fq::model::kAgentSelfConfigurationChangedEvent);
  event.Payload = payload;
  m.ProcessEvent(event);
  clock.WaitForArmed(1);
  size_t reports = 0;
  for (int i = 0; i < 8; ++i) {
    clock.Advance(15s);
    finished->WaitFor(++reports);
  }
  for (auto _ : fq::bench::Counted(state)) {
    const double start = ProcessCpuSeconds();
    clock.Advance(60s);
    finished->WaitFor(++reports);
    state.SetIterationTime(ProcessCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kComponents);
  (void)m.Stop(fq::Background());
}

void BM_HealthReport(benchmark::State& state) { Report(state, /*listened=*/true); }
BENCHMARK(BM_HealthReport)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Nobody receives the report: every reporter is asked and nothing is built.
void BM_UnheardHealthReport(benchmark::State& state) { Report(state, /*listened=*/false); }
BENCHMARK(BM_UnheardHealthReport)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floors: every reporter's Health in a plain loop, with or without its metrics as JSON.
void Loop(benchmark::State& state, bool json) {
  const auto& reporters = Reporters();
  for (auto _ : fq::bench::Counted(state)) {
    const double start = ProcessCpuSeconds();
    for (const auto& r : reporters) {
      fq::model::Health h = r->Health();
      if (json) {
        auto text = fq::codec::ToJson(fq::Value(std::move(h.Metrics)));
        benchmark::DoNotOptimize(text);
      }
      benchmark::DoNotOptimize(h);
    }
    state.SetIterationTime(ProcessCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kComponents);
}

void BM_HealthLoop(benchmark::State& state) { Loop(state, /*json=*/false); }
BENCHMARK(BM_HealthLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HealthAndJsonLoop(benchmark::State& state) { Loop(state, /*json=*/true); }
BENCHMARK(BM_HealthAndJsonLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("health_report", r.RealPerIteration("BM_HealthReport"),
                                  r.RealPerIteration("BM_HealthAndJsonLoop"));
        fq::bench::PrintTimeRatio("health_report unheard",
                                  r.RealPerIteration("BM_UnheardHealthReport"),
                                  r.RealPerIteration("BM_HealthLoop"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
