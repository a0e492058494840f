// Records from a producer through the compaction client, a loopback gRPC stream, the server and
// the storage manager into checkpointed Avro files, in MB/s of record JSON; the baseline
// JSON-encodes the same records into a plain file with write(2). A second row turns the
// channel's compression off. Prints both rows' rates as multiples of the baseline's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fq/codec/json.h"
#include "fq/compaction/client/client.h"
#include "fq/compaction/server/checkpoint.h"
#include "fq/compaction/server/server.h"
#include "fq/compaction/server/storage.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

using namespace fq;
using namespace fq::compaction;

constexpr int kRecords = 1'000'000;

std::vector<std::shared_ptr<const model::ArchiveLogPayload>> Records() {
  std::vector<std::shared_ptr<const model::ArchiveLogPayload>> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    auto p = std::make_shared<model::ArchiveLogPayload>();
    p->Timestamp = 1700000000000 + i;
    p->Tag = "prod";
    p->Host = "web-1";
    p->Source = "/var/log/app.log";
    p->Raw = std::string(190, 'x') + std::to_string(1000000000 + i);
    p->Length = static_cast<int64_t>(p->Raw.size());
    out.push_back(std::move(p));
  }
  return out;
}

const auto& Shared() {
  static const auto records = Records();
  return records;
}

int64_t JsonBytes() {
  static const int64_t bytes = [] {
    int64_t n = 0;
    std::string s;
    for (const auto& r : Shared()) {
      s.clear();
      codec::JsonWriter w(s);
      r->MarshalEasyJSON(w);
      w.Finish();
      n += static_cast<int64_t>(s.size());
    }
    return n;
  }();
  return bytes;
}

class NoUploads final : public server::UploadManager {
 public:
  void Upload(server::UploadItem) override {}
};

void Pipeline(benchmark::State& state, bool gzip) {
  std::shared_ptr<runtime::Logger> logger = [] {
    std::shared_ptr<runtime::DefaultLogger> l = runtime::NewDefaultLogger();
    l->SetLevel(runtime::Level::kError);
    return l;
  }();
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    const auto dir = std::filesystem::temp_directory_path() / ("fq-bench-compact-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto checkpoint = server::CheckpointHandler::New(dir.string(), logger);
    (void)checkpoint->Start(fq::Background());
    auto storage = server::DefaultStorageManager::New(dir.string(), checkpoint,
                                                      std::make_shared<NoUploads>(), logger,
                                                      nullptr, {});
    (void)storage->Start(fq::Background());
    auto srv = server::CompactServer::New(0, storage, logger, nullptr,
                                          server::ServerSecurity{.insecure = true});
    (void)srv->Start(fq::Background());
    client::CompactClientConfig cfg;
    cfg.orgID = "org";
    cfg.apiKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
    cfg.serverAddr = "127.0.0.1:" + std::to_string(srv->port());
    cfg.logger = logger;
    cfg.requestIntervalSeconds = 1;
    cfg.minRequestsPerCycle = 1000;
    cfg.ops = client::DefaultConnectionOps({"", "", true}, logger, {.compress = gzip});
    auto c = client::CompactClient::New(std::move(cfg));
    (void)(*c)->RegisterFQDestination("fq-archive", "", "ArchiveLogPayload",
                                      std::chrono::hours(1), 1 << 30);
    auto items = std::make_shared<Channel<model::CompactDataItem>>(10000);
    (void)(*c)->RegisterSource("src", "fq-archive", "ArchiveLogPayload", false, items);
    (void)(*c)->Start(fq::Background());
    state.ResumeTiming();
    for (const auto& r : Shared()) {
      model::CompactDataItem it;
      it.DestinationPath = "a/b";
      it.Size = static_cast<int64_t>(r->Raw.size());
      it.Data = r;
      (void)items->Send(Context(), std::move(it));
    }
    items->Close();
    // Polled with a pause rather than spun: the pipeline's threads share the bench's cores.
    while (srv->RecordsReceived() < kRecords) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)srv->Stop(Context());
    (void)storage->Stop(Context());  // closes and lists the file: durable
    state.PauseTiming();
    (void)(*c)->Stop(Context());
    (void)checkpoint->Stop(Context());
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * JsonBytes());
}

void BM_CompactionPipeline(benchmark::State& state) { Pipeline(state, true); }
void BM_CompactionPipelineUncompressed(benchmark::State& state) { Pipeline(state, false); }

void BM_JsonToPlainFile(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("fq-bench-json-" + std::to_string(::getpid()));
  for (auto _ : fq::bench::Counted(state)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string buf;
    for (const auto& r : Shared()) {
      {
        codec::JsonWriter w(buf);
        r->MarshalEasyJSON(w);
      }
      buf.push_back('\n');
      if (buf.size() > (1 << 20)) {
        (void)!::write(fd, buf.data(), buf.size());
        buf.clear();
      }
    }
    (void)!::write(fd, buf.data(), buf.size());
    ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * JsonBytes());
}

BENCHMARK(BM_CompactionPipeline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CompactionPipelineUncompressed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_JsonToPlainFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double baseline = r.RealPerIteration("BM_JsonToPlainFile");
        fq::bench::PrintSpeedRatio("compaction gzip JSON bytes/s",
                                   r.RealPerIteration("BM_CompactionPipeline"), baseline);
        fq::bench::PrintSpeedRatio("compaction uncompressed JSON bytes/s",
                                   r.RealPerIteration("BM_CompactionPipelineUncompressed"),
                                   baseline);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
