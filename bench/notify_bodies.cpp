// Building the Slack, Teams and webhook bodies of 100k alert items, against encoding the same
// alert maps with codec::JsonWriter. The ratio (baseline time / bodies time, medians of five
// repetitions in random interleaving) is printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fq/codec/json.h"
#include "fq/graph/outputs/notify/slack/strategy.h"
#include "fq/graph/outputs/notify/teams/strategy.h"
#include "fq/graph/outputs/notify/webhook/strategy.h"
#include "fq/item/factory.h"
#include "fq/item/source_map.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;
using namespace fq::graph::outputs::notify;

constexpr int kItems = 100'000;

// Holds the three strategies and all alert items, built once and then only read by the benchmarks,
// so each of them encodes the same alerts.
struct Fixture {
  std::shared_ptr<item::Factory> factory = item::NewFactory(std::string(item::kSchemaFQ), {});
  std::vector<std::unique_ptr<item::AlertItem>> alerts;
  std::shared_ptr<slack::NotifyStrategy> slack;
  std::shared_ptr<teams::NotifyStrategy> teams;
  std::shared_ptr<webhook::NotifyStrategy> webhook;

  Fixture() {
    auto logger = runtime::NewDefaultLogger();
    // Raised before the logger moves into the view, so messages below error level don't add output
    // to the runs.
    logger->SetLevel(runtime::Level::kError);
    NotifyStrategyView view;
    view.tag = "bench";
    view.item_factory = factory;
    view.logger = std::move(logger);
    view.host = "bench-host";
    model::TriggerNotificationDef def;
    def.Endpoint = "http://127.0.0.1:9/hook";
    slack = *slack::NotifyStrategy::New(view, "b", def, {});
    teams = *teams::NotifyStrategy::New(view, "b", def.Endpoint);
    webhook = *webhook::NotifyStrategy::New(
        view, "b", def.Endpoint, {},
        R"({"title":"{{ .item._alert.title }}","metric":"{{ .item._alert.name }}","value":"{{ .item._alert.value }}"})");
    item::SourceIdentity id;
    id.Type = "File";
    id.Tag = "bench";
    id.Host = "web-01";
    id.Path = id.Name = "/var/log/app.log";
    id.ShortName = "app.log";
    // One source value serves every item; only the alert map differs from one item to the next.
    const Value source(item::CreateFqMap(id, "10.0.0.1", "cfg", nullptr));
    alerts.reserve(kItems);
    // The items vary without changing much in size: signal ids run from 100000 to 199999, always
    // six digits, and values cycle through 90.5 to 99.5. Bytes per item are therefore a fair
    // average for the whole set.
    for (int i = 0; i < kItems; ++i) {
      ValueMap alert{{"title", Value("Threshold cpu triggered")},
                     {"description", Value("cpu.usage hit threshold cpu of filter: true")},
                     {"signal_id", Value(std::to_string(100000 + i))},
                     {"threshold_filter", Value("true")},
                     {"threshold_condition", Value("value > 90.0")},
                     {"name", Value("cpu.usage")},
                     {"value", Value(90.5 + i % 10)}};
      alerts.push_back(factory->CreateAlertItem(source, std::move(alert), 7, "", {}));
    }
  }
};

// Bytes written per item by the bodies and by the baseline, for the per-byte rate.
double g_body_bytes = 0;
// These are globals because the report callback in main receives only the RatioReporter. Each run
// overwrites them with its own average, and they stay 0 if the benchmark didn't run.
double g_base_bytes = 0;

// Built on first use and never deleted, so no destructor runs at exit. Each benchmark calls this
// before its loop, which keeps the construction of 100,000 items out of the timing.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_NotifyBodies(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& a : f.alerts) {
      auto s = f.slack->Body(*a);
      std::string t = f.teams->Body(*a);
      auto w = f.webhook->Body(*a);
      // Adding up the sizes gives the per-item figure and, with DoNotOptimize below, keeps the
      // bodies from being discarded as unused.
      bytes += s->size() + t.size() + w->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  // bytes covers every iteration, so it is divided by iterations times items: 300,000,000 bytes
  // over 2 iterations of 100,000 items is 1500 per item.
  g_body_bytes =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * f.alerts.size());
  state.counters["bytes/item"] = g_body_bytes;
}

void BM_JsonWriterAlertMaps(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  std::string out;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& a : f.alerts) {
      // clear keeps the string's capacity, so after the first items the baseline writes into a
      // buffer already large enough.
      out.clear();
      {
        // The inner block destroys the writer before out.size() is read, so anything it might hold
        // back until then is counted.
        codec::JsonWriter w(out);
        // Wrapping the map in a Value happens inside the loop and so counts towards the baseline's
        // time.
        w.Write(Value(*a->GetInternalAlertMap()));
      }
      bytes += out.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  g_base_bytes =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * f.alerts.size());
  state.counters["bytes/item"] = g_base_bytes;
}

// Each body on its own, to see where the time goes.
void BM_SlackBodies(benchmark::State& state) {
  // This and the next two benchmarks split BM_NotifyBodies by strategy. They set neither global,
  // so the per-byte figure in main rests on the combined run alone.
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& a : f.alerts) bytes += f.slack->Body(*a)->size();
    benchmark::DoNotOptimize(bytes);
  }
}
void BM_TeamsBodies(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& a : f.alerts) bytes += f.teams->Body(*a).size();
    benchmark::DoNotOptimize(bytes);
  }
}
void BM_WebhookBodies(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& a : f.alerts) bytes += f.webhook->Body(*a)->size();
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_SlackBodies)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_TeamsBodies)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_WebhookBodies)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_NotifyBodies)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_JsonWriterAlertMaps)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  // Repetitions in random interleaving, the ratio of their medians: a change of load during
  // the run falls on the bodies and the baseline alike.
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double bodies = r.CpuPerIteration("BM_NotifyBodies");
        const double baseline = r.CpuPerIteration("BM_JsonWriterAlertMaps");
        // Either time is missing when a command-line filter leaves its benchmark out; the ratio is
        // then not printed.
        if (bodies > 0 && baseline > 0) {
          std::printf(
              "notify bodies vs JsonWriter of the alert maps: %.2fx the throughput "
              "(target >= 0.3x)\n",
              baseline / bodies);
          // The bodies write several times the baseline's bytes: their rate per byte written.
          const double body_bytes = g_body_bytes;
          // Example: a baseline of 0.1 s at 400 bytes per item and bodies of 0.4 s at 3200 bytes
          // give 0.25x the throughput but 2.00x per byte written, since (0.1 / 400) / (0.4 / 3200)
          // = 2.
          const double base_bytes = g_base_bytes;
          if (body_bytes > 0 && base_bytes > 0) {
            std::printf("bytes per item: bodies %.0f, baseline %.0f; per byte written: %.2fx\n",
                        body_bytes, base_bytes, (baseline / base_bytes) / (bodies / body_bytes));
          }
        }
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
