// The graph's port output end to end: log items handed to the graph pusher's BatchPush one at a
// time (as the push processor calls it), gated, copied, queued on the streamer and written as
// JSON lines over a pooled TCP connection to a local counting sink, against writing the same
// encoded lines with a plain blocking socket loop. Prints the speed ratio after the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocking_socket.h"
#include "fq/base/format.h"
#include "fq/destinations/port/register.h"
#include "fq/destinations/port/sender.h"
#include "fq/graph/outputs/create.h"
#include "fq/graph/outputs/pusher.h"
#include "fq/item/factory.h"
#include "fq/item/source_map.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"
#include "support/tcp_receiver.h"

namespace {

// The runs cycle through the distinct items by index modulo kDistinct, so each is sent 1,000 times
// and memory holds 1,000 items, not a million.
constexpr int kItems = 1'000'000;
constexpr int kDistinct = 1000;

// One receiver for the whole run: it only counts what arrives.
fq::test::TcpReceiver& TheSink() {
  // Both benchmarks and their repetitions share this receiver, so its byte count keeps growing; a
  // run must wait for an amount relative to the count at its start.
  static fq::test::TcpReceiver sink(fq::test::TcpReceiver::Keep::kCountOnly);
  return sink;
}

// items[i] and encoded[i] describe the same line, which lets one benchmark send the item and the
// other its finished text.
struct Items {
  std::shared_ptr<fq::item::Factory> factory =
      fq::item::NewFactory(std::string(fq::item::kSchemaFQ), {});
  std::vector<std::unique_ptr<fq::item::Item>> items;
  std::vector<std::string> encoded;  // the JSON line of each item, newline included
  int64_t bytes = 0;                 // of kItems items

  Items() {
    fq::item::SourceIdentity id;
    id.Type = "File";
    id.Tag = "bench";
    id.Host = "bench-host";
    id.Path = "/var/log/app.log";
    id.Name = id.Path;
    id.ShortName = "app.log";
    const fq::Value source(fq::item::CreateFqMap(id, "10.0.0.1", "cfg", nullptr));
    for (int i = 0; i < kDistinct; ++i) {
      auto it = factory->CreateLogItem(
          source, fq::Sprintf("2024-01-01T00:00:00Z INFO request %d served in 12ms path=/x", i),
          {});
      // The length of this text sets how many bytes both benchmarks wait for. It has to match what
      // the port output writes for the item; with fewer bytes on the wire the wait would not be
      // met.
      auto json = fq::item::MarshalStringToAnyMap(it->GetData(), true);
      encoded.push_back(*json + "\n");
      items.push_back(std::move(it));
    }
    // Summed line by line because lengths differ: the request number has one to three digits.
    for (int i = 0; i < kItems; ++i) bytes += static_cast<int64_t>(encoded[i % kDistinct].size());
  }
};

Items& TheItems() {
  static Items items;
  return items;
}

void BM_GraphPortOutputTcp(benchmark::State& state) {
  auto& sink = TheSink();
  auto& data = TheItems();
  auto logger = fq::runtime::NewDefaultLogger();
  // Set before the logger is handed to the destination, so messages below error do not add to the
  // measured work.
  logger->SetLevel(fq::runtime::Level::kError);
  fq::output::DestinationView rt;
  rt.logger = std::move(logger);
  rt.item_factory = data.factory;
  rt.tag = "bench";
  rt.host_name = "bench";
  rt.workers = fq::destinations::port::kPortWorkers;
  const fq::model::FeaturesOption v3[] = {fq::model::WithConfigVersion("v3")};
  // The destination connects to the shared sink's port on the loopback address, the same receiver
  // the baseline writes to.
  auto strategy = fq::destinations::port::NewPortDestination(
      rt, *fq::model::NewFeaturesV3("log", v3), "bench", std::chrono::seconds(5), std::nullopt,
      {fq::destinations::port::WithTCP("127.0.0.1", static_cast<uint64_t>(sink.port()), 1)});
  // Setup failures here and in the next two steps mark the run as skipped and return before the
  // timed loop.
  if (!strategy) {
    state.SkipWithError(strategy.error().message().c_str());
    return;
  }
  auto pusher = fq::graph::outputs::NewPusher(rt, *strategy);
  if (!pusher) {
    state.SkipWithError(pusher.error().message().c_str());
    return;
  }
  if (auto started = (*pusher)->Start(fq::Context()); !started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  for (auto _ : fq::bench::Counted(state)) {
    // Taken before the first push. Read later, it could already include bytes of this round, and
    // the target would be too high. With 5,000 received so far and 2,000 to send, the wait is for
    // 7,000.
    const int64_t want = sink.Received() + data.bytes;
    for (int i = 0; i < kItems; ++i) {
      // The span passed below covers this single local pointer, so it is valid just for that call.
      fq::item::Item* one = data.items[i % kDistinct].get();
      (void)(*pusher)->BatchPush(fq::item::ItemSpan(&one, 1), {});
    }
    // BatchPush queues the item, so the end of the push loop does not mean that the data has gone
    // out. Waiting for the bytes brings the writing and delivery into the measured time.
    sink.WaitForBytes(want, std::chrono::hours(1));
  }
  (void)(*pusher)->Stop(fq::Context());
  state.SetItemsProcessed(state.iterations() * kItems);
  state.SetBytesProcessed(state.iterations() * data.bytes);
}
// Wall time is used because the output's work is not all on the benchmark's thread, whose
// processor time would miss it. One iteration is already a million items.
BENCHMARK(BM_GraphPortOutputTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BlockingSocketLoop(benchmark::State& state) {
  auto& sink = TheSink();
  auto& data = TheItems();
  // Connected before the loop, so connection setup is not timed.
  const fq::bench::BlockingSocket socket(sink.port());
  for (auto _ : fq::bench::Counted(state)) {
    const int64_t want = sink.Received() + data.bytes;
    for (int i = 0; i < kItems; ++i) {
      const std::string& line = data.encoded[i % kDistinct];
      // One send for each line, the counterpart of one BatchPush for each item; lines are not
      // gathered into larger writes here.
      socket.SendAll(line);
    }
    // Waits for the same byte total as the port output, so both times end when the sink has
    // received everything.
    sink.WaitForBytes(want, std::chrono::hours(1));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.SetBytesProcessed(state.iterations() * data.bytes);
}
BENCHMARK(BM_BlockingSocketLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        // Compares wall times, in line with the UseRealTime setting of both benchmarks.
        fq::bench::PrintSpeedRatio("graph_port_output", r.RealPerIteration("BM_GraphPortOutputTcp"),
                                   r.RealPerIteration("BM_BlockingSocketLoop"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
