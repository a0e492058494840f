// 1M archived records (200-byte raw line, six source tags) written in one run: JSON lines
// through gzip and Parquet with its own snappy pages into memory, Avro through zstd into
// files. Each archive is flushed once it reaches the default byte limit, as its reporter would.
// Each baseline writes the same raw lines, one a line, through the same compressor into the
// same kind of sink, started again at the same limit. Prints each writer's records/s as a multiple of its
// baseline's (targets: at least 0.3x for JSON and Avro, 0.4x for Parquet).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fq/archive/avro_writer.h"
#include "fq/archive/encoders.h"
#include "fq/archive/runtime.h"
#include "fq/archive/writer.h"
#include "fq/codec/compress/sink.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;

constexpr int kRecords = 1'000'000;

// One record, its raw line and time changed for each of the run's records.
class Records {
 public:
  Records() {
    p_.Tag = "prod";
    p_.Host = "ip-10-0-12-34";
    p_.SourceType = "K8s";
    p_.Source = "/var/log/pods/shop_checkout-7d9f/checkout/0.log";
    p_.Level = "info";
    p_.AgentBuildVersion = "v1.2.3";
    p_.LogicalSource = "K8s,shop,Deployment,checkout,checkout";
    auto& t = p_.CustomSourceTags;
    t.K8sNamespace = "shop";
    t.K8sControllerKind = "Deployment";
    t.K8sControllerLogicalName = "checkout";
    t.K8sPodName = "checkout-7d9f-x2kq";
    t.K8sContainerName = "checkout";
    t.K8sContainerImage = "registry.local/shop/checkout:1.42";
    p_.FullSourceName = "prod|log|ip-10-0-12-34|K8s|shop|checkout";
  }

  const model::ArchiveLogPayload& At(int i) {
    p_.Timestamp = 1714557600000 + i;
    char head[96];
    const int n = std::snprintf(head, sizeof(head),
                                "2024-05-01T10:00:%02d.%03dZ INFO [exec-%d] CheckoutController - "
                                "order placed id=%d",
                                (i / 1000) % 60, i % 1000, i % 16, 100000 + i);
    p_.Raw.assign(head, static_cast<size_t>(n));
    p_.Raw += " user=42 total=129.95 currency=EUR items=3 latency_ms=87 region=eu-west-1 ok";
    p_.Raw.resize(200, '.');
    p_.Length = static_cast<int64_t>(p_.Raw.size());
    return p_;
  }
  // Record i's raw line and a line feed, as a plain log file holds it.
  std::string_view Line(int i) {
    At(i);
    p_.Raw.push_back('\n');
    return p_.Raw;
  }

 private:
  model::ArchiveLogPayload p_;
};

std::shared_ptr<runtime::Logger> QuietLogger() {
  auto l = runtime::NewDefaultLogger();
  l->SetLevel(runtime::Level::kError);
  return l;
}

void Check(const Result<void>& r, benchmark::State& state) {
  if (!r) state.SkipWithError(r.error().message().c_str());
}

// How the archive's size is looked at: every this many records (a reporter looks every five
// seconds), and a flush once it reaches the default byte limit. Subject and baseline alike.
constexpr int kCheckEvery = 10'000;
constexpr int64_t kLimit = archive::kDefaultMaxByteLimit;

// The archive writer of `encoding`/`compression`, flushed whenever it reaches the limit.
void RunWriter(benchmark::State& state, const char* encoding, const char* compression,
               bool native) {
  auto logger = QuietLogger();
  int64_t archives = 0, bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    archive::WriterConfig c;
    c.InitSize = kLimit + 10 * 1024;
    c.Encoding = encoding;
    c.Compression = compression;
    c.UseNativeCompression = native;
    auto w = archive::NewLogEncodeCompressBinaryWriter(
        logger, std::move(c), {archive::WithParquetRowGroupSize(kLimit / 5)});
    if (!w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    auto flush = [&] {
      auto batch = (*w)->GetDataAsObservationsAndReset();
      if (!batch) return state.SkipWithError(batch.error().message().c_str());
      ++archives;
      bytes += static_cast<int64_t>((*batch)->Groups[0]->Observations[0]->Bytes.size());
    };
    Records records;
    for (int i = 0; i < kRecords; ++i) {
      const auto& p = records.At(i);
      Check((*w)->WritePayload(p, p.Length), state);
      if (i % kCheckEvery == kCheckEvery - 1 && (*w)->Len() >= kLimit) flush();
    }
    flush();
  }
  state.counters["archives"] = static_cast<double>(archives) / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The same raw lines through the compressor alone into memory, started again at the limit.
void RunBaseline(benchmark::State& state, const char* compression) {
  int64_t archives = 0, bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    std::string out;
    out.reserve(kLimit + 10 * 1024);
    codec::StringSink sink(&out);
    auto z = archive::NewCompressor(compression, &sink);
    if (!z) {
      state.SkipWithError(z.error().message().c_str());
      return;
    }
    auto flush = [&] {
      Check((*z)->Close(), state);
      ++archives;
      bytes += static_cast<int64_t>(out.size());
      benchmark::DoNotOptimize(out.data());
      out.clear();
      (*z)->Reset(&sink);
    };
    Records records;
    for (int i = 0; i < kRecords; ++i) {
      Check((*z)->Write(records.Line(i)), state);
      if (i % kCheckEvery == kCheckEvery - 1 && static_cast<int64_t>(out.size()) >= kLimit) flush();
    }
    flush();
  }
  state.counters["archives"] = static_cast<double>(archives) / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_JsonGzip(benchmark::State& state) { RunWriter(state, "json", "gzip", false); }
void BM_JsonGzipBaseline(benchmark::State& state) { RunBaseline(state, "gzip"); }
void BM_ParquetSnappy(benchmark::State& state) { RunWriter(state, "parquet", "snappy", true); }
void BM_ParquetSnappyBaseline(benchmark::State& state) { RunBaseline(state, "snappy"); }

std::filesystem::path Folder() {
  auto dir = std::filesystem::temp_directory_path() / ("fq-bench-archive-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_AvroZstd(benchmark::State& state) {
  const auto dir = Folder();
  auto logger = QuietLogger();
  int64_t archives = 0, bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    auto w = archive::ArchiveAvroWriter::New(logger, "", true, dir.string());
    auto flush = [&] {
      auto batch = w->GetDataAsObservationsAndReset();
      if (!batch) return state.SkipWithError(batch.error().message().c_str());
      if (!batch->has_value()) return;
      const std::string path = (*batch)->Groups[0]->Observations[0]->FilePath;
      ++archives;
      bytes += static_cast<int64_t>(std::filesystem::file_size(path));
      std::filesystem::remove(path);  // as the destination does after its upload
    };
    Records records;
    for (int i = 0; i < kRecords; ++i) {
      const auto& p = records.At(i);
      Check(w->WritePayload(p, p.Length), state);
      if (i % kCheckEvery == kCheckEvery - 1 && w->Len() >= kLimit) flush();
    }
    flush();
  }
  std::filesystem::remove_all(dir);
  state.counters["archives"] = static_cast<double>(archives) / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// A file, as the Avro writer's.
class FileSink final : public codec::ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view b) override {
    while (!b.empty()) {
      const ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) return Error("write failed");
      b.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

// The same raw lines through zstd into files; the size is looked at after a flush of the
// stream, as the writer's Len does, and the file is started again at the limit.
void BM_AvroZstdBaseline(benchmark::State& state) {
  const auto dir = Folder();
  int64_t archives = 0, bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    int n = 0;
    int fd = -1;
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<archive::Compressor> z;
    std::string path;
    auto open = [&] {
      path = (dir / ("baseline-" + std::to_string(n++))).string();
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      sink = std::make_unique<FileSink>(fd);
      auto made = archive::NewCompressor("zstd", sink.get());
      if (!made) return state.SkipWithError(made.error().message().c_str());
      z = std::move(*made);
    };
    auto size = [&] {
      Check(z->Flush(), state);
      return static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
    };
    auto flush = [&] {
      Check(z->Close(), state);
      ++archives;
      bytes += static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
      ::close(fd);
      std::filesystem::remove(path);
    };
    open();
    if (z == nullptr) return;
    Records records;
    for (int i = 0; i < kRecords; ++i) {
      Check(z->Write(records.Line(i)), state);
      if (i % kCheckEvery == kCheckEvery - 1 && size() >= kLimit) {
        flush();
        open();
      }
    }
    flush();
  }
  std::filesystem::remove_all(dir);
  state.counters["archives"] = static_cast<double>(archives) / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_JsonGzip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonGzipBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParquetSnappy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParquetSnappyBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AvroZstd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AvroZstdBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("json+gzip records/s", r.RealPerIteration("BM_JsonGzip"),
                                   r.RealPerIteration("BM_JsonGzipBaseline"));
        fq::bench::PrintSpeedRatio("parquet+snappy records/s",
                                   r.RealPerIteration("BM_ParquetSnappy"),
                                   r.RealPerIteration("BM_ParquetSnappyBaseline"));
        fq::bench::PrintSpeedRatio("avro+zstd records/s", r.RealPerIteration("BM_AvroZstd"),
                                   r.RealPerIteration("BM_AvroZstdBaseline"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
