// The built-in matchers of the word, phrase and delimited-word keys over the Loghub samples,
// each against the regular expression its key reads as (the work the built-in table saves).
// The ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fq/base/regex.h"
#include "fq/text/patterns/builtin.h"
#include "loghub.h"
#include "ratio_reporter.h"

namespace {

using fq::text::patterns::LookupBuiltin;
using fq::text::patterns::StringMatch;

using Corpus = fq::bench::LoghubCorpus;
const Corpus& Data() { return fq::bench::Loghub(FQ_BENCH_DATA_DIR); }

// One matcher under test: `name` labels its results, and `text` is both the key given to
// LookupBuiltin and the expression given to Regex::Compile, so the two benchmarks answer the same
// question.
struct Key {
  const char* name;
  const char* text;
};

// A key's position here is its benchmark argument and its number in the printed ratios. Each text
// must be one that LookupBuiltin knows, since BM_Builtin calls the result directly.
const Key kKeys[] = {
    {"sentiment",
     "(?i)(exception|fail|timeout|broken|caught|denied|abort|insufficient|killed|killing|"
     "malformed|unsuccessful|outofmemory|panic|undefined)"},
    {"error", "(?i)error"},
    {"auth_failed",
     R"(\b(?:[Aa]uthentication failure|FAILED SU|input_userauth_request: invalid user|Invalid user|Failed publickey|Failed password)\b)"},
    {"system_stop", R"(\b(?:exiting|exited|terminating|terminated|shutting)\b)"},
};

void BM_Builtin(benchmark::State& state) {
  const Corpus& c = Data();
  const StringMatch fn = LookupBuiltin(kKeys[state.range(0)].text);
  for (auto _ : fq::bench::Counted(state)) {
    size_t matched = 0;
    for (std::string_view line : c.lines) matched += fn(line) ? 1 : 0;
    // Using the count keeps the compiler from dropping the matching as dead work.
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
  state.SetLabel(kKeys[state.range(0)].name);
}

void BM_Regex(benchmark::State& state) {
  const Corpus& c = Data();
  // Compiled before the timed loop, so the ratio compares matching alone.
  auto re = fq::Regex::Compile(kKeys[state.range(0)].text);
  if (!re) {
    state.SkipWithError(re.error().message().c_str());
    return;
  }
  for (auto _ : fq::bench::Counted(state)) {
    size_t matched = 0;
    for (std::string_view line : c.lines) matched += (*re)->Match(line) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
  state.SetLabel(kKeys[state.range(0)].name);
}

// DenseRange includes both ends, so the last argument is the size less one: four keys give 0 to 3.
BENCHMARK(BM_Builtin)->DenseRange(0, std::size(kKeys) - 1);
BENCHMARK(BM_Regex)->DenseRange(0, std::size(kKeys) - 1);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      // The library appends the argument to a run's name, so key 2, auth_failed, is found as
      // "BM_Builtin/2" and "BM_Regex/2".
      const std::string suffix = "/" + std::to_string(i);
      const std::string label = std::string("built-in vs regex, ") + kKeys[i].name;
      fq::bench::PrintTimeRatio(label.c_str(), r.CpuPerIteration("BM_Builtin" + suffix),
                                r.CpuPerIteration("BM_Regex" + suffix));
    }
  });
}
