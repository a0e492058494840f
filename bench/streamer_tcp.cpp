// Streamer throughput of small batches (10 lines of about 60 bytes) to a local TCP sink over
// pooled connections, against writing the same bytes with a plain blocking socket loop. Prints
// the speed ratio (the streamer's rate as a share of the loop's) after the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocking_socket.h"
#include "fq/base/format.h"
#include "fq/net/tcp_pool.h"
#include "fq/output/send_binding.h"
#include "fq/output/streamer.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"
#include "support/tcp_receiver.h"

namespace {

// Two benchmarks send identical batches to one shared receiver: one pushes them through a streamer
// whose send function writes over a connection pool, the other calls SendAll on a single socket.
// In both, an iteration notes the receiver's byte count, sends 2000 batches and blocks until that
// many more bytes have arrived, so delivery is timed and not just queueing. The main function runs
// the pair and compares their real time per iteration.
constexpr int kBatches = 2000;
constexpr int kLines = 10;

// One receiver for the whole run: it only counts what arrives.
fq::test::TcpReceiver& TheSink() {
  static fq::test::TcpReceiver sink(fq::test::TcpReceiver::Keep::kCountOnly);
  return sink;
}

std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(fq::Sprintf("2024-01-01T00:00:00Z INFO request %d served in 12ms path=/x", i));
  }
  return lines;
}

// Counts one extra byte per line for the newline that both senders append; if the two sides
// disagreed, the wait target would be wrong. Each line here is 58 bytes, so a batch is 10 * 59 =
// 590 bytes and an iteration 1,180,000.
int64_t BatchBytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) n += static_cast<int64_t>(l.size()) + 1;
  return n;
}

void BM_StreamerTcp(benchmark::State& state) {
  auto& sink = TheSink();
  auto logger = fq::runtime::NewDefaultLogger();
  logger->SetLevel(fq::runtime::Level::kError);
  fq::output::StreamerView rt;
  rt.logger = std::move(logger);
  rt.host_name = "bench";
  auto pool = fq::net::CreateChannelPool(4, fq::Sprintf("127.0.0.1:%d", sink.port()));
  if (!pool) {
    state.SkipWithError(pool.error().message().c_str());
    return;
  }
  std::shared_ptr<fq::net::ChannelPool> shared = *pool;
  // The pool is captured by value, so each copy of this function keeps it alive. The lines are
  // joined first, which makes a batch a single Write, and a connection whose write failed is
  // marked unusable before it is let go.
  auto write = [shared](const std::vector<std::string>& lines)
      -> fq::Result<std::optional<fq::model::StreamStats>> {
    std::string body;
    for (const auto& l : lines) {
      body += l;
      body.push_back('\n');
    }
    auto conn = shared->Get();
    if (!conn) return conn.error();
    if (auto w = (*conn)->Write(body); !w) {
      (*conn)->MarkUnusable();
      return w.error();
    }
    fq::model::StreamStats s;
    s.NumBytes = static_cast<int32_t>(body.size());
    s.NumLines = static_cast<int32_t>(lines.size());
    return std::optional<fq::model::StreamStats>(s);
  };
  const fq::output::SendFn submit = fq::output::TypedSend<std::vector<std::string>>(
      [write](const fq::Context&, const std::vector<std::string>& lines) {
        return fq::output::SendOutcome::Of(write(lines));
      },
      [](const std::type_info&) { return fq::Error("not a list of lines"); });
  auto streamer = fq::output::NewStreamer(rt, "Bench", "", 1000, 4, nullptr);
  (void)(*streamer)->Start(fq::Background());
  const auto lines = Lines();
  for (auto _ : fq::bench::Counted(state)) {
    // Read before the first push: the count runs on across iterations and both benchmarks, so the
    // target is relative to it, and bytes that arrive while pushing must not raise it.
    const int64_t want = sink.Received() + BatchBytes(lines) * kBatches;
    for (int i = 0; i < kBatches; ++i) {
      (void)(*streamer)->Push(fq::output::QueueItem(lines, submit, {}));
    }
    sink.WaitForBytes(want, std::chrono::hours(1));
  }
  (void)(*streamer)->Stop(fq::Context());
  state.SetBytesProcessed(state.iterations() * BatchBytes(lines) * kBatches);
}
// Real time, since the CPU time of the benchmark's thread would leave out its wait for the
// receiver.
BENCHMARK(BM_StreamerTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockingSocketLoop(benchmark::State& state) {
  auto& sink = TheSink();
  const fq::bench::BlockingSocket socket(sink.port());
  const auto lines = Lines();
  for (auto _ : fq::bench::Counted(state)) {
    const int64_t want = sink.Received() + BatchBytes(lines) * kBatches;
    for (int i = 0; i < kBatches; ++i) {
      // Built inside the timed loop, as the streamer's send function does, so both sides pay for
      // joining the lines.
      std::string body;
      for (const auto& l : lines) {
        body += l;
        body.push_back('\n');
      }
      socket.SendAll(body);
    }
    sink.WaitForBytes(want, std::chrono::hours(1));
  }
  state.SetBytesProcessed(state.iterations() * BatchBytes(lines) * kBatches);
}
BENCHMARK(BM_BlockingSocketLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("streamer_tcp", r.RealPerIteration("BM_StreamerTcp"),
                                   r.RealPerIteration("BM_BlockingSocketLoop"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
