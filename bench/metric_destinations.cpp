// One million metric observations (six tags each) in batches of 1,000 through each metric
// destination's BatchPush: conversion, encoding and the HTTP layers (retry, statistics) down to
// a transport that only counts the request bytes and answers 200. The baseline writes the same
// observations as plain JSON with the codec's JSON writer into the same kind of counting sink.
// Goals: at least 0.5x the baseline's items/s for the line formats, 0.3x for the JSON bodies.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/appinsights/appinsights.h"
#include "fq/destinations/datadog/datadog.h"
#include "fq/destinations/dynatrace/dynatrace.h"
#include "fq/destinations/influxdb/influxdb.h"
#include "fq/destinations/newrelic/newrelic.h"
#include "fq/destinations/openmetrics/openmetrics.h"
#include "fq/destinations/signalfx/signalfx.h"
#include "fq/destinations/wavefront/wavefront.h"
#include "fq/model/features.h"
#include "fq/net/base_client.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT

// One benchmark iteration covers all of these observations, which is why the counters multiply
// iterations by this number. It has to stay a multiple of kBatch: Batches builds kObservations /
// kBatch batches, here 1,000, and a remainder would be counted but not built.
constexpr size_t kObservations = 1'000'000;
constexpr size_t kBatch = 1'000;

// Takes every request, counts its bytes and answers 200 with no body.
class CountingTransport final : public net::Transport {
 public:
  // The size is taken from the request's content_length and the body is closed unread, so the
  // transport adds next to nothing to the time measured. A request may come without a body.
  Result<net::Response> RoundTrip(const net::Request& request) override {
    // Relaxed order is enough because the counter is only a sum and guards no other data.
    bytes_.fetch_add(request.content_length, std::memory_order_relaxed);
    if (request.body) (void)request.body->Close();
    net::Response r;
    r.status_code = 200;
    r.status = "200 OK";
    // An empty body is supplied so that the layers above have one to read and close, in agreement
    // with the content length of 0.
    r.body = net::StringBody(std::string());
    r.content_length = 0;
    r.request_method = request.method;
    r.request_url = request.url;
    return r;
  }
  int64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<int64_t> bytes_{0};
};

// Built once, on the first call, and then shared read-only by the baseline and the destinations,
// so they all encode identical data. Callers fetch it before their timed loop, because the first
// call creates a million observations.
const std::vector<model::Observations>& Batches() {
  static const std::vector<model::Observations> batches = [] {
    std::vector<model::Observations> out;
    out.reserve(kObservations / kBatch);
    model::PushOptions sync;
    sync.SyncMode = true;
    for (size_t b = 0; b < kObservations / kBatch; ++b) {
      auto g = std::make_shared<model::ObservationGroup>();
      g->Attributes = std::make_shared<model::ObservationAttributes>();
      g->Attributes->LogType = "metric";
      // Names repeat every eight batches: batch 9 gets request_latency_1, and each name is used by
      // 125 batches.
      g->Attributes->Name = Sprintf("request_latency_%d", b % 8);
      g->Attributes->SourceType = "File";
      g->Attributes->SourceName = "/var/log/app.log";
      for (size_t i = 0; i < kBatch; ++i) {
        auto o = std::make_shared<model::Observation>();
        // Values run from 0 to 249 in steps of 0.25, a mix of whole and fractional numbers. The
        // first observation of batch 1 is number 1000, 1000 % 997 is 3, and its value is 0.75.
        o->FloatValue = static_cast<double>((b * kBatch + i) % 997) * 0.25;
        // Only the index within the batch enters, so every batch carries the same 1,000
        // timestamps.
        o->Timestamp = 1'704'164'645'000'000'000 + static_cast<int64_t>(i) * 1'000'000;
        // The tags depend on i alone, and a batch holds 96 distinct sets: 64 pods with status 200,
        // and the 32 even pods again with 500. Status 500 falls on i = 0, 10, 20 and so on, 100
        // times a batch, always with POST since those indices are even.
        o->Tags = {{"service", "checkout"},
                   {"region", "eu-west-1"},
                   {"pod", Sprintf("web-%d", i % 64)},
                   {"method", i % 2 ? "GET" : "POST"},
                   {"status", i % 10 ? "200" : "500"},
                   {"path", "/api/v1/orders"}};
        g->Observations.push_back(std::move(o));
      }
      model::Observations batch;
      batch.Groups = {std::move(g)};
      batch.PushOptions = sync;
      out.push_back(std::move(batch));
    }
    return out;
  }();
  return batches;
}

// The surroundings a pusher is built from, new for each run, so the byte count starts at zero. The
// transport is kept here as well as handed to the client, which lets RunDestination read the count
// after the pushes. It is declared before the view because the constructor body needs it to build
// the client.
struct Env {
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
  destinations::frame::View view;
  Env() {
    auto logger = runtime::NewDefaultLogger();
    // Raised to error so that lower-level log lines do not add to the measured time.
    logger->SetLevel(runtime::Level::kError);
    view.output.logger = std::move(logger);
    view.output.tag = "bench";
    view.output.config_id = "cfg";
    view.output.host_name = "bench-host";
    view.base = std::make_shared<net::HttpClient>(transport, Duration(0));
  }
};

model::Features Metrics() { return *model::NewFeatures("metric"); }

using Make = std::function<Result<std::shared_ptr<model::StoppablePusher>>(
    const destinations::frame::View&)>;

// Builds and starts a pusher through `make`, pushes every batch once per iteration, then stops it
// and reports the bytes. The environment, the pusher and the batches are ready before the timed
// loop. A failure to build or start ends up as the benchmark's skip message instead of a figure.
void RunDestination(benchmark::State& state, const Make& make) {
  Env env;
  auto pusher = make(env.view);
  if (!pusher) {
    state.SkipWithError(pusher.error().message().c_str());
    return;
  }
  const auto& batches = Batches();
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& b : batches) {
      // After SkipWithError the library requires the loop to be left at once, hence the return
      // from inside both loops.
      if (auto r = (*pusher)->BatchPush(b); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
  }
  (void)(*pusher)->Stop(Background());
  // Read after Stop, so a request sent while stopping is counted too. The count covers all
  // iterations of this run: 600,000,000 bytes over 3 iterations give 200 bytes per observation.
  state.counters["bytes/obs"] = static_cast<double>(env.transport->bytes()) /
                                static_cast<double>(state.iterations() * kObservations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kObservations));
}

// Turns the result of a concrete NewPusher into the type Make returns, starting the pusher on the
// way, so RunDestination only ever sees started ones. A creation error is passed on without
// calling Start, and a Start error replaces the pusher. P must convert to StoppablePusher.
template <class P>
Result<std::shared_ptr<model::StoppablePusher>> Up(Result<std::shared_ptr<P>> p) {
  if (!p) return std::unexpected(p.error());
  if (auto started = (*p)->Start(Context()); !started) return std::unexpected(started.error());
  return std::shared_ptr<model::StoppablePusher>(std::move(*p));
}

// The destination benchmarks differ only in their settings; building, starting and pushing are
// shared through Up and RunDestination. The hosts here are plain host:port without a scheme,
// unlike the URLs most others take.
void BM_DatadogSeries(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::datadog::Settings s;
    s.APIKey = "k";
    s.LogHost = s.MetricHost = s.EventHost = "127.0.0.1:1";
    return Up(destinations::datadog::NewPusher(v, Metrics(), "bench", s));
  });
}

void BM_OpenMetrics(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::openmetrics::Settings s;
    s.Endpoint = "http://127.0.0.1:1/metrics";
    return Up(destinations::openmetrics::NewPusher(v, Metrics(), "bench", s));
  });
}

void BM_InfluxDB1(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::influxdb::Settings s;
    s.Version = "1.x";
    s.Endpoint = "http://127.0.0.1";
    // The port is a setting of its own here, so the endpoint above carries none.
    s.Port = 1;
    s.DB = "bench";
    return Up(destinations::influxdb::NewPusher(v, Metrics(), "bench", s));
  });
}

void BM_Wavefront(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::wavefront::Settings s;
    s.Endpoint = "http://127.0.0.1:1";
    s.Token = "t";
    return Up(destinations::wavefront::NewPusher(v, Metrics(), "bench", s));
  });
}

void BM_Dynatrace(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::dynatrace::Settings s;
    s.Token = "t";
    // Both endpoints are filled in, although the pusher is created with the metric feature alone.
    s.MetricEndpoint = "http://127.0.0.1:1/api/v2/metrics/ingest";
    s.LogEndpoint = "http://127.0.0.1:1/api/v2/logs/ingest";
    return Up(destinations::dynatrace::NewPusher(v, Metrics(), "bench", s));
  });
}

void BM_SignalFx(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::signalfx::Settings s;
    s.Endpoint = "http://127.0.0.1:1";
    s.Token = "t";
    return Up(destinations::signalfx::NewPusher(v, Metrics(), "bench", s));
  });
}

void BM_NewRelic(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::newrelic::Settings s;
    s.APIKey = "k";
    s.LogHost = s.MetricHost = s.EventHost = "127.0.0.1:1";
    return Up(destinations::newrelic::NewPusher(v, Metrics(), "bench", s));
  });
}

void BM_AppInsights(benchmark::State& state) {
  RunDestination(state, [](const destinations::frame::View& v) {
    destinations::appinsights::Settings s;
    s.APIKey = "k";
    s.Endpoint = "http://127.0.0.1:1/v2/track";
    return Up(destinations::appinsights::NewPusher(v, Metrics(), "bench", s));
  });
}

// The same observations as plain JSON, one body per batch, into a counting sink.
void BM_PlainJson(benchmark::State& state) {
  const auto& batches = Batches();
  int64_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& b : batches) {
      // A fresh string per batch, so growing the buffer is part of the baseline's cost. It is
      // declared before the writer, which holds on to it and must not outlive it.
      std::string body;
      codec::JsonWriter w(body);
      w.BeginArray();
      for (const auto& g : b.Groups) {
        for (const auto& o : g->Observations) {
          w.BeginObject();
          w.Key("name");
          w.String(g->Attributes->Name);
          w.Key("value");
          // Dereferenced without a test because Batches sets a value on every observation.
          w.Float(*o->FloatValue);
          w.Key("timestamp");
          w.Int(o->Timestamp);
          w.Key("tags");
          w.BeginObject();
          for (const auto& [k, v] : o->Tags) {
            w.Key(k);
            w.String(v);
          }
          w.EndObject();
          w.EndObject();
        }
      }
      w.EndArray();
      // Finish comes before the size is taken, so the count is of the completed document.
      w.Finish();
      bytes += static_cast<int64_t>(body.size());
      // Keeps the compiler from treating the body as unused.
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.counters["bytes/obs"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * kObservations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kObservations));
}

// The function names registered here are the keys main looks results up by, so a renamed benchmark
// needs its row changed too.
BENCHMARK(BM_PlainJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InfluxDB1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wavefront)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dynatrace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignalFx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatadogSeries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewRelic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppInsights)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        // Every benchmark handles the same million observations per iteration, so dividing times
        // per iteration gives the ratio of items per second directly.
        const double base = r.CpuPerIteration("BM_PlainJson");
        struct Row {
          const char* name;
          const char* fn;
          double goal;
        };
        const Row rows[] = {{"OpenMetrics (line format)", "BM_OpenMetrics", 0.5},
                            {"InfluxDB 1.x (line format)", "BM_InfluxDB1", 0.5},
                            {"Wavefront (line format)", "BM_Wavefront", 0.5},
                            {"Dynatrace (line format)", "BM_Dynatrace", 0.5},
                            {"SignalFx (JSON)", "BM_SignalFx", 0.3},
                            {"Datadog series (JSON)", "BM_DatadogSeries", 0.3},
                            {"New Relic (JSON)", "BM_NewRelic", 0.3},
                            {"App Insights (JSON)", "BM_AppInsights", 0.3}};
        for (const auto& row : rows) {
          const double t = r.CpuPerIteration(row.fn);
          // A row needs two positive times; otherwise it is left out, which also rules out a
          // division by zero.
          if (t <= 0 || base <= 0) continue;
          // With a baseline of 400 ms and a destination at 1,000 ms the ratio is 0.40: below the
          // 0.5 goal, but enough for 0.3. The unrounded ratio is compared, so 0.496 prints as
          // 0.50x and still misses 0.5. The verdict is only printed; the callback returns nothing.
          std::printf("%-28s %.2fx the plain JSON baseline's items/s (goal %.1fx) %s\n", row.name,
                      base / t, row.goal, base / t >= row.goal ? "ok" : "BELOW GOAL");
        }
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
