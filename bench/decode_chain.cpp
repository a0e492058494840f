// Items per second through five streaming processors in a row (regex filter, log-level
// detector, two masks, JSON field extraction) over 1M log lines, against the same chain with
// every processor replaced by a pass-through. Both make a fresh item per line, so the ratio
// is the price of the processors' own work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "fq/graph/processors/decoders/decoders.h"
#include "fq/graph/processors/patterns/patterns.h"
#include "fq/runtime/logger.h"
#include "fq/text/mask_patterns.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT
using graph::processors::Processor;
using graph::processors::ProcessResult;

// FQ_BENCH_LINES sets another count (a shorter run under callgrind, say).
const int64_t kItems = [] {
  const char* env = std::getenv("FQ_BENCH_LINES");
  const long long n = env != nullptr ? std::atoll(env) : 0;
  return n > 0 ? static_cast<int64_t>(n) : int64_t{1'000'000};
}();
constexpr std::string_view kLine =
    R"({"ts":"2024-01-01T00:00:00Z","level":"INFO","msg":"user 555-123-4567 paid with )"
    R"(4111111111111111 for order 98231","host":"web-1"})";

class PassThrough final : public Processor {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "pass"; }
  ProcessResult Process(const Context&, item::Item&) override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
};

struct Setup {
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<runtime::Logger> logger = runtime::NewDefaultLogger();
  graph::processors::frame::ProcessorView View() { return {"tag", factory, logger, &SystemClock()}; }
};

std::vector<std::shared_ptr<Processor>> RealChain(Setup& s) {
  namespace pp = graph::processors::patterns;
  namespace dec = graph::processors::decoders;
  const auto& card = text::PredefinedMaskPatterns().at("credit_card");
  const auto& phone = text::PredefinedMaskPatterns().at("us_phone_dash");
  std::vector<std::shared_ptr<Processor>> chain;
  chain.push_back(*pp::NewFilter(s.View(), "filter",
                                 *text::patterns::NewPatternManager("INFO|ERROR"),
                                 {.negate = false, .field_path = ""}));
  chain.push_back(
      *pp::NewDetector(s.View(), "level", "", "", *Regex::Compile(R"re("level":"(\w+)")re")));
  chain.push_back(
      *pp::NewMaskProcessor(s.View(), "phone", phone.Pattern, std::nullopt, {}, phone.Validate));
  chain.push_back(
      *pp::NewMaskProcessor(s.View(), "card", card.Pattern, std::nullopt, {}, card.Validate));
  chain.push_back(*dec::NewFieldExtractor(s.View(), "msg", "msg", false));
  for (auto& p : chain) p->Start(Background());
  return chain;
}

void RunChain(benchmark::State& state, const std::vector<std::shared_ptr<Processor>>& chain,
              Setup& s) {
  Context ctx = Background();
  for (auto _ : fq::bench::Counted(state)) {
    auto item = s.factory->CreateLogItem(Value(), kLine, {});
    for (const auto& p : chain) {
      auto r = p->Process(ctx, *item);
      if (r.ShouldStop()) break;
    }
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProcessorChain(benchmark::State& state) {
  Setup s;
  auto chain = RealChain(s);
  RunChain(state, chain, s);
  for (auto& p : chain) p->Stop(Background());
}
BENCHMARK(BM_ProcessorChain)->Iterations(kItems);

void BM_PassThroughChain(benchmark::State& state) {
  Setup s;
  std::vector<std::shared_ptr<Processor>> chain;
  for (int i = 0; i < 5; ++i) chain.push_back(std::make_shared<PassThrough>());
  RunChain(state, chain, s);
}
BENCHMARK(BM_PassThroughChain)->Iterations(kItems);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv,
                                  [](const fq::bench::RatioReporter& r) {
                                    fq::bench::PrintSpeedRatio(
                                        "decode_chain items/s against pass-through",
                                        r.CpuPerIteration("BM_ProcessorChain"),
                                        r.CpuPerIteration("BM_PassThroughChain"));
                                  },
                                  // The chain and its baseline take turns, repetition by
                                  // repetition: this machine's speed drifts over seconds.
                                  {"--benchmark_repetitions=9",
                                   "--benchmark_enable_random_interleaving=true"});
}
