// One full health report over 2,000 registered components, against the floor for the same
// work: calling the same 2,000 reporters' Health and writing each one's metrics as JSON in a
// plain loop. Prints the time ratio after the table. Both sides are timed in processor time of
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

// Counts the reports the manager emits.
class Events final : public fq::model::EventManager {
 public:
  bool Emit(const fq::model::EventData&) override {
    std::lock_guard lock(mu_);
    ++reports_;
    cv_.notify_all();
    return true;
  }
  fq::Result<void> Subscribe(std::string_view, std::string_view,
                             const std::shared_ptr<fq::model::Subscriber>&) override {
    return fq::Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const fq::model::Subscriber&) override {}
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reports_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t reports_ = 0;
};

class Discard final : public fq::runtime::LogWriter {
 public:
  fq::Result<void> Write(std::string_view) override { return fq::Ok(); }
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

void BM_HealthReport(benchmark::State& state) {
  fq::runtime::DefaultLoggerOptions options;
  options.writer = std::make_shared<Discard>();
  std::shared_ptr<fq::runtime::Logger> logger = fq::runtime::NewDefaultLogger(options);
  auto events = std::make_shared<Events>();
  fq::FakeClock clock;
  View view(logger, events);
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
    events->WaitFor(++reports);
  }
  for (auto _ : fq::bench::Counted(state)) {
    const double start = ProcessCpuSeconds();
    clock.Advance(60s);
    events->WaitFor(++reports);
    state.SetIterationTime(ProcessCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kComponents);
  (void)m.Stop(fq::Background());
}
BENCHMARK(BM_HealthReport)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HealthAndJsonLoop(benchmark::State& state) {
  const auto& reporters = Reporters();
  for (auto _ : fq::bench::Counted(state)) {
    const double start = ProcessCpuSeconds();
    for (const auto& r : reporters) {
      fq::model::Health h = r->Health();
      auto json = fq::codec::ToJson(fq::Value(std::move(h.Metrics)));
      benchmark::DoNotOptimize(json);
    }
    state.SetIterationTime(ProcessCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kComponents);
}
BENCHMARK(BM_HealthAndJsonLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("health_report", r.RealPerIteration("BM_HealthReport"),
                                  r.RealPerIteration("BM_HealthAndJsonLoop"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
