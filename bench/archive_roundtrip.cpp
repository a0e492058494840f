// The archive road, one run: 1M log records (200-byte raw lines) through the graph's archive
// buffer into the local archive output, as gzip JSON lines and as Parquet with its own snappy
// pages, against writing the same raw lines to a file (target: at least 0.25x the baseline's
// records/s); then the Parquet archives read back with the archiver's Parquet decoder in
// batches of 1,000 records, against splitting the raw-lines file at its line feeds with memchr
// (target: at least 0.2x). By instructions each road is set against the same raw lines through
// the same compressor into a file (the road's own deflater, `codec::compress::ParallelGzipWriter`
// at the default level, and snappy): a raw write's work is in the kernel, which no count sees,
// so against it the counts say nothing of the road. The JSON road's time against those gzipped
// lines is printed too: the road's own cost beyond the compression the format asks for.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fq/archive/archiver/decoder.h"
#include "fq/archive/graph/destination.h"
#include "fq/codec/compress/stream.h"
#include "fq/graph/processors/archive_buffer/archive_buffer.h"
#include "fq/item/factory.h"
#include "fq/model/event.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;
namespace fs = std::filesystem;

constexpr int kRecords = 1'000'000;

std::string Line(int i) {
  char head[96];
  const int n = std::snprintf(head, sizeof(head),
                              "2024-05-01T10:00:%02d.%03dZ INFO [exec-%d] CheckoutController - "
                              "order placed id=%d",
                              (i / 1000) % 60, i % 1000, i % 16, 100000 + i);
  std::string raw(head, static_cast<size_t>(n));
  raw += " user=42 total=129.95 currency=EUR items=3 latency_ms=87 region=eu-west-1 ok";
  raw.resize(200, '.');
  return raw;
}

fs::path Folder(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("fq-bench-roundtrip-" + std::to_string(getpid())) / name;
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<runtime::Logger> QuietLogger() {
  auto l = runtime::NewDefaultLogger();
  l->SetLevel(runtime::Level::kError);
  return l;
}

// The buffer node's part: hands each flushed archive to the output at once.
class ToDestination final : public graph::Flusher {
 public:
  explicit ToDestination(output::StreamingDestination& d) : d_(d) {}
  void Flush(const Context&, item::Items items, bool) override {
    std::vector<item::Item*> ptrs;
    for (auto& i : items) ptrs.push_back(i.get());
    model::PushOptions options;
    options.SyncMode = true;
    std::lock_guard lock(mu_);
    if (auto r = d_.BatchPush(ptrs, options); !r) error = r.error().message();
  }
  std::string error;

 private:
  output::StreamingDestination& d_;
  std::mutex mu_;
};

void RunRoad(benchmark::State& state, const char* encoding, const char* compression, bool native,
             const fs::path& dir) {
  auto logger = QuietLogger();
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::vector<std::string> lines;
  lines.reserve(1000);
  for (int i = 0; i < 1000; ++i) lines.push_back(Line(i));
  for (auto _ : fq::bench::Counted(state)) {
    fs::remove_all(dir);
    output::DestinationView dv;
    dv.logger = logger;
    dv.item_factory = factory;
    dv.tag = "prod";
    dv.host_name = "web-1";
    dv.agent_mode = "standalone";
    auto features = model::NewFeatures("archive");
    auto dest = archive::graph::NewLocalDestination(dv, *features, "bench", dir.string(),
                                                    {compression, encoding, native, false}, {});
    if (!dest || !(*dest)->Start(Background())) return state.SkipWithError("no destination");
    ToDestination flusher(**dest);

    graph::processors::ArchiveBufferView view;
    view.archive.logger = logger;
    view.archive.event_manager = std::make_shared<model::NoOpEventMgr>();
    view.archive.tag = "prod";
    view.archive.host = "web-1";
    view.item_factory = factory;
    config::v3::Node node;
    node.Name = "bench";
    node.Type = "localstorage_output";
    node.Output.Encoding = encoding;
    node.Output.Compression = compression;
    node.Output.UseNativeCompression = native;
    // The buffer spools below the destination's folder, not the working folder.
    node.Output.MountedPath = dir.string();
    auto buffer = graph::processors::NewArchiveBufferProcessor(
        view, node, graph::processors::ArchiveBufferDefOf(node));
    if (!buffer) return state.SkipWithError(buffer.error().message().c_str());
    (*buffer)->SetFlusher(&flusher);
    (void)(*buffer)->Start(Background());
    for (int i = 0; i < kRecords; ++i) {
      auto item = factory->CreateLogItem(Value(), lines[static_cast<size_t>(i % 1000)], {});
      auto r = (*buffer)->Process(Background(), *item);
      if (r.Error) return state.SkipWithError(r.Error->message().c_str());
    }
    // Stop hands on what the buffer holds (the run's default limit and interval keep it all).
    (void)(*buffer)->Stop(Background());
    (void)(*dest)->Stop(Background());
    if (!flusher.error.empty()) return state.SkipWithError(flusher.error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RoadJsonGzip(benchmark::State& state) {
  RunRoad(state, "json", "gzip", false, Folder("json"));
}
void BM_RoadParquet(benchmark::State& state) {
  RunRoad(state, "parquet", "snappy", true, Folder("parquet"));
}

fs::path RawFile() { return Folder("raw") / "raw.log"; }

// The same raw lines, one a line, written to a file.
void BM_RawLinesToFile(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(Line(i) + "\n");
  const fs::path path = RawFile();
  for (auto _ : fq::bench::Counted(state)) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return state.SkipWithError("cannot open the raw file");
    for (int i = 0; i < kRecords; ++i) {
      const auto& l = lines[static_cast<size_t>(i % 1000)];
      std::fwrite(l.data(), 1, l.size(), f);
    }
    std::fclose(f);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Appends to a file.
class FileSink final : public codec::ByteSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  Result<void> Write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
      return Error("short write");
    }
    return Ok();
  }

 private:
  std::FILE* f_;
};

// The same raw lines, one a line, through a compression stream into a file.
template <class MakeWriter>
void RawLinesCompressedToFile(benchmark::State& state, const fs::path& path, MakeWriter make) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(Line(i) + "\n");
  for (auto _ : fq::bench::Counted(state)) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return state.SkipWithError("cannot open the compressed file");
    FileSink sink(f);
    Result<std::unique_ptr<codec::compress::Writer>> w = make(&sink);
    if (!w) {
      std::fclose(f);
      return state.SkipWithError(w.error().message().c_str());
    }
    bool ok = true;
    for (int i = 0; i < kRecords && ok; ++i) {
      ok = static_cast<bool>((*w)->Write(lines[static_cast<size_t>(i % 1000)]));
    }
    ok = ok && (*w)->Close();
    w->reset();
    std::fclose(f);
    if (!ok) return state.SkipWithError("the compression stream failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Through the JSON road's deflater, on its threads, at the default level, into one gzip file.
void BM_RawLinesGzipToFile(benchmark::State& state) {
  RawLinesCompressedToFile(
      state, Folder("gzip") / "raw.log.gz",
      [](codec::ByteSink* sink) -> Result<std::unique_ptr<codec::compress::Writer>> {
        auto w = codec::compress::ParallelGzipWriter::New(sink, {}, "bench-deflate");
        if (!w) return w.error();
        return std::unique_ptr<codec::compress::Writer>(std::move(*w));
      });
}

// Through snappy, the Parquet road's page codec.
void BM_RawLinesSnappyToFile(benchmark::State& state) {
  RawLinesCompressedToFile(
      state, Folder("snappy") / "raw.log.snappy",
      [](codec::ByteSink* sink) -> Result<std::unique_ptr<codec::compress::Writer>> {
        return codec::compress::NewSnappyFramedWriter(sink);
      });
}

std::vector<fs::path> ParquetFiles() {
  std::vector<fs::path> out;
  const auto dir =
      fs::temp_directory_path() / ("fq-bench-roundtrip-" + std::to_string(getpid())) / "parquet";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".snappy") out.push_back(it->path());
  }
  return out;
}

void BM_ReadParquet(benchmark::State& state) {
  const auto files = ParquetFiles();
  if (files.empty()) return state.SkipWithError("no Parquet archive: run BM_RoadParquet first");
  int64_t rows = 0;
  for (auto _ : fq::bench::Counted(state)) {
    rows = 0;
    for (const auto& f : files) {
      archive::archiver::ParquetDecoder d;
      if (auto r = d.Start(f.string()); !r) return state.SkipWithError(r.error().message().c_str());
      while (d.ShouldContinue()) {
        auto batch = d.GetBatchEntries(1000);
        if (!batch) return state.SkipWithError(batch.error().message().c_str());
        rows += static_cast<int64_t>(batch->size());
        benchmark::DoNotOptimize(batch->data());
      }
      (void)d.Stop();
    }
  }
  if (rows != kRecords) return state.SkipWithError("the archives do not hold every record");
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SplitRawFile(benchmark::State& state) {
  const fs::path path = RawFile();
  for (auto _ : fq::bench::Counted(state)) {
    std::string data(static_cast<size_t>(fs::file_size(path)), '\0');
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return state.SkipWithError("cannot open the raw file");
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    int64_t n = 0;
    const char* p = data.data();
    const char* end = p + data.size();
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      const char* stop = nl ? static_cast<const char*>(nl) : end;
      benchmark::DoNotOptimize(stop);
      ++n;
      p = stop + 1;
    }
    if (n != kRecords) return state.SkipWithError("the raw file does not hold every line");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Order matters: the readers read what the writers wrote.
BENCHMARK(BM_RoadJsonGzip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadParquet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLinesToFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLinesGzipToFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLinesSnappyToFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadParquet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitRawFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        // The time against the raw write, the instructions against the same lines compressed.
        fq::bench::PrintSpeedRatioCountedAgainst(
            "archive road json+gzip records/s", r.RealPerIteration("BM_RoadJsonGzip"),
            r.RealPerIteration("BM_RawLinesToFile"), r.RealPerIteration("BM_RawLinesGzipToFile"),
            "the gzipped lines");
        fq::bench::PrintSpeedRatio("archive road json+gzip records/s against the gzipped lines",
                                   r.RealPerIteration("BM_RoadJsonGzip"),
                                   r.RealPerIteration("BM_RawLinesGzipToFile"));
        fq::bench::PrintSpeedRatioCountedAgainst(
            "archive road parquet records/s", r.RealPerIteration("BM_RoadParquet"),
            r.RealPerIteration("BM_RawLinesToFile"), r.RealPerIteration("BM_RawLinesSnappyToFile"),
            "the snappy lines");
        fq::bench::PrintSpeedRatio("parquet read-back records/s",
                                   r.RealPerIteration("BM_ReadParquet"),
                                   r.RealPerIteration("BM_SplitRawFile"));
      },
      {"--benchmark_repetitions=5"});
  std::error_code ec;
  fs::remove_all(fs::temp_directory_path() / ("fq-bench-roundtrip-" + std::to_string(getpid())),
                 ec);
  return rc;
}
