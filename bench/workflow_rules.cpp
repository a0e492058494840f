// One million lines with parsed fields through three rule processors (an occurrence count, a
// numeric capture and a dimension occurrence over 50 values), against a plain loop doing the
// same field look-ups, number parses and per-value sums. Prints the speed ratio and how many
// histogram tasks the processors started.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/workflow/rules/generators/generators.h"
#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
namespace rules = fq::workflow::rules;
namespace gen = fq::workflow::rules::generators;

constexpr int kLines = 1'000'000;
constexpr int kDistinct = 50;

// The static runtime, counting the histograms (each runs one task once started).
class CountingRuntime final : public rules::RuleView {
 public:
  explicit CountingRuntime(rules::RuntimePtr base) : base_(std::move(base)) {}
  fq::runtime::Logger& Logger() const override { return base_->Logger(); }
  fq::Clock& GetClock() const override { return base_->GetClock(); }
  std::string GetTag() const override { return base_->GetTag(); }
  std::string Host() const override { return base_->Host(); }
  const fq::metrics::histogram::HistogramRuntime& HistogramRuntime() const override {
    return base_->HistogramRuntime();
  }
  fq::model::AgentMode GetAgentMode() const override { return base_->GetAgentMode(); }
  std::shared_ptr<fq::model::EventManager> GetEventManager() const override {
    return base_->GetEventManager();
  }
  std::shared_ptr<fq::model::HealthManager> GetHealthManager() const override {
    return base_->GetHealthManager();
  }
  std::shared_ptr<fq::rpc::v1::Aggregator> GetAggregatorClient() const override {
    return base_->GetAggregatorClient();
  }
  bool GetRunningConfigTest() const override { return false; }
  bool GetOnboardingState() const override { return false; }
  bool GetGranularIncomingMetricsEnabled() const override { return false; }
  fq::model::AnomalySettings AnomalyDefaults() const override { return base_->AnomalyDefaults(); }
  fq::Result<std::shared_ptr<fq::metrics::histogram::Histogram>> BuildHistogram(
      rules::HistogramRequest request) const override {
    built.fetch_add(1);
    return base_->BuildHistogram(std::move(request));
  }
  mutable std::atomic<int> built{0};

 private:
  rules::RuntimePtr base_;
};

std::vector<fq::model::Log> Lines() {
  std::vector<fq::model::Log> lines(1024);
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].Fields = fq::model::StringMap{{"status", fq::Sprintf("s%d", i % kDistinct)},
                                           {"latency", fq::Sprintf("%d.%d", 10 + i % 90, i % 10)},
                                           {"path", "/api/v1/items"}};
  }
  return lines;
}

std::atomic<int> histogram_tasks{0};

gen::Params ParamsFor(std::string pipe) {
  gen::Params p;
  p.pipe_name = std::move(pipe);
  p.src_id = "group";
  p.stat_agg_key = "bench";
  p.interval = 60s;
  p.retention = 1h;
  p.sc = std::make_shared<fq::metrics::histogram::NoOpStatCollector>();
  return p;
}

void BM_RuleProcessors(benchmark::State& state) {
  auto rt = std::make_shared<CountingRuntime>(rules::NewStaticRuntime({}));
  fq::workflow::ptypes::OccurrenceDef occurrence;
  occurrence.MetricPrefix = "group|requests";
  fq::model::NumericCaptureDef numeric;
  numeric.FieldPath = "latency";
  numeric.GeneratedMetricPrefix = "group|latency";
  fq::model::DimensionCaptureDef dimension;
  dimension.FieldPath = "status";
  dimension.GeneratedMetricPrefix = "group|status";
  dimension.MaxHistogramsAllowed = 100;
  std::vector<std::shared_ptr<fq::workflow::ptypes::LogProcessor>> chain = {
      *gen::NewOccurrenceStatGenerator(rt, ParamsFor("bench-requests"), occurrence),
      *gen::NewNumericCaptureStatGenerator(rt, ParamsFor("bench-latency"), numeric),
      *gen::NewDimensionOccurrenceStatGenerator(rt, ParamsFor("bench-status"), dimension)};
  fq::workflow::frame::NoOpHead head;
  for (auto& p : chain) (void)p->Start(head);
  auto lines = Lines();
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    auto& line = lines[i++ & 1023];
    for (auto& p : chain) benchmark::DoNotOptimize(p->Process(line));
  }
  for (auto& p : chain) (void)p->Stop(fq::Background());
  histogram_tasks.store(rt->built.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleProcessors)->Iterations(kLines)->UseRealTime();

void BM_PlainLoop(benchmark::State& state) {
  auto lines = Lines();
  std::unordered_map<std::string, int64_t> per_value;
  int64_t count = 0;
  double sum = 0;
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    const auto& fields = *lines[i++ & 1023].Fields;
    ++count;
    if (auto it = fields.find("latency"); it != fields.end()) {
      if (auto v = fq::utils::ParseFloatText(it->second)) sum += *v;
    }
    if (auto it = fields.find("status"); it != fields.end()) ++per_value[it->second];
  }
  benchmark::DoNotOptimize(count);
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(per_value.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLoop)->Iterations(kLines)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("rule processors", r.RealPerIteration("BM_RuleProcessors"),
                                   r.RealPerIteration("BM_PlainLoop"));
        std::printf("histogram tasks started: %d\n", histogram_tasks.load());
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
