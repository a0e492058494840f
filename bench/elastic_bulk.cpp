// One million log documents encoded for a bulk request: the indexer's encoder (the "create"
// action line and the document line, each document into its own item text as the client queues
// it) against the same documents written as plain JSON lines by the record encoder, both into a
// sink that only counts bytes, in one run. Goal: at least 0.7x the baseline's throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fq/codec/record.h"
#include "fq/stores/elastic/documents.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT

constexpr size_t kDocs = 1'000'000;

const std::vector<stores::elastic::Log>& Docs() {
  static const std::vector<stores::elastic::Log> docs = [] {
    const char* messages[] = {
        "GET /api/v1/orders/1234 200 12ms",
        "connection reset by peer while reading response header from upstream",
        "user \"alice\" logged in from 10.0.0.7",
        "payment <declined> & retried",
        "cache miss for key session:9f8e7d",
    };
    std::vector<stores::elastic::Log> v;
    v.reserve(kDocs);
    for (size_t i = 0; i < kDocs; ++i) {
      stores::elastic::Log d;
      d.Timestamp = 1'704'164'645'000 + static_cast<int64_t>(i);
      d.OrgID = "org-42";
      d.ConfID = "cfg-7f3a";
      d.Tag = "prod";
      d.Host = "web-" + std::to_string(i % 64);
      d.SourceType = "file";
      d.SourceName = "/var/log/app.log";
      d.Name = "app";
      d.Message = messages[i % 5];
      if (i % 3 == 0) d.Value = static_cast<double>(i % 1000) * 0.25;
      d.LogicalSource = "app";
      d.CustomSourceTags.Target = "es";
      d.Environment = "production";
      d.Region = "eu-west-1";
      v.push_back(std::move(d));
    }
    return v;
  }();
  return docs;
}

// Counts what it is given, as a request body would take it in.
struct CountingSink {
  size_t bytes = 0;
  void Take(const std::string& s) {
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
};

void BM_BulkCreateLines(benchmark::State& state) {
  const auto& docs = Docs();
  for (auto _ : fq::bench::Counted(state)) {
    CountingSink sink;
    for (const auto& d : docs) {
      std::string lines;
      if (stores::elastic::AppendCreate(lines, d)) sink.Take(lines);
    }
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_PlainJsonLines(benchmark::State& state) {
  const auto& docs = Docs();
  for (auto _ : fq::bench::Counted(state)) {
    CountingSink sink;
    for (const auto& d : docs) {
      auto text = codec::EncodeJson(d);
      if (!text) continue;
      text->push_back('\n');
      sink.Take(*text);
    }
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

BENCHMARK(BM_BulkCreateLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJsonLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double bulk = r.CpuPerIteration("BM_BulkCreateLines");
        const double plain = r.CpuPerIteration("BM_PlainJsonLines");
        fq::bench::PrintSpeedRatio("bulk create lines vs plain JSON lines", bulk, plain);
        if (bulk > 0) std::printf("bulk encoder: %.0f ns per document\n", bulk * 1e9 / kDocs);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
