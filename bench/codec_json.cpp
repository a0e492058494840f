// JSON into and out of fq::Value against Boost.JSON's own DOM, and deep copies of a 16-key
// map. Prints, after the runs, each measurement's ratio to its baseline from the same run
// (above 1 means the project's path is faster), from the medians of repetitions run in random
// interleaving.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "fq/base/value.h"
#include "fq/codec/json.h"
#include "ratio_reporter.h"

namespace {

// A JSON log object of about 1 KiB, as a container runtime and a JSON-logging service write it.
const std::string& LogObject() {
  static const std::string text =
      R"({"log":"2024-05-01T10:00:00.123Z INFO [http-nio-8080-exec-7] c.e.shop.CheckoutController - order placed id=8f14e45f ceea 167a 5a36 dedd 4bea 2543 user=42 total=129.95 currency=EUR items=3 latency_ms=87\n","stream":"stdout","time":"2024-05-01T10:00:00.123456789Z","level":"info","ts":1714557600.123,"caller":"checkout/controller.go:214","msg":"order placed","order_id":"8f14e45f-ceea-167a-5a36-dedd4bea2543","user_id":42,"total":129.95,"currency":"EUR","items":[{"sku":"A-1001","qty":1,"price":59.99},{"sku":"B-2002","qty":2,"price":34.98}],"kubernetes":{"namespace":"shop","pod":"checkout-7d9f8b6c5-x2k4q","container":"checkout","node":"ip-10-0-12-34.eu-west-1.compute.internal","labels":{"app":"checkout","tier":"backend","version":"1.42.0"}},"http":{"method":"POST","path":"/api/v1/orders","status":201,"duration_ms":87.4,"user_agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"},"trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","span_id":"00f067aa0ba902b7","sampled":true,"retries":0,"tags":["checkout","orders","eu-west-1"]})";
  return text;
}

void BM_ParseIntoValue(benchmark::State& state) {
  const std::string& text = LogObject();
  for (auto _ : fq::bench::Counted(state)) {
    auto v = fq::codec::ParseJson(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseIntoValue);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = LogObject();
  for (auto _ : fq::bench::Counted(state)) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse);

void BM_WriteValue(benchmark::State& state) {
  fq::Value v = fq::codec::ParseJson(LogObject()).value();
  for (auto _ : fq::bench::Counted(state)) {
    auto out = fq::codec::ToJson(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteValue);

void BM_BoostJsonSerialize(benchmark::State& state) {
  boost::json::value v = boost::json::parse(LogObject());
  for (auto _ : fq::bench::Counted(state)) {
    auto out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BoostJsonSerialize);

fq::Value SixteenKeyMap() {
  fq::ValueMap m;
  for (int i = 0; i < 16; ++i) {
    std::string key = "attribute_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        m.Set(key, fq::Value("short text " + std::to_string(i)));
        break;
      case 1:
        m.Set(key, fq::Value::Int64(i * 1000));
        break;
      case 2:
        m.Set(key, fq::Value(i * 0.5));
        break;
      default:
        m.Set(key, fq::Value(std::string(40, static_cast<char>('a' + i))));
    }
  }
  return fq::Value(std::move(m));
}

void BM_ValueDeepCopy16(benchmark::State& state) {
  fq::Value v = SixteenKeyMap();
  for (auto _ : fq::bench::Counted(state)) {
    fq::Value copy = v.DeepCopy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ValueDeepCopy16);

// Copy-on-write copy of the same map: what most copies cost.
void BM_ValueCopy16(benchmark::State& state) {
  fq::Value v = SixteenKeyMap();
  for (auto _ : fq::bench::Counted(state)) {
    fq::Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ValueCopy16);

void BM_BoostValueCopy16(benchmark::State& state) {
  boost::json::value v = boost::json::parse(fq::codec::ToJson(SixteenKeyMap()).value());
  for (auto _ : fq::bench::Counted(state)) {
    boost::json::value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BoostValueCopy16);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        auto ratio = [&](const char* label, const char* ours, const char* baseline) {
          fq::bench::PrintSpeedRatio(label, r.CpuPerIteration(ours), r.CpuPerIteration(baseline));
        };
        ratio("parse 1 KiB log into Value", "BM_ParseIntoValue", "BM_BoostJsonParse");
        ratio("write it back", "BM_WriteValue", "BM_BoostJsonSerialize");
        ratio("deep copy of a 16-key map", "BM_ValueDeepCopy16", "BM_BoostValueCopy16");
        ratio("copy-on-write copy of it", "BM_ValueCopy16", "BM_BoostValueCopy16");
      },
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
}
