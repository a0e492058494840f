// JSON path extraction of three paths (one with a wildcard) from a 1 KiB log line, against a
// full Boost.JSON parse of the same line (the work a tree parser does before any lookup).
#include "fq/codec/json_path.h"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "ratio_reporter.h"

namespace {

// The line has what makes extraction work: a name with an escaped quote, and twelve items for the
// wildcard. Padding members go in just before the closing brace, 25 bytes each, so the text stays
// valid JSON and ends between 1024 and 1048 bytes.
std::string MakeLine() {
  std::string line =
      R"({"level":"error","host":"web-01","msg":"request failed after retries","user":{"id":42,"name":"a\"b"},"items":[)";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) line += ",";
    // to_string writes six decimals, so item 3 has the price 9.750000.
    line += R"({"name":"item-)" + std::to_string(i) + R"(","price":)" + std::to_string(i * 3.25) +
            R"(,"tags":["x","y"]})";
  }
  line += R"(],"trace":"0123456789abcdef0123456789abcdef","duration_ms":123.5})";
  while (line.size() < 1024) line.insert(line.size() - 1, R"(,"pad":"................")");
  return line;
}

const std::string& Line() {
  static const std::string line = MakeLine();
  return line;
}

void BM_ExtractThreePaths(benchmark::State& state) {
  const std::string& line = Line();
  for (auto _ : fq::bench::Counted(state)) {
    // Parsing stays inside the loop, so the three lookups carry its cost just as the baseline
    // carries that of its own parse.
    auto parsed = fq::codec::ParseAsJSON(line);
    auto a = fq::codec::ExtractFromJSON(*parsed, "level");
    auto b = fq::codec::ExtractFromJSON(*parsed, "user.name");
    auto c = fq::codec::ExtractFromJSON(*parsed, "items[*].name");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ExtractThreePaths);

void BM_BoostJsonParseBaseline(benchmark::State& state) {
  const std::string& line = Line();
  for (auto _ : fq::bench::Counted(state)) {
    // The tree is also destroyed within the iteration, so freeing it is part of the baseline's
    // time.
    auto v = boost::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BoostJsonParseBaseline);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    fq::bench::PrintTimeRatio("three paths vs a full parse of the line",
                              r.CpuPerIteration("BM_ExtractThreePaths"),
                              r.CpuPerIteration("BM_BoostJsonParseBaseline"));
  });
}
