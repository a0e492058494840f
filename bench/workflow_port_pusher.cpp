// The workflow port pusher end to end: batches of log lines handed to its BatchPush, converted
// into raw-line requests, queued on its streamer and written over a pooled TCP connection to a
// local counting sink, against writing the same lines with a plain blocking socket loop. Prints
// the speed ratio after the table.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/destinations/port/pusher.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"
#include "blocking_socket.h"
#include "ratio_reporter.h"
#include "support/tcp_receiver.h"

namespace {

constexpr int kBatches = 10'000;
constexpr int kLinesPerBatch = 100;
constexpr int kDistinct = 10;  // batches made, sent in turn

fq::test::TcpReceiver& TheSink() {
  static fq::test::TcpReceiver sink(fq::test::TcpReceiver::Keep::kCountOnly);
  return sink;
}

struct Batches {
  std::vector<fq::model::Observations> batches;
  std::vector<std::string> wire;  // each batch's lines as the receiver gets them
  int64_t bytes = 0;              // of kBatches batches

  Batches() {
    for (int b = 0; b < kDistinct; ++b) {
      auto g = std::make_shared<fq::model::ObservationGroup>();
      g->Attributes = std::make_shared<fq::model::ObservationAttributes>();
      g->Attributes->LogType = "log";
      g->Attributes->Name = "app";
      g->Attributes->SourceName = "app.log";
      std::string lines;
      for (int i = 0; i < kLinesPerBatch; ++i) {
        auto o = std::make_shared<fq::model::Observation>();
        o->StringValue =
            fq::Sprintf("2024-01-01T00:00:00Z INFO request %d served in 12ms path=/x", b * 100 + i);
        o->Timestamp = 1'700'000'000'000'000'000;
        lines += *o->StringValue + "\n";
        g->Observations.push_back(std::move(o));
      }
      fq::model::Observations batch;
      batch.Groups.push_back(std::move(g));
      batches.push_back(std::move(batch));
      wire.push_back(std::move(lines));
    }
    for (int b = 0; b < kBatches; ++b) bytes += static_cast<int64_t>(wire[b % kDistinct].size());
  }
};

Batches& TheBatches() {
  static Batches batches;
  return batches;
}

void BM_WorkflowPortPusherTcp(benchmark::State& state) {
  auto& sink = TheSink();
  auto& data = TheBatches();
  fq::output::StreamerView rt;
  std::shared_ptr<fq::runtime::Logger> logger = fq::runtime::NewDefaultLogger();
  logger->SetLevelWithName("error");
  rt.logger = std::move(logger);
  rt.health_manager = fq::model::NoOpHealthManager();
  rt.tag = "bench";
  fq::destinations::port::Settings s;
  s.Type = "fqport";
  s.Name = "bench";
  s.Host = "127.0.0.1";
  s.Port = sink.port();
  s.PoolSize = 1;
  auto pusher = fq::destinations::port::NewPusher(rt, *fq::model::NewFeatures("log"), s);
  if (!pusher) {
    state.SkipWithError(pusher.error().message().c_str());
    return;
  }
  if (auto started = (*pusher)->Start(fq::Context()); !started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  for (auto _ : fq::bench::Counted(state)) {
    const int64_t want = sink.Received() + data.bytes;
    for (int b = 0; b < kBatches; ++b) (void)(*pusher)->BatchPush(data.batches[b % kDistinct]);
    sink.WaitForBytes(want, std::chrono::hours(1));
  }
  (void)(*pusher)->Stop(fq::Context());
  state.SetItemsProcessed(state.iterations() * kBatches * kLinesPerBatch);
  state.SetBytesProcessed(state.iterations() * data.bytes);
}
BENCHMARK(BM_WorkflowPortPusherTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BlockingSocketLoop(benchmark::State& state) {
  auto& sink = TheSink();
  auto& data = TheBatches();
  const fq::bench::BlockingSocket socket(sink.port());
  for (auto _ : fq::bench::Counted(state)) {
    const int64_t want = sink.Received() + data.bytes;
    for (int b = 0; b < kBatches; ++b) {
      const std::string& lines = data.wire[b % kDistinct];
      socket.SendAll(lines);
    }
    sink.WaitForBytes(want, std::chrono::hours(1));
  }
  state.SetItemsProcessed(state.iterations() * kBatches * kLinesPerBatch);
  state.SetBytesProcessed(state.iterations() * data.bytes);
}
BENCHMARK(BM_BlockingSocketLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("workflow_port_pusher",
                                   r.RealPerIteration("BM_WorkflowPortPusherTcp"),
                                   r.RealPerIteration("BM_BlockingSocketLoop"));
      },
      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
