// A routing condition on a warm program against the same test written directly in C++ on
// fq::Value: the ratio is the interpreter's cost over the data access floor.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "fq/base/utf8.h"
#include "fq/base/value.h"
#include "fq/expr/cel/native.h"
#include "fq/expr/program.h"
#include "ratio_reporter.h"

namespace {

fq::ValueMap Data() {
  fq::ValueMap item;
  item.Set("level", fq::Value("error"));
  item.Set("msg", fq::Value("connection reset by peer while reading response"));
  for (int i = 0; i < 14; ++i) {
    item.Set(fq::Sprintf("field_%02d", i), fq::Value(fq::Sprintf("value-%d", i)));
  }
  fq::ValueMap data;
  data.Set("item", fq::Value(std::move(item)));
  return data;
}

void BM_CelRoutingCondition(benchmark::State& state) {
  auto program = fq::expr::NewProgram("bench", "item.level == \"error\" && size(item.msg) > 10");
  if (!program) {
    state.SkipWithError(program.error().message().c_str());
    return;
  }
  const fq::ValueMap data = Data();
  for (auto _ : fq::bench::Counted(state)) {
    auto v = (*program)->Eval(data);
    benchmark::DoNotOptimize(v->AsBool());
  }
}

void BM_NativeRoutingCondition(benchmark::State& state) {
  const fq::ValueMap data = Data();
  for (auto _ : fq::bench::Counted(state)) {
    bool result = false;
    const fq::Value* item = data.Find("item");
    if (item != nullptr) {
      const fq::Value* level = item->Find("level");
      const fq::Value* msg = item->Find("msg");
      result = level != nullptr && level->AsText() == "error" && msg != nullptr && msg->IsText() &&
               fq::utf8::RuneCount(*msg->AsText()) > 10;
    }
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_CelRoutingCondition);
BENCHMARK(BM_NativeRoutingCondition);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    const double cel = r.CpuPerIteration("BM_CelRoutingCondition");
    fq::bench::PrintTimeRatio("CEL condition vs the same test in C++", cel,
                              r.CpuPerIteration("BM_NativeRoutingCondition"));
    std::printf("CEL condition: %.0f ns per evaluation\n", cel * 1e9);
  });
}
