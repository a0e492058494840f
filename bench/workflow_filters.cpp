// Lines per second through five workflow filters (regex filter on the built-in "(?i)error|warn",
// the "us_phone_dash" mask, the default level detector, a regex parser with two named groups
// and a time filter), driven as a log pipe drives them, against five pass-through processors;
// each filter alone; and the workflow mask filter against the graph's mask processor on the
// same lines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fq/graph/processors/patterns/patterns.h"
#include "fq/runtime/logger.h"
#include "fq/text/mask_patterns.h"
#include "fq/workflow/filters/filters.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT
namespace wf = workflow::filters;
namespace gp = graph::processors;

// FQ_BENCH_LINES sets another count (a shorter run under callgrind, say).
const int64_t kLines = [] {
  const char* env = std::getenv("FQ_BENCH_LINES");
  const long long n = env != nullptr ? std::atoll(env) : 0;
  return n > 0 ? static_cast<int64_t>(n) : int64_t{1'000'000};
}();
constexpr size_t kDistinct = 256;

class PassThrough final : public workflow::ptypes::LogProcessor {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "pass"; }
  model::LogProcessResult Process(model::Log&) override { return {}; }
  Result<void> Start(workflow::ptypes::LogPipeHead&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
};

// 200-byte lines, each with a level word, a phone number and the parser's two fields.
std::vector<std::string> Lines() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kDistinct; ++i) {
    std::string line = std::string(i % 2 ? "2024-05-01T10:00:00Z ERROR " : "2024-05-01T10:00:00Z WARN ") +
                       "payment service call " + std::to_string(i) + " user=u" +
                       std::to_string(i * 7) + " id=" + std::to_string(i * 13) +
                       " contact 555-123-" + std::to_string(1000 + i) + " ";
    while (line.size() < 200) line += "lorem ipsum ";
    line.resize(200);
    out.push_back(std::move(line));
  }
  return out;
}

struct Bench {
  std::shared_ptr<runtime::Logger> logger = runtime::NewDefaultLogger();
  wf::RuntimePtr rt = wf::NewStaticRuntime({.logger = logger, .tag = "tag", .host = "host"});
  std::vector<std::string> lines = Lines();
  int64_t now = SystemClock().Now().time_since_epoch().count();

  model::Log Line(size_t i) const {
    model::Log log;
    const auto& l = lines[i % kDistinct];
    log.RawData.assign(l.begin(), l.end());
    log.Timestamp = now;
    log.Fields.emplace();
    return log;
  }

  std::vector<wf::ProcessorPtr> Chain() {
    std::vector<wf::ProcessorPtr> chain;
    chain.push_back(*wf::NewRegexFilter(rt, "b-f1", Regex::MustCompile("(?i)error|warn")));
    const auto& phone = text::PredefinedMaskPatterns().at("us_phone_dash");
    chain.push_back(*wf::NewMaskFilter(rt, "b-f2", phone.Pattern, std::nullopt, {}, nullptr));
    chain.push_back(*wf::NewDefaultLogLevelDetector(rt, "b"));
    chain.push_back(*wf::NewRegexParser(
        rt, "b-regex-parser", Regex::MustCompile(R"(user=(?P<user>\w+) id=(?P<id>\d+))"), {}));
    model::SourceDef src;
    src.LateArrivalHandling = model::LateArrivalHandling{};
    src.LateArrivalHandling->RuleMetrics = model::LateArrivalHandlingOptions{
        .IgnoreAfter = std::chrono::hours(1), .ReportWithOriginalTimestamp = std::nullopt};
    chain.push_back(*wf::NewTimeFilter(rt, "b", "metric-time-filter", src));
    return chain;
  }
};

// As the pipe does: each processor in order until one stops the line.
void RunChain(benchmark::State& state, const std::vector<wf::ProcessorPtr>& chain, Bench& b) {
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    model::Log log = b.Line(i++);
    for (const auto& p : chain) {
      model::LogProcessResult r = p->Process(log);
      if (r.StopProcessing) break;
    }
    benchmark::DoNotOptimize(log);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WorkflowFilters(benchmark::State& state) {
  Bench b;
  RunChain(state, b.Chain(), b);
}
BENCHMARK(BM_WorkflowFilters)->Iterations(kLines);

void BM_PassThroughFilters(benchmark::State& state) {
  Bench b;
  std::vector<wf::ProcessorPtr> chain(5, std::make_shared<PassThrough>());
  RunChain(state, chain, b);
}
BENCHMARK(BM_PassThroughFilters)->Iterations(kLines);

// One filter alone (argument: its place in the chain), for ns/line per filter.
void BM_SingleFilter(benchmark::State& state) {
  Bench b;
  auto chain = b.Chain();
  RunChain(state, {chain[static_cast<size_t>(state.range(0))]}, b);
}
BENCHMARK(BM_SingleFilter)->DenseRange(0, 4)->Iterations(kLines / 4);

// The graph's mask processor on the same lines, each made into an item the way its node does.
void BM_GraphMask(benchmark::State& state) {
  Bench b;
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  gp::frame::ProcessorView view{"tag", factory, b.logger, &SystemClock()};
  const auto& phone = text::PredefinedMaskPatterns().at("us_phone_dash");
  auto mask = *gp::patterns::NewMaskProcessor(view, "m", phone.Pattern, std::nullopt, {}, nullptr);
  Context ctx = Background();
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    auto item = factory->CreateLogItem(Value(ValueMap{}), b.lines[i++ % kDistinct], TextMap{});
    benchmark::DoNotOptimize(mask->Process(ctx, *item));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphMask)->Iterations(kLines / 4);

void BM_WorkflowMask(benchmark::State& state) {
  Bench b;
  auto chain = b.Chain();
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    model::Log log;
    const auto& l = b.lines[i++ % kDistinct];
    log.RawData.assign(l.begin(), l.end());
    benchmark::DoNotOptimize(chain[1]->Process(log));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkflowMask)->Iterations(kLines / 4);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("workflow_filters lines/s against pass-through",
                                   r.CpuPerIteration("BM_WorkflowFilters"),
                                   r.CpuPerIteration("BM_PassThroughFilters"));
        const char* names[] = {"regex filter", "mask", "default level", "regex parser",
                               "time filter"};
        for (int k = 0; k < 5; ++k) {
          const double s = r.CpuPerIteration("BM_SingleFilter/" + std::to_string(k) +
                                             "/iterations:" + std::to_string(kLines / 4));
          if (s > 0) std::printf("ns/line %-14s %8.1f\n", names[k], s * 1e9);
        }
        fq::bench::PrintSpeedRatio("workflow mask against the graph mask",
                                   r.CpuPerIteration("BM_WorkflowMask"),
                                   r.CpuPerIteration("BM_GraphMask"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
