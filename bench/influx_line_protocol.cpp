// One million data points written as InfluxDB line protocol: the metric store's conversion
// (GetMetricFromDatapoint, into views of the data points' texts) and the escaping writer
// (AppendLine), against a plain concatenation of name, tags, value and timestamp without any
// escaping, in one run. Goal: at least 0.5x the baseline's throughput. The conversion and the
// writer are also measured apart, and the whole with a fresh point of its own texts per data
// point.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "fq/model/records.h"
#include "fq/stores/influx/line_protocol.h"
#include "fq/stores/metric/repo.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT

constexpr size_t kPoints = 1'000'000;
// The writer's buffer is handed on (and cleared) every this many points, as a write batch is.
constexpr size_t kBatch = 5'000;

const std::vector<model::DataPoint>& Points() {
  static const std::vector<model::DataPoint> points = [] {
    const char* names[] = {"cpu.avg", "mem.used", "disk.io", "requests", "latency.p99"};
    std::vector<model::DataPoint> v;
    v.reserve(kPoints);
    for (size_t i = 0; i < kPoints; ++i) {
      model::DataPoint p;
      p.Name = names[i % 5];
      p.Nanosec = 1'704'164'645'000'000'000 + static_cast<int64_t>(i) * 1'000'000;
      p.Tag = "prod";
      p.Host = "web-" + std::to_string(i % 64);
      p.ConfigID = "cfg-7f3a";
      p.Source = "app.log";
      p.Val = static_cast<double>(i % 1000) * 0.25;
      p.Attributes = {{"region", "eu-west-1"}, {"team", "payments"}};
      v.push_back(std::move(p));
    }
    return v;
  }();
  return points;
}

// As the metric store writes a batch: each point converted into the batch's list of points
// (kept from one batch to the next, views of the data points' texts), then the list written as
// lines.
void BM_MetricStoreLines(benchmark::State& state) {
  const auto& points = Points();
  std::string out;
  out.reserve(kBatch * 200);
  std::vector<stores::influx::PointView> converted(kBatch);
  for (auto _ : fq::bench::Counted(state)) {
    size_t bytes = 0;
    for (size_t b = 0; b < points.size(); b += kBatch) {
      for (size_t i = 0; i < kBatch; ++i) stores::metric::GetMetricFromDatapoint(points[b + i], converted[i]);
      for (const auto& p : converted) stores::influx::AppendLine(out, p);
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}

// The same with a fresh point for every data point (a caller that keeps no points).
void BM_MetricStoreLinesFresh(benchmark::State& state) {
  const auto& points = Points();
  std::string out;
  out.reserve(kBatch * 200);
  for (auto _ : fq::bench::Counted(state)) {
    size_t bytes = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      stores::influx::AppendLine(out, stores::metric::GetMetricFromDatapoint(points[i]));
      if ((i + 1) % kBatch == 0) {
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        out.clear();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}

void BM_PlainConcatenation(benchmark::State& state) {
  const auto& points = Points();
  std::string out;
  out.reserve(kBatch * 200);
  char num[32];
  for (auto _ : fq::bench::Counted(state)) {
    size_t bytes = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      const model::DataPoint& p = points[i];
      out += p.Name;
      for (const auto& [k, v] : p.Attributes) out.append(",").append(k).append("=").append(v);
      out.append(",tag=").append(p.Tag).append(",host=").append(p.Host);
      out.append(",configid=").append(p.ConfigID).append(",source=").append(p.Source);
      out.append(" value=");
      out.append(num, std::to_chars(num, num + sizeof(num), p.Val).ptr);
      out.push_back(' ');
      out.append(num, std::to_chars(num, num + sizeof(num), p.Nanosec).ptr);
      out.push_back('\n');
      if ((i + 1) % kBatch == 0) {
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        out.clear();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}

// The two halves of the subject apart: the conversion alone (into one kept point), and the
// writer alone over points converted beforehand (100,000 of them, ten times over, to keep the
// memory small).
void BM_ConversionOnly(benchmark::State& state) {
  const auto& points = Points();
  stores::influx::PointView converted;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& p : points) {
      stores::metric::GetMetricFromDatapoint(p, converted);
      benchmark::DoNotOptimize(converted);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}

void BM_WriterOnly(benchmark::State& state) {
  std::vector<stores::influx::PointView> converted(kPoints / 10);
  for (size_t i = 0; i < kPoints / 10; ++i)
    stores::metric::GetMetricFromDatapoint(Points()[i], converted[i]);
  std::string out;
  out.reserve(kBatch * 200);
  for (auto _ : fq::bench::Counted(state)) {
    for (int round = 0; round < 10; ++round) {
      for (size_t i = 0; i < converted.size(); ++i) {
        stores::influx::AppendLine(out, converted[i]);
        if ((i + 1) % kBatch == 0) {
          benchmark::DoNotOptimize(out.data());
          out.clear();
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}

BENCHMARK(BM_ConversionOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetricStoreLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetricStoreLinesFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainConcatenation)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double store = r.CpuPerIteration("BM_MetricStoreLines");
        const double plain = r.CpuPerIteration("BM_PlainConcatenation");
        fq::bench::PrintSpeedRatio("metric store lines vs concatenation", store, plain);
        fq::bench::PrintSpeedRatio("fresh points per line vs concatenation",
                                   r.CpuPerIteration("BM_MetricStoreLinesFresh"), plain);
        fq::bench::PrintSpeedRatio("writer alone vs concatenation", r.CpuPerIteration("BM_WriterOnly"), plain);
        fq::bench::PrintSpeedRatio("conversion alone vs concatenation", r.CpuPerIteration("BM_ConversionOnly"),
                                   plain);
        if (store > 0) std::printf("metric store: %.0f ns per point\n", store * 1e9 / kPoints);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
