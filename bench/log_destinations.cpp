// One million log observations (200-byte lines, six tags), in batches of 1,000, through the
// workflow destinations' BatchPush: conversion, payload encoding and the send step into a
// transport (or store) that only counts bytes, no network. Loggly, Humio, Loki, Sumo Logic and
// Splunk send through their HTTP clients; Elasticsearch through its bulk store's encoding
// ("create" action and document lines); the Kafka row encodes the Kafka destination's
// documents (the Elasticsearch-style strategy's entries as JSON) without a broker. The
// baseline writes the same observations as plain JSON objects with the JSON writer, in the
// same run. Goal: at least 0.3x the baseline's items/s (Elasticsearch 0.25x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/destinations/elastic/elastic.h"
#include "fq/destinations/humio/humio.h"
#include "fq/destinations/loggly/loggly.h"
#include "fq/destinations/loki/loki.h"
#include "fq/destinations/port/elastic_observation.h"
#include "fq/destinations/splunk/splunk.h"
#include "fq/destinations/sumologic/sumologic.h"
#include "fq/model/features.h"
#include "fq/net/base_client.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;  // NOLINT
namespace dest = fq::destinations;
namespace es = fq::stores::elastic;

constexpr int kBatch = 1000;
constexpr int kBatches = 1000;
// Ten batches are built and sent in turn, so the million observations of an iteration need only
// 10,000 in memory.
constexpr int kDistinct = 10;
constexpr int64_t kObservations = int64_t{kBatch} * kBatches;

// Shared by the transport and the store, and atomic so that sends from other threads would still
// add up. Run sets it back to 0 for its row; the baseline and the Kafka row keep their own totals.
std::atomic<int64_t> g_bytes{0};

// The number varies the text from line to line, with the worker cycling through 0 to 15.
std::string Line(int i) {
  std::string s = "2024-01-02T03:04:05.678Z INFO [worker-" + std::to_string(i % 16) +
                  "] GET /api/v1/orders/" + std::to_string(i) + " status=200 latency=12ms";
  while (s.size() < 200) s += " user=\"alice\" region=eu-west-1 trace=9f8e7d6c";
  // The loop above overshoots and this cuts back to 200 bytes. For i = 0 the text starts with 85
  // characters, three suffixes of 45 bring it to 220, and the last 20 are dropped.
  s.resize(200);
  return s;
}

// Built on the first call and then shared by the rows, so a destination is handed the same
// observations as the baseline. The batches are const, but the groups and observations behind
// their pointers are shared too: a change made to one would be seen by later pushes.
const std::vector<model::Observations>& Batches() {
  static const std::vector<model::Observations> batches = [] {
    std::vector<model::Observations> out;
    for (int b = 0; b < kDistinct; ++b) {
      auto g = std::make_shared<model::ObservationGroup>();
      g->Attributes = std::make_shared<model::ObservationAttributes>();
      g->Attributes->LogType = "log";
      g->Attributes->Name = "app";
      g->Attributes->SourceType = "File";
      g->Attributes->SourceName = "/var/log/app.log";
      for (int i = 0; i < kBatch; ++i) {
        auto o = std::make_shared<model::Observation>();
        // Batch b covers the numbers b * 1000 to b * 1000 + 999, so the lines run from 0 to 9,999
        // without repeating.
        o->StringValue = Line(b * kBatch + i);
        // Nanoseconds since the epoch, starting at 03:04:05.678 UTC on 2 January 2024, the time in
        // the line's text, and one millisecond apart. Each batch starts again at the same instant.
        o->Timestamp = 1'704'164'645'678'000'000 + int64_t{i} * 1'000'000;
        o->Tags = {{"env", "prod"},      {"team", "core"},     {"service", "orders"},
                   {"version", "1.4.2"}, {"zone", "eu-west-1a"}, {"pod", "orders-7d9f"}};
        g->Observations.push_back(std::move(o));
      }
      model::Observations batch;
      batch.Groups.push_back(std::move(g));
      batch.PushOptions.SyncMode = true;  // the send runs in the caller's task
      out.push_back(std::move(batch));
    }
    return out;
  }();
  return batches;
}

// Reads every request body and answers 200.
class CountingTransport final : public net::Transport {
 public:
  Result<net::Response> RoundTrip(const net::Request& r) override {
    // A request may have no body; it is answered all the same and adds no bytes.
    if (r.body) {
      char buf[64 * 1024];
      for (;;) {
        auto n = r.body->Read(std::span<char>(buf, sizeof(buf)));
        // Zero marks the end of the body, and a failed read stops the loop in the same way.
        if (!n || *n == 0) break;
        g_bytes += static_cast<int64_t>(*n);
      }
    }
    net::Response resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    // An empty body with length 0 gives the client a complete response to read.
    resp.body = net::StringBody(std::string());
    resp.content_length = 0;
    return resp;
  }
};

dest::frame::View View() {
  auto logger = runtime::NewDefaultLogger();
  // The level is set before the logger is moved into the view below, after which this pointer is
  // empty.
  logger->SetLevel(runtime::Level::kError);
  dest::frame::View v;
  v.output.logger = std::move(logger);
  v.output.tag = "bench";
  v.output.config_id = "cfg-bench";
  v.output.host_name = "bench-host";
  // The counting transport goes in underneath the HTTP client, so the client's own request
  // handling is still measured while nothing reaches the network.
  v.base = std::make_shared<net::HttpClient>(std::make_shared<CountingTransport>(), Duration{0});
  return v;
}

model::Features LogFeatures() { return *model::NewFeatures("log"); }

template <class P>
void Run(benchmark::State& state, std::shared_ptr<P> p) {
  if (!p) {
    state.SkipWithError("destination not built");
    return;
  }
  // The counter is shared between rows and repetitions, so what an earlier one sent must be
  // cleared here.
  g_bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (int i = 0; i < kBatches; ++i) {
      if (auto r = p->BatchPush(Batches()[i % kDistinct]); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
  }
  // One iteration is the full million, not one batch, so the rate is in observations per second.
  state.SetItemsProcessed(state.iterations() * kObservations);
  state.counters["bytes"] = static_cast<double>(g_bytes.load());
  (void)p->Stop(Background());
}

// Builds and starts are folded into one pointer: an error from either step is printed and becomes
// null, which Run reports as a skipped row. T is deduced from the factory's result, so one helper
// serves the different destination types.
template <class T>
std::shared_ptr<T> Made(Result<std::shared_ptr<T>> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return nullptr;
  }
  if (auto started = (*r)->Start(fq::Context()); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return nullptr;
  }
  return *r;
}

void BM_Baseline(benchmark::State& state) {
  int64_t bytes = 0;
  std::string out;
  for (auto _ : fq::bench::Counted(state)) {
    for (int i = 0; i < kBatches; ++i) {
      for (const auto& g : Batches()[i % kDistinct].Groups) {
        for (const auto& o : g->Observations) {
          // Clearing keeps the string's capacity, so after the first few objects the baseline
          // writes without allocating.
          out.clear();
          codec::JsonWriter w(out);
          w.BeginObject();
          w.Key("timestamp");
          // The tick goes from nanoseconds to milliseconds: 1,704,164,645,678,000,000 becomes
          // 1,704,164,645,678.
          w.Int(o->Timestamp / 1'000'000);
          w.Key("msg");
          // The optional is read without a check because Batches() gives each observation a text.
          w.String(*o->StringValue);
          for (const auto& [k, v] : o->Tags) {
            w.Key(k);
            w.String(v);
          }
          w.EndObject();
          // The object is finished before its size is added to the total.
          w.Finish();
          bytes += static_cast<int64_t>(out.size());
        }
      }
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kObservations);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Loggly(benchmark::State& state) {
  dest::loggly::Settings s;
  // The .invalid domain is reserved and never resolves, so a request that got past the counting
  // transport would fail and not reach a real host.
  s.Endpoint = "http://bench.invalid";
  s.Token = "t";
  Run(state, Made(dest::loggly::NewPusher(View(), LogFeatures(), "bench", s)));
}

void BM_Humio(benchmark::State& state) {
  dest::humio::Settings s;
  s.Endpoint = "http://bench.invalid";
  s.Token = "t";
  Run(state, Made(dest::humio::NewPusher(View(), LogFeatures(), "bench", s)));
}

void BM_Loki(benchmark::State& state) {
  dest::loki::Settings s;
  s.Endpoint = "http://bench.invalid/loki/api/v1/push";
  Run(state, Made(dest::loki::NewPusher(View(), LogFeatures(), "bench", s)));
}

void BM_SumoLogic(benchmark::State& state) {
  dest::sumologic::Settings s;
  s.Endpoint = "http://bench.invalid/receiver/v1/http/x";
  Run(state, Made(dest::sumologic::NewPusher(View(), LogFeatures(), "bench", s)));
}

void BM_Splunk(benchmark::State& state) {
  dest::splunk::Settings s;
  s.Endpoint = "http://bench.invalid/services/collector/event";
  s.Token = "t";
  Run(state, Made(dest::splunk::NewPusher(View(), LogFeatures(), "bench", s)));
}

// Encodes what it is given as the bulk store would, confirming each document at once.
class CountingRepo final : public dest::elastic::Repository {
 public:
  Result<void> Stop() override { return Ok(); }
  // Handles entries and WriteLogs handles documents, both with the same steps, so the row measures
  // the bulk encoding whichever of the two the destination calls. One string is reused across the
  // loop, and the failure callback is never called.
  Result<void> WriteCustomEntries(const Context&, const std::vector<es::CustomEntryRef>& entries,
                                  es::FailureCallback, es::SuccessCallback ok) override {
    std::string out;
    for (const auto& e : entries) {
      out.clear();
      es::AppendCreate(out, *e);
      g_bytes += static_cast<int64_t>(out.size());
      ok();
    }
    return Ok();
  }
  Result<void> WriteLogs(const Context&, const std::vector<es::Log>& docs, es::FailureCallback,
                         es::SuccessCallback ok) override {
    std::string out;
    for (const auto& d : docs) {
      out.clear();
      es::AppendCreate(out, d);
      g_bytes += static_cast<int64_t>(out.size());
      ok();
    }
    return Ok();
  }
};

void BM_Elasticsearch(benchmark::State& state) {
  dest::elastic::Settings s;
  s.Index = "logs";
  // The factory ignores the endpoint, options and health manager it is given and returns the
  // counting store, so no cluster is needed and only the index has to be set.
  auto make = [](const es::Endpoint&, const std::string&, std::shared_ptr<model::HealthManager>,
                 std::vector<es::Option>) -> Result<std::shared_ptr<dest::elastic::Repository>> {
    return std::shared_ptr<dest::elastic::Repository>(std::make_shared<CountingRepo>());
  };
  Run(state, Made(dest::elastic::NewPusherWith(View(), LogFeatures(), "bench", s, make)));
}

// The Kafka destination's documents: the strategy's entries, each encoded as JSON.
class KafkaSide final : public dest::port::FeatureChecker, public dest::port::Common {
 public:
  // An observation counts as a message only if it has a text and its data set is among the enabled
  // features. Those of Batches() have a text, and the benchmark passes "log" features.
  bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const override {
    return o.StringValue.has_value() && features_.Contains(data_set);
  }
  bool CanSendAsMetric(const model::Observation&, std::string_view) const override { return false; }
  std::string ConfigID() const override { return "cfg-bench"; }
  const dest::port::encoder::Encoder* Encoder() const override { return nullptr; }
  std::string HostName() const override { return "bench-host"; }
  std::string Tag() const override { return "bench"; }
  std::string TagPrefix() const override { return {}; }

 private:
  model::Features features_ = LogFeatures();
};

void BM_KafkaDocuments(benchmark::State& state) {
  KafkaSide side;
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  // The strategy is given plain pointers, so side and logger are declared before it and are
  // destroyed after it.
  dest::port::StrategyElasticObservation strategy(&side, &side, logger.get());
  const fq::output::CustomTemplates none;
  const std::string host = "bench-host";
  int64_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (int i = 0; i < kBatches; ++i) {
      auto [entries, n] = strategy.GetEntries(
          Batches()[i % kDistinct], "bench", none,
          [&host](const model::PushOptions&, const model::ObservationAttributes&) { return host; },
          "cfg-bench");
      // The encoded records of a batch are held together until they are counted, as they would be
      // for a send, so the row includes the cost of storing them.
      std::vector<std::string> records;
      records.reserve(entries.size());
      for (const auto& e : entries) {
        // An entry that cannot be encoded yields no record and so adds no bytes.
        auto json = codec::EncodeJson(e.Log);
        if (json) records.push_back(std::move(*json));
      }
      for (const auto& r : records) bytes += static_cast<int64_t>(r.size());
      (void)n;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kObservations);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// One iteration already covers a million observations, so the count is fixed at one instead of
// being scaled up by the library. Wall time is used for each row, which keeps them comparable even
// where a client works on other threads.
BENCHMARK(BM_Baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Loggly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Humio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Loki)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SumoLogic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Splunk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Elasticsearch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KafkaDocuments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double base = r.RealPerIteration("BM_Baseline");
        // A time of zero or less means there is no usable baseline, for instance when a filter
        // left it out, so no ratios are printed.
        if (base <= 0) return;
        const struct {
          const char* name;
          double goal;
        } rows[] = {{"BM_Loggly", 0.3},        {"BM_Humio", 0.3},  {"BM_Loki", 0.3},
                    {"BM_SumoLogic", 0.3},     {"BM_Splunk", 0.3}, {"BM_Elasticsearch", 0.25},
                    {"BM_KafkaDocuments", 0.3}};
        for (const auto& row : rows) {
          const double t = r.RealPerIteration(row.name);
          // A row without a usable time is passed over, which also keeps the division below from
          // dividing by zero.
          if (t <= 0) continue;
          // Each row handles the same number of items per iteration, so the ratio of rates is the
          // inverse ratio of times. With 400 ms for the baseline and 1,000 ms for a row it is
          // 0.40x, which meets a goal of 0.3.
          const double ratio = base / t;
          // A missed goal only adds a mark to the printed line; the callback returns nothing that
          // could report it as a failure.
          std::printf("%-18s %.2fx the baseline's items/s (goal >= %.2fx)%s\n", row.name, ratio,
                      row.goal, ratio >= row.goal ? "" : "  BELOW GOAL");
        }
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
