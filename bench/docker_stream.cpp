// The container log stream's read path: 1M log lines in multiplexed frames (both streams,
// frames of up to 16 KiB that cut lines anywhere) read from memory through the demultiplexer,
// framed as the Docker input frames them and handed as messages to a counting ingester, against
// the physical floor (memchr newline counting of the same payload bytes). The ratio is printed
// after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/ingest/framing/runtime.h"
#include "fq/ingest/framing/separator.h"
#include "fq/ingest/local/runtime.h"
#include "fq/net/http.h"
#include "fq/platform/docker/demux.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

constexpr int kLines = 1'000'000;
constexpr size_t kFrame = 16u << 10;
constexpr size_t kReadBuffer = 64u << 10;

struct Stream {
  std::string frames;   // the multiplexed stream
  std::string payload;  // the same bytes without frame headers
};

const Stream& Data() {
  static const Stream data = [] {
    Stream s;
    char line[256];
    for (int i = 0; i < kLines; ++i) {
      int n = std::snprintf(line, sizeof line,
                            "2024-03-01T10:20:%02d.%03dZ INFO [worker-%d] request %d served in "
                            "%d ms for /api/v1/items/%d\n",
                            i % 60, i % 1000, i % 16, i, i % 97, i * 7);
      s.payload.append(line, static_cast<size_t>(n));
    }
    for (size_t pos = 0, k = 0; pos < s.payload.size(); pos += kFrame, ++k) {
      fq::platform::docker::AppendFrame(s.frames, k % 3 == 2 ? 2 : 1,
                                        std::string_view(s.payload).substr(pos, kFrame));
    }
    return s;
  }();
  return data;
}

// Reads a string in pieces as a socket would hand them over.
class MemoryBody final : public fq::net::Body {
 public:
  explicit MemoryBody(const std::string& data) : data_(data) {}
  fq::Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  fq::Result<void> Close() override { return fq::Ok(); }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

class CountingIngester final : public fq::model::Ingester {
 public:
  void Ingest(const fq::model::Message& m) override {
    ++count;
    bytes += m.Data.size();
  }
  std::string Name() const override { return "counting"; }
  fq::Result<void> Stop(const fq::Context&) override { return fq::Ok(); }
  size_t count = 0;
  size_t bytes = 0;
};

struct Runtime final : fq::ingest::framing::SeparatorRuntime {
  fq::runtime::Logger& Logger() const override { return logger; }
  int64_t GetMaxIncompleteLineBufferSize() const override { return 10000; }
  bool GetRunningConfigTest() const override { return false; }
  fq::Size GetMultilineByteSize() const override { return fq::Size(10000); }
  int64_t GetMultilineSize() const override { return 250; }
  fq::Clock& GetClock() const override { return fq::SystemClock(); }
  mutable fq::runtime::DefaultLogger logger;
};

void BM_MemchrNewlines(benchmark::State& state) {
  const std::string& bytes = Data().payload;
  for (auto _ : fq::bench::Counted(state)) {
    benchmark::DoNotOptimize(fq::bench::CountNewlines(bytes));
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_DockerStream(benchmark::State& state) {
  const Stream& data = Data();
  Runtime rt;
  std::vector<char> buffer(kReadBuffer);
  size_t delivered = 0;
  for (auto _ : fq::bench::Counted(state)) {
    // As the Docker input frames: buffered, no pattern, no container preprocessing.
    auto separator = fq::ingest::framing::GetSeparator(rt, "", true, true, false, false, false, {},
                                                       std::nullopt);
    MemoryBody body(data.frames);
    fq::platform::docker::StdDemuxer demux(body);
    CountingIngester ingester;
    for (;;) {
      auto n = demux.Read(buffer);
      if (!n || *n == 0) break;
      fq::ingest::local::IngestLines(ingester, "group",
                                     separator->Process(std::string_view(buffer.data(), *n)));
    }
    fq::ingest::local::IngestLines(ingester, "group", separator->Process({}));
    delivered = ingester.count;
    benchmark::DoNotOptimize(ingester.bytes);
  }
  if (delivered != static_cast<size_t>(kLines)) {
    state.SkipWithError(("delivered " + std::to_string(delivered) + " lines").c_str());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_MemchrNewlines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockerStream)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double floor = r.CpuPerIteration("BM_MemchrNewlines");
        const double t = r.CpuPerIteration("BM_DockerStream");
        if (floor <= 0 || t <= 0) return;
        std::printf(
            "memchr floor %.1f M lines/s, docker stream %.1f M lines/s, %.3fx the floor's "
            "rate (target at least 0.2x)\n",
            kLines / floor / 1e6, kLines / t / 1e6, floor / t);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
