// The log-to-pattern processor's per-line steps, each measured alone over the four Loghub
// samples, against memchr line counting of the same lines in the same run: the line checks, the
// timestamp walk, the token scan (on the dated texts), Drain's match of the pattern texts (the
// tree grown by a first pass) and the pattern reporter's add of the clustered lines. Each step
// is handed what the one before made, made before the timing, so a step's time is its own.
// Beside them the whole preprocessing as the processor calls it: over the repeated samples (a
// line's fellows with other digits met before, as most lines of a source are), and over each
// sample line once on a thread of its own (its memos empty at the start).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fq/clustering/drain/log_parser.h"
#include "fq/clustering/passes.h"
#include "fq/clustering/preprocess.h"
#include "fq/graph/processors/log_to_pattern/log_to_pattern.h"
#include "fq/graph/processors/log_to_pattern/reporter.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/model/noop.h"
#include "fq/model/run_settings.h"
#include "fq/runtime/logger.h"
#include "fq/text/timestamp/scanner.h"
#include "loghub.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT
namespace gp = graph::processors;

// FQ_BENCH_LINES sets another count (a shorter run under callgrind, say).
const size_t kLines = [] {
  const char* env = std::getenv("FQ_BENCH_LINES");
  const long long n = env != nullptr ? std::atoll(env) : 0;
  return n > 0 ? static_cast<size_t>(n) : size_t{200'000};
}();

struct Texts {
  std::vector<std::string> lines;    // as read
  std::vector<std::string> dated;    // each timestamp a "*"
  std::vector<std::string> pattern;  // the preprocessed texts ("" where not eligible)
  std::string joined;                // the lines joined by line feeds
};

const Texts& Data() {
  static const Texts texts = [] {
    Texts t;
    const std::vector<std::string> samples = fq::bench::LoghubSampleLines(FQ_BENCH_DATA_DIR);
    for (size_t i = 0; i < kLines; ++i) {
      const std::string& line = samples[i % samples.size()];
      t.lines.push_back(line);
      t.dated.push_back(clustering::preprocessDateParseV2(line));
      std::string pattern;
      if (!clustering::PreprocessV2RagelInto(line, pattern)) pattern.clear();
      t.pattern.push_back(std::move(pattern));
      t.joined += line;
      t.joined.push_back('\n');
    }
    return t;
  }();
  return texts;
}

void BM_MemchrLines(benchmark::State& state) {
  const std::string& bytes = Data().joined;
  for (auto _ : fq::bench::Counted(state)) {
    benchmark::DoNotOptimize(fq::bench::CountNewlines(bytes));
  }
}

// The checks that reject a line or find its escapes, and the bytes that may end a timestamp.
void BM_CheckLine(benchmark::State& state) {
  const Texts& t = Data();
  for (auto _ : fq::bench::Counted(state)) {
    size_t rejected = 0;
    for (const std::string& line : t.lines) {
      clustering::TimestampEnds ends;
      rejected += clustering::CheckLine(line, true, &ends) == clustering::LineCheck::kRejected;
    }
    benchmark::DoNotOptimize(rejected);
  }
}

// The walk of the timestamp automata over each line, every timestamp found.
void BM_TimestampWalk(benchmark::State& state) {
  const Texts& t = Data();
  for (auto _ : fq::bench::Counted(state)) {
    size_t found = 0;
    for (const std::string& line : t.lines) {
      text::timestamp::ScanTimestamps(line, false, [&](auto...) { ++found; });
    }
    benchmark::DoNotOptimize(found);
  }
}

// The token scan and its passes over the dated texts, into one kept buffer.
void BM_TokenScan(benchmark::State& state) {
  const Texts& t = Data();
  std::string out;
  for (auto _ : fq::bench::Counted(state)) {
    size_t bytes = 0;
    for (const std::string& dated : t.dated) {
      out.clear();
      clustering::PatternAndPassesInto(dated, out, false);
      bytes += out.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// The whole preprocessing of each line, into one kept buffer.
void BM_Preprocess(benchmark::State& state) {
  const Texts& t = Data();
  std::string out;
  for (auto _ : fq::bench::Counted(state)) {
    size_t bytes = 0;
    for (const std::string& line : t.lines) {
      if (clustering::PreprocessV2RagelInto(line, out)) bytes += out.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// The same over each sample line once, on a fresh thread each time.
const std::vector<std::string>& SampleLines() {
  static const std::vector<std::string> lines = fq::bench::LoghubSampleLines(FQ_BENCH_DATA_DIR);
  return lines;
}

void BM_PreprocessOnce(benchmark::State& state) {
  const std::vector<std::string>& lines = SampleLines();
  for (auto _ : fq::bench::Counted(state)) {
    std::thread([&] {
      std::string out;
      size_t bytes = 0;
      for (const std::string& line : lines) {
        if (clustering::PreprocessV2RagelInto(line, out)) bytes += out.size();
      }
      benchmark::DoNotOptimize(bytes);
    }).join();
  }
}

// Drain's match of each pattern text in a tree that a first pass over the same texts grew.
void BM_DrainMatch(benchmark::State& state) {
  const Texts& t = Data();
  auto parser = clustering::drain::NewLogParser(7, 100, 0.5);
  for (const std::string& p : t.pattern) {
    if (!p.empty()) (void)parser->ParseV3(p);
  }
  for (auto _ : fq::bench::Counted(state)) {
    size_t clustered = 0;
    for (const std::string& p : t.pattern) {
      if (!p.empty() && parser->ParseV3(p)) ++clustered;
    }
    benchmark::DoNotOptimize(clustered);
  }
}

// The reporter's add of each clustered line (its cluster found before the timing), as the
// processor hands it: the group's bundle, the cluster's count and its sample ring.
void BM_ReporterAdd(benchmark::State& state) {
  const Texts& t = Data();
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  ValueMap fq;
  fq.Set("tag", Value("t"));
  fq.Set("host", Value("h"));
  fq.Set("__group_name", Value("app"));
  fq.Set("__short_src_name", Value("app.log"));
  const Value source(std::move(fq));
  auto settings = std::make_shared<model::RunSettings>();
  settings->Tag.assign(1, 't');
  model::RunServices run{
      std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {}),
      std::make_shared<model::NoOpEventMgr>(), model::NoOpHealthManager(), settings,
      &SystemClock()};
  gp::LogToPatternProcessorDef def;
  def.ThrottleLimitPerSecond = 100'000'000;
  def = gp::ApplyLogToPatternDefaults(def, "");
  auto reporter = gp::NewPatternReporter(
      gp::LogToPatternRuntime::From(item::GraphServices{run, factory}), "patterns", def,
      gp::PatternReporterOptions{});
  auto parser = clustering::drain::NewLogParser(7, 100, 0.5);
  struct Line {
    std::unique_ptr<item::Item> item;
    item::LogItem* log = nullptr;
    clustering::drain::ClusterRef cluster;
    bool is_new = false;
  };
  std::vector<Line> lines;
  lines.reserve(t.lines.size());
  for (size_t i = 0; i < t.lines.size(); ++i) {
    if (t.pattern[i].empty()) continue;
    auto parsed = parser->ParseV3(t.pattern[i]);
    if (!parsed) continue;
    Line l;
    l.item = factory->CreateLogItem(source, t.lines[i], TextMap{});
    l.log = factory->AsLogItem(*l.item);
    l.cluster = parsed->cluster;
    l.is_new = parsed->is_new;
    lines.push_back(std::move(l));
  }
  const WallTime now = SystemClock().Now();
  for (auto _ : fq::bench::Counted(state)) {
    for (Line& l : lines) {
      gp::AddClusterPayload payload;
      payload.Item = l.log;
      payload.Info.PatternData = l.cluster;
      payload.Info.IsNew = l.is_new;
      payload.Info.SentimentKnown = false;
      payload.GroupName = "app";
      benchmark::DoNotOptimize(reporter->AddClusterAt(std::move(payload), now));
    }
  }
}

#define STEP(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->MinTime(0.5)
STEP(BM_MemchrLines);
STEP(BM_CheckLine);
STEP(BM_TimestampWalk);
STEP(BM_TokenScan);
STEP(BM_DrainMatch);
STEP(BM_ReporterAdd);
STEP(BM_Preprocess);
STEP(BM_PreprocessOnce)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The timestamp tables are made at the first line, the texts before any timing.
  benchmark::DoNotOptimize(clustering::PreprocessV2Ragel("2024-01-01 10:00:00 warm-up"));
  (void)Data();
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double floor = r.CpuPerIteration("BM_MemchrLines");
        const double n = static_cast<double>(kLines);
        if (floor <= 0) return;
        std::printf("memchr line counting  %8.1f ns a line\n", 1e9 * floor / n);
        for (const char* step : {"BM_CheckLine", "BM_TimestampWalk", "BM_TokenScan",
                                 "BM_DrainMatch", "BM_ReporterAdd", "BM_Preprocess"}) {
          const double t = r.CpuPerIteration(step);
          if (t <= 0) continue;
          std::printf("%-21s %8.1f ns a line, %8.2fx the time of memchr\n", step + 3,
                      1e9 * t / n, t / floor);
        }
        // Over each sample line once: its own count, against memchr's time for as many lines.
        const double once = r.RealPerIteration("BM_PreprocessOnce");
        const auto lines = static_cast<double>(SampleLines().size());
        if (once > 0) {
          std::printf("%-21s %8.1f ns a line, %8.2fx the time of memchr\n", "PreprocessOnce",
                      1e9 * once / lines, once / lines / (floor / n));
        }
      },
      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
