// Rendering a small template over an item map, against building the same text with
// fmt::format from strings already at hand. The ratio is printed after the runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>

#include "fq/expr/template/library.h"
#include "fq/expr/template/template.h"
#include "ratio_reporter.h"

namespace {

using fq::Value;
using fq::ValueMap;

// Times a parsed template that reads two fields of a 16-field item against a direct format call
// giving the same text. The item nests under the key "item", as the template's paths expect, and
// its 14 numbered fields are there only to fill the map. Parsing and building the data happen
// once, before the timed loop.
Value ItemData() {
  ValueMap item;
  for (int i = 0; i < 14; ++i) item.Set(fmt::format("field_{:02}", i), Value::Int(i));
  item.Set("level", Value("info"));
  item.Set("host", Value("web-server-01"));
  return ValueMap{{"item", Value(std::move(item))}};
}

void BM_TemplateRender(benchmark::State& state) {
  auto t = fq::expr::tmpl::Template::Parse(
      "{{ .item.level }}-{{ .item.host | toString }}",
      {.missing_key = fq::expr::tmpl::MissingKey::kError, .funcs = fq::expr::tmpl::LibraryFuncs()});
  Value data = ItemData();
  std::string out;
  for (auto _ : fq::bench::Counted(state)) {
    // Clearing keeps the string's capacity, so later renders need not grow it again.
    out.clear();
    auto r = t->Execute(out, data);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  // Looks at the last iteration's text only, outside the timed loop.
  if (out != "info-web-server-01") state.SkipWithError("wrong rendering");
}

void BM_FmtFormat(benchmark::State& state) {
  std::string level = "info";
  std::string host = "web-server-01";
  for (auto _ : fq::bench::Counted(state)) {
    // Makes the compiler treat both inputs as unknown, so it can't fold the formatting into a
    // constant.
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(host);
    std::string out = fmt::format("{}-{}", level, host);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_TemplateRender);
BENCHMARK(BM_FmtFormat);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double render = r.CpuPerIteration("BM_TemplateRender");
        const double baseline = r.CpuPerIteration("BM_FmtFormat");
        // Avoids dividing by zero. The 10x target is only printed, never compared.
        if (render > 0 && baseline > 0) {
          std::printf("template render vs fmt::format: %.1fx the CPU time (target <= 10x)\n",
                      render / baseline);
        }
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
