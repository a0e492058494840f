// 10,000 archived log lines (200-byte raw line, file source tags) written as JSON through
// their record descriptor, against the JSON writer given the same fields already held as a
// map of dynamic values. Prints the descriptor path's time as a multiple of the baseline's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fq/base/value.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/model/archive_payload.h"
#include "ratio_reporter.h"

namespace {

constexpr int kLines = 10'000;

std::vector<fq::model::ArchiveLogPayload> Payloads() {
  std::vector<fq::model::ArchiveLogPayload> out;
  out.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    fq::model::ArchiveLogPayload p;
    p.Timestamp = 1714557600000 + i;
    p.Tag = "prod";
    p.Host = "ip-10-0-12-34";
    p.SourceType = "File";
    p.Source = "/var/log/app/checkout.log";
    p.Raw =
        "2024-05-01T10:00:00.123Z INFO [http-nio-8080-exec-7] c.e.shop.CheckoutController - "
        "order placed id=" +
        std::to_string(100000 + i) +
        " user=42 total=129.95 currency=EUR items=3 latency_ms=87 region=eu-west-1 ok";
    p.Raw.resize(200, '.');
    p.LogicalSource = "File,/var/log/app/*.log";
    p.CustomSourceTags.FileGlobPath = "/var/log/app/*.log";
    p.FullSourceName = "prod|stat|ip-10-0-12-34|File|/var/log/app/checkout.log";
    out.push_back(std::move(p));
  }
  return out;
}

// The same fields as a prebuilt map, as a writer that skips the descriptor would hold them.
std::vector<fq::Value> Maps(const std::vector<fq::model::ArchiveLogPayload>& payloads) {
  std::vector<fq::Value> out;
  out.reserve(payloads.size());
  for (const auto& p : payloads) {
    fq::ValueMap m;
    m.Set("timestamp", fq::Value::Int64(p.Timestamp));
    m.Set("tag", fq::Value(p.Tag));
    m.Set("host", fq::Value(p.Host));
    m.Set("source_type", fq::Value(p.SourceType));
    m.Set("source_name", fq::Value(p.Source));
    m.Set("raw", fq::Value(p.Raw));
    m.Set("logical_source", fq::Value(p.LogicalSource));
    m.Set("file_glob_path", fq::Value(p.CustomSourceTags.FileGlobPath));
    m.Set("full_source_name", fq::Value(p.FullSourceName));
    out.emplace_back(std::move(m));
  }
  return out;
}

void BM_ArchiveJsonDescriptor(benchmark::State& state) {
  const auto payloads = Payloads();
  for (auto _ : fq::bench::Counted(state)) {
    size_t bytes = 0;
    for (const auto& p : payloads) {
      auto json = fq::codec::EncodeJson(p);
      bytes += json->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ArchiveJsonDescriptor)->Unit(benchmark::kMillisecond);

void BM_ArchiveJsonValueMap(benchmark::State& state) {
  const auto maps = Maps(Payloads());
  for (auto _ : fq::bench::Counted(state)) {
    size_t bytes = 0;
    for (const auto& m : maps) {
      auto json = fq::codec::ToJson(m);
      bytes += json->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ArchiveJsonValueMap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("archive_json", r.CpuPerIteration("BM_ArchiveJsonDescriptor"),
                                  r.CpuPerIteration("BM_ArchiveJsonValueMap"));
      },
      {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true"});
}
